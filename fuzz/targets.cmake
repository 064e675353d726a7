orvane_fuzz_target(sniff_fuzz ${PROJECT_SOURCE_DIR}/src/http/sniff.cpp)
orvane_fuzz_target(path_clean_fuzz ${PROJECT_SOURCE_DIR}/src/http/path_clean.cpp)
orvane_fuzz_target(options_fuzz ${PROJECT_SOURCE_DIR}/src/cli/options.cpp)

orvane_fuzz_target(sniff_fuzz ${PROJECT_SOURCE_DIR}/src/http/sniff.cpp)
orvane_fuzz_target(path_clean_fuzz ${PROJECT_SOURCE_DIR}/src/http/path_clean.cpp)
orvane_fuzz_target(options_fuzz ${PROJECT_SOURCE_DIR}/src/cli/options.cpp)
orvane_fuzz_target(request_parser_fuzz ${PROJECT_SOURCE_DIR}/src/http/request_parser.cpp
                   ${PROJECT_SOURCE_DIR}/src/http/request_head.cpp ${PROJECT_SOURCE_DIR}/src/http/header_map.cpp
                   ${PROJECT_SOURCE_DIR}/src/http/http_error.cpp)
orvane_fuzz_target(chunked_decoder_fuzz ${PROJECT_SOURCE_DIR}/src/http/chunked_decoder.cpp)

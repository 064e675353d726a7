orvane_fuzz_target(sniff_fuzz ${PROJECT_SOURCE_DIR}/src/http/sniff.cpp)
orvane_fuzz_target(path_clean_fuzz ${PROJECT_SOURCE_DIR}/src/http/path_clean.cpp)
orvane_fuzz_target(options_fuzz ${PROJECT_SOURCE_DIR}/src/cli/options.cpp ${PROJECT_SOURCE_DIR}/src/http/listen_address.cpp)
orvane_fuzz_target(request_parser_fuzz ${PROJECT_SOURCE_DIR}/src/http/request_parser.cpp
                   ${PROJECT_SOURCE_DIR}/src/http/request_head.cpp ${PROJECT_SOURCE_DIR}/src/http/header_map.cpp
                   ${PROJECT_SOURCE_DIR}/src/http/http_error.cpp)
orvane_fuzz_target(chunked_decoder_fuzz ${PROJECT_SOURCE_DIR}/src/http/chunked_decoder.cpp)
orvane_fuzz_target(rewrite_payload_fuzz ${PROJECT_SOURCE_DIR}/src/relay/payload.cpp ${PROJECT_SOURCE_DIR}/src/config.cpp
                   ${PROJECT_SOURCE_DIR}/src/json/object_scanner.cpp ${PROJECT_SOURCE_DIR}/src/json/object_scanner_avx2.cpp
                   ${PROJECT_SOURCE_DIR}/src/json/string_decoder.cpp ${PROJECT_SOURCE_DIR}/src/json/string_writer.cpp
                   ${PROJECT_SOURCE_DIR}/src/json/compact_value.cpp ${PROJECT_SOURCE_DIR}/tests/support/json_reference.cpp)
target_include_directories(rewrite_payload_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/tests)
orvane_fuzz_target(url_fuzz ${PROJECT_SOURCE_DIR}/src/client/url.cpp ${PROJECT_SOURCE_DIR}/src/client/proxy_env.cpp
                   ${PROJECT_SOURCE_DIR}/src/client/redirect_policy.cpp ${PROJECT_SOURCE_DIR}/src/client/client_error.cpp)
orvane_fuzz_target(upstream_fuzz ${PROJECT_SOURCE_DIR}/src/client/answer_head.cpp
                   ${PROJECT_SOURCE_DIR}/src/client/upstream_fields.cpp ${PROJECT_SOURCE_DIR}/src/client/gzip_decoder.cpp
                   ${PROJECT_SOURCE_DIR}/src/http/header_map.cpp)
target_link_libraries(upstream_fuzz PRIVATE z)
orvane_fuzz_target(proxy_codec_fuzz ${PROJECT_SOURCE_DIR}/src/client/proxy_codec.cpp
                   ${PROJECT_SOURCE_DIR}/src/client/answer_head.cpp ${PROJECT_SOURCE_DIR}/src/client/url.cpp
                   ${PROJECT_SOURCE_DIR}/src/http/header_map.cpp)
orvane_fuzz_target(h2_session_fuzz ${PROJECT_SOURCE_DIR}/src/client/h2_session.cpp
                   ${PROJECT_SOURCE_DIR}/src/client/h2_session_read.cpp ${PROJECT_SOURCE_DIR}/src/client/hpack.cpp
                   ${PROJECT_SOURCE_DIR}/src/client/hpack_huffman.cpp
                   ${PROJECT_SOURCE_DIR}/src/memory/block_cache.cpp ${PROJECT_SOURCE_DIR}/src/http/header_map.cpp
                   ${PROJECT_SOURCE_DIR}/src/http/request_head.cpp ${PROJECT_SOURCE_DIR}/src/http/request_parser.cpp
                   ${PROJECT_SOURCE_DIR}/src/http/http_error.cpp)
orvane_fuzz_target(h1_answer_fuzz ${PROJECT_SOURCE_DIR}/src/client/h1_codec.cpp
                   ${PROJECT_SOURCE_DIR}/src/client/answer_head.cpp ${PROJECT_SOURCE_DIR}/src/client/client_error.cpp
                   ${PROJECT_SOURCE_DIR}/src/http/header_map.cpp ${PROJECT_SOURCE_DIR}/src/http/chunked_decoder.cpp
                   ${PROJECT_SOURCE_DIR}/src/http/request_head.cpp ${PROJECT_SOURCE_DIR}/src/http/request_parser.cpp
                   ${PROJECT_SOURCE_DIR}/src/http/http_error.cpp)
orvane_fuzz_target(cors_fuzz ${PROJECT_SOURCE_DIR}/src/http/cors.cpp ${PROJECT_SOURCE_DIR}/src/http/header_map.cpp)
orvane_fuzz_target(listen_fds_fuzz ${PROJECT_SOURCE_DIR}/src/cli/listen_fds.cpp ${PROJECT_SOURCE_DIR}/src/cli/options.cpp)
orvane_fuzz_target(spool_record_fuzz ${PROJECT_SOURCE_DIR}/src/spool/record.cpp)
target_link_libraries(spool_record_fuzz PRIVATE z)
orvane_fuzz_target(hpack_fuzz ${PROJECT_SOURCE_DIR}/src/client/hpack.cpp ${PROJECT_SOURCE_DIR}/src/client/hpack_huffman.cpp)

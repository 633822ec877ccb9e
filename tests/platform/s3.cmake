# S3 signing, XML and bucket rules (no network), and the client against the
# real gateway that scripts/test starts (skipped when S3_ENDPOINT is unset).
korvane_test(s3_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/s3_sigv4_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/s3_xml_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/s3_client_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/s3_transfer_test.cpp
  LIBS korvane_s3)

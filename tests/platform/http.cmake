# HTTP server core: real sockets on 127.0.0.1, ephemeral ports.
korvane_test(http_server_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_server_test.cpp LIBS korvane_http)
korvane_test(http_content_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_content_test.cpp LIBS korvane_http)

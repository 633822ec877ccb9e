# http_hello: a minimal server on the HTTP core that http_bench.sh loads.
add_executable(http_hello ${CMAKE_CURRENT_LIST_DIR}/http_hello.cpp)
target_link_libraries(http_hello PRIVATE korvane_http)
set_target_properties(http_hello PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})

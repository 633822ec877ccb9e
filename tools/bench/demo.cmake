# Decoding every entity update of a demo, in MB/s.
add_executable(korvane-bench-demo ${CMAKE_CURRENT_SOURCE_DIR}/demo_decode_bench.cpp)
target_link_libraries(korvane-bench-demo PRIVATE korvane_demo)
set_target_properties(korvane-bench-demo PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})

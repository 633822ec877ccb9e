# Reading a whole demo: decoder + game state per tick, and the replay parse.
add_executable(korvane-bench-parse ${CMAKE_CURRENT_SOURCE_DIR}/parse_bench.cpp)
target_link_libraries(korvane-bench-parse PRIVATE korvane_replay)
set_target_properties(korvane-bench-parse PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})

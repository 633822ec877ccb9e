# Reading a whole demo: decoder + game state per tick, and the replay parse.
add_executable(korvane-bench-parse ${CMAKE_CURRENT_SOURCE_DIR}/parse_bench.cpp)
target_link_libraries(korvane-bench-parse PRIVATE korvane_replay)
set_target_properties(korvane-bench-parse PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})

# The parse job's staging steps on the rounds of one parse: analysis, cut,
# JSON encoding and gzip at every level.
add_executable(korvane-bench-stage ${CMAKE_CURRENT_SOURCE_DIR}/stage_bench.cpp)
target_link_libraries(korvane-bench-stage PRIVATE korvane_app)
set_target_properties(korvane-bench-stage PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})

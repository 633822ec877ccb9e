# Reviewing and highlighting every round of the forged full match, against
# the time Parse takes for the same match.
add_executable(korvane-bench-review ${CMAKE_CURRENT_SOURCE_DIR}/review_bench.cpp)
target_link_libraries(korvane-bench-review PRIVATE korvane_replay korvane_forge_lib)
set_target_properties(korvane-bench-review PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})

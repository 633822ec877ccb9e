# Parse: the readers on their own, scripted matches forged
# as real demos, the real recordings and the forged full match.
korvane_test(korvane_replay_parse_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/parse_units_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/parse_forge_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/parse_demos_test.cpp
  LIBS korvane_replay korvane_forge_lib nlohmann_json::nlohmann_json)
add_dependencies(korvane_replay_parse_tests korvane-inspect)

korvane_test(korvane_replay_review_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/review_ops_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/review_walk_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/review_opening_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/review_decisions_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/review_utility_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/review_smoke_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/review_spray_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/review_bomb_flash_clutch_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/review_round_test.cpp
  LIBS korvane_replay)

# The review end to end over rounds forged as real demos and parsed.
korvane_test(korvane_replay_review_forge_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/review_forge_test.cpp
  LIBS korvane_replay korvane_forge_lib nlohmann_json::nlohmann_json)

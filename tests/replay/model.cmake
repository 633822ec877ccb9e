korvane_test(korvane_replay_model_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/json_writer_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/model_json_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/model_json_read_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/performance_model_json_test.cpp
  LIBS korvane_replay)

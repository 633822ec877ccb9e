korvane_test(korvane_replay_analysis_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/analysis_highlights_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/analysis_clips_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/clutches_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/clutches_smart_clip_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/performance_scores_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/performance_builder_test.cpp
  LIBS korvane_replay)

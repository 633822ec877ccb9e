korvane_test(korvane_inspect_tests
  SOURCES inspect_review_test.cpp
  LIBS korvane_platform_core nlohmann_json::nlohmann_json)
add_dependencies(korvane_inspect_tests korvane-inspect korvane-forge)

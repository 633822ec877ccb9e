korvane_test(korvane_demos_tests
  SOURCES service_harness.cpp demos_test.cpp replay_read_test.cpp pipeline_test.cpp segment_cache_test.cpp
  LIBS korvane_app PkgConfig::LIBCURL PkgConfig::LIBPQ)
add_dependencies(korvane_demos_tests korvane korvane-forge)

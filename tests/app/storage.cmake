korvane_test(korvane_storage_tests
  SOURCES service_harness.cpp storage_test.cpp maintenance_test.cpp
  LIBS korvane_app PkgConfig::LIBCURL PkgConfig::LIBPQ)

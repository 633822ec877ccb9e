# Accounts, sessions, quotas, public configuration, map assets and the desktop
# routes. The engine tests run the API handler in process on a throw-away
# database (they skip without the engines scripts/test starts).
korvane_test(korvane_accounts_tests
  SOURCES accounts_rules_test.cpp accounts_fixture.cpp accounts_auth_test.cpp accounts_quota_test.cpp
          accounts_site_test.cpp service_harness.cpp
  LIBS korvane_app PkgConfig::LIBCURL PkgConfig::LIBPQ)

# PostgreSQL client and job queue tests. They need KORVANE_TEST_PG_ADMIN_URL
# (scripts/test sets it) and skip without it.
korvane_test(pg_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pg_pool_test.cpp
  LIBS korvane_pg)

# The rescue test starts this program again as a worker process and kills it.
korvane_test(job_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/job_queue_test.cpp ${CMAKE_CURRENT_LIST_DIR}/job_rescue_test.cpp
  LIBS korvane_pg)

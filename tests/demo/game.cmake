# Game state and events over the decoder, and the per-tick cross-check of
# `korvane-inspect --ticks` against the independent parser.
korvane_test(demo_game_test
  SOURCES game_state_test.cpp game_events_test.cpp game_equipment_test.cpp game_ticks_oracle_test.cpp
  LIBS korvane_demo nlohmann_json::nlohmann_json)
add_dependencies(demo_game_test korvane-inspect)

orbalune_bench(bench_deck SOURCES ${CMAKE_CURRENT_LIST_DIR}/deck_bench.cpp LIBS orbalune_deck)
# A deck button press through a WebSocket session to its last push, beside an asynchronous Beast
# server doing the same work.
orbalune_bench(bench_deck_press SOURCES ${CMAKE_CURRENT_LIST_DIR}/deck_press.cpp
  LIBS orbalune_server_net orbalune_deck orbalune_deck_actions_feature orbalune_keyboard_feature)

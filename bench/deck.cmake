orbalune_bench(bench_deck SOURCES ${CMAKE_CURRENT_LIST_DIR}/deck_bench.cpp LIBS orbalune_deck)

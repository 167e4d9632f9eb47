# The layout on the pointer path: handoff_on_monitors for an interior move and for an edge
# crossing beside a bare point-in-rectangle test, a cache hit of the input topology and the
# layout store's get beside bare copies of the same values.
orbalune_bench(bench_computer_layout SOURCES ${CMAKE_CURRENT_LIST_DIR}/computer_layout_bench.cpp
  LIBS orbalune_computer_control orbalune_platform)

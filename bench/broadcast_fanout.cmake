orbalune_bench(bench_broadcast_fanout SOURCES ${CMAKE_CURRENT_LIST_DIR}/broadcast_fanout.cpp LIBS orbalune_server)

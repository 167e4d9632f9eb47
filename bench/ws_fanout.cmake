# One push to 64 live WebSocket sessions beside the same payload on 64 bare Beast streams.
orbalune_bench(bench_ws_fanout SOURCES ${CMAKE_CURRENT_LIST_DIR}/ws_fanout.cpp LIBS orbalune_server_net)
target_include_directories(bench_ws_fanout PRIVATE ${ORBALUNE_SOURCE_ROOT})

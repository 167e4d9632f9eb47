# A client message and its reply through the companion beside a bare Beast echo server.
orbalune_bench(bench_ws_roundtrip SOURCES ${CMAKE_CURRENT_LIST_DIR}/ws_roundtrip.cpp LIBS orbalune_server_net)
target_include_directories(bench_ws_roundtrip PRIVATE ${ORBALUNE_SOURCE_ROOT})

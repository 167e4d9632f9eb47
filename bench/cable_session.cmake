orbalune_bench(bench_cable_session SOURCES ${CMAKE_CURRENT_LIST_DIR}/cable_session.cpp LIBS orbalune_cable_transport)

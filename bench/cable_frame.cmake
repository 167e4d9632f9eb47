orbalune_bench(bench_cable_frame SOURCES ${CMAKE_CURRENT_LIST_DIR}/cable_frame.cpp LIBS orbalune_cable_transport)

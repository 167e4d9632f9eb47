orbalune_bench(bench_frame_server SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_server.cpp LIBS orbalune_virtual_camera)

orbalune_bench(bench_frame_server_accept SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_server_accept.cpp
  LIBS orbalune_virtual_camera)

orbalune_bench(bench_usb_writer SOURCES ${CMAKE_CURRENT_LIST_DIR}/usb_writer.cpp LIBS orbalune_cable_transport)

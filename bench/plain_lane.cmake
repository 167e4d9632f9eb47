orbalune_bench(bench_plain_lane SOURCES ${CMAKE_CURRENT_LIST_DIR}/plain_lane.cpp LIBS orbalune_lanes orbalune_trackpad_feature)

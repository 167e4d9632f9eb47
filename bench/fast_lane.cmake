orbalune_bench(bench_fast_lane SOURCES ${CMAKE_CURRENT_LIST_DIR}/fast_lane.cpp LIBS orbalune_lanes orbalune_trackpad_feature)
# The device half of the lane (tests/transport_security/device_side.h) seals the datagrams.
target_include_directories(bench_fast_lane PRIVATE ${ORBALUNE_SOURCE_ROOT}/tests)

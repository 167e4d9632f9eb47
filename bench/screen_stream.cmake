pkg_check_modules(BENCH_X264 REQUIRED IMPORTED_TARGET x264)
find_library(BENCH_LIBYUV yuv REQUIRED)
orbalune_bench(bench_screen_stream SOURCES ${CMAKE_CURRENT_LIST_DIR}/screen_stream.cpp
  LIBS orbalune_video_streamer PkgConfig::BENCH_X264 ${BENCH_LIBYUV})

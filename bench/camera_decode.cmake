pkg_check_modules(LIBAVCODEC_BENCH REQUIRED IMPORTED_TARGET libavcodec libavutil)
find_library(LIBYUV_BENCH_LIBRARY yuv REQUIRED)
orbalune_bench(bench_camera_decode SOURCES ${CMAKE_CURRENT_LIST_DIR}/camera_decode.cpp
  LIBS orbalune_virtual_camera PkgConfig::LIBAVCODEC_BENCH ${LIBYUV_BENCH_LIBRARY})

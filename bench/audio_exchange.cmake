# The virtual audio device: one 20 ms block through the driver, beside a bare ring-buffer copy
# with the same conversions.
orbalune_bench(bench_audio_exchange SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_exchange.cpp LIBS orbalune_audio_core)
target_include_directories(bench_audio_exchange PRIVATE ${ORBALUNE_SOURCE_ROOT}/tests)

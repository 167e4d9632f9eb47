orbalune_bench(bench_trackpad SOURCES ${CMAKE_CURRENT_LIST_DIR}/trackpad_bench.cpp LIBS orbalune_trackpad)
target_compile_definitions(bench_trackpad PRIVATE ORBALUNE_FAKE_HELPER="${ORBALUNE_SOURCE_ROOT}/tests/fixtures/fake_helper.sh")

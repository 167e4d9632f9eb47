orbalune_bench(bench_media SOURCES ${CMAKE_CURRENT_LIST_DIR}/media_bench.cpp LIBS orbalune_media_feature)

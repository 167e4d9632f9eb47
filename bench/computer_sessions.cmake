# A 1 KB state.patch to 32 live sessions with the linked computers' feature installed beside the
# same without it (goal: at most 1.05 times).
orbalune_bench(bench_computer_sessions SOURCES ${CMAKE_CURRENT_LIST_DIR}/computer_sessions_bench.cpp
  LIBS orbalune_server_net orbalune_computer_control)
target_include_directories(bench_computer_sessions PRIVATE ${ORBALUNE_SOURCE_ROOT})

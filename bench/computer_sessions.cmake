# A 1 KB state.patch to 32 live sessions with the linked computers' feature installed beside the
# same without it (goal: at most 1.05 times).
add_executable(bench_computer_sessions ${CMAKE_CURRENT_LIST_DIR}/computer_sessions_bench.cpp)
target_link_libraries(bench_computer_sessions PRIVATE orbalune_server_net orbalune_computer_control benchmark::benchmark)
target_include_directories(bench_computer_sessions PRIVATE ${ORBALUNE_SOURCE_ROOT})

# The pinned HTTPS POST of the computer links beside the same POST with verification off,
# against one local TLS server (goal: at most 1.1 times).
add_executable(bench_computer_links ${CMAKE_CURRENT_LIST_DIR}/computer_links_bench.cpp)
target_link_libraries(bench_computer_links PRIVATE orbalune_computer_control orbalune_transport_security
  orbalune_bench_goals)

# The first tap's callback of input capture: a local plain move and a remote motion beside a bare
# handoff_on_monitors (goals 5 and 10 times, by the p50), and a due remote motion with the
# session queue full beside the same with room (goal 1.1 times).
orbalune_bench(bench_computer_capture SOURCES ${CMAKE_CURRENT_LIST_DIR}/computer_capture_bench.cpp
  LIBS orbalune_computer_capture orbalune_computer_control orbalune_platform)
target_include_directories(bench_computer_capture PRIVATE ${ORBALUNE_SOURCE_ROOT})

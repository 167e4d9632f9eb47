# Input from linked computers: one received pointer message beside a bare warp and post of the
# same point (goal: at most 3 times), and a 16 KiB native gesture encoded and decoded beside a
# bare base64 round trip of its bytes (goal: at most 1.5 times).
orbalune_bench(bench_computer_input SOURCES ${CMAKE_CURRENT_LIST_DIR}/computer_input_bench.cpp
  LIBS orbalune_computer_control orbalune_computer_gesture OpenSSL::Crypto)

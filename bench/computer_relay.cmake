# A pointer relayed from one inbound computer to another through the companion, beside a bare
# TLS WebSocket echo (goal: p50 at most 1.5 times); and, as a report, how long a phone's writer
# may stall while pointer traffic runs at 250/s to an inbound computer.
orbalune_bench(bench_computer_relay SOURCES ${CMAKE_CURRENT_LIST_DIR}/computer_relay_bench.cpp
  LIBS orbalune_server_net orbalune_computer_control orbalune_transport_security)
target_include_directories(bench_computer_relay PRIVATE ${ORBALUNE_SOURCE_ROOT})

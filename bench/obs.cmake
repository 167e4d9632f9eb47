# OBS: a deck action to the frame OBS reads, and an OBS event to its state push, each beside a
# bare Beast write and read of the same frame.
orbalune_bench(bench_obs SOURCES ${CMAKE_CURRENT_LIST_DIR}/obs.cpp LIBS orbalune_obs)

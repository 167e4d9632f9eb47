# keelhid: command lines from standard input to dispatched reports, beside a bare read-and-parse
# loop over the same lines.
orbalune_bench(bench_keelhid SOURCES ${CMAKE_CURRENT_LIST_DIR}/keelhid_commands.cpp LIBS orbalune_keelhid)

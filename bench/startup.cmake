# Start-up of the real program to its first answered GET /, beside the same binary exiting at once.
orbalune_bench(bench_startup SOURCES ${CMAKE_CURRENT_LIST_DIR}/startup.cpp LIBS)
target_compile_definitions(bench_startup PRIVATE ORBALUNE_DESKTOP="$<TARGET_FILE:brisquell-desktop>")
add_dependencies(bench_startup brisquell-desktop)

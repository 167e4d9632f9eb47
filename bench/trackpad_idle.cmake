orbalune_bench(bench_trackpad_idle SOURCES ${CMAKE_CURRENT_LIST_DIR}/trackpad_idle_bench.cpp LIBS)
target_compile_definitions(bench_trackpad_idle PRIVATE ORBALUNE_IDLE_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/trackpad_idle.py"
                                                       ORBALUNE_DESKTOP="$<TARGET_FILE:brisquell-desktop>")
add_dependencies(bench_trackpad_idle brisquell-desktop)

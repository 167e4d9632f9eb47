# The desktop shell: invoke of server_endpoint, and POST /invoke through the test host's web
# side, each beside its reference (goal: at most 1.5 times).
add_executable(bench_desktop ${CMAKE_CURRENT_LIST_DIR}/desktop_bench.cpp ${ORBALUNE_SOURCE_ROOT}/tests/desktop/ui_host.cpp)
target_include_directories(bench_desktop PRIVATE ${ORBALUNE_SOURCE_ROOT}/tests)
target_link_libraries(bench_desktop PRIVATE orbalune_desktop orbalune_bench_goals)

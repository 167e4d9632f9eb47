# The game controller: one state through GamepadInput::handle beside a bare parse of its text,
# and a state through the worker thread to a relay helper beside the same line through a writer thread and the same helper.
orbalune_bench(bench_gamepad SOURCES ${CMAKE_CURRENT_LIST_DIR}/gamepad_bench.cpp LIBS orbalune_gamepad)
target_compile_definitions(bench_gamepad PRIVATE ORBALUNE_FAKE_HELPER="${ORBALUNE_SOURCE_ROOT}/tests/fixtures/fake_helper.sh")
# Clipboard sharing: a device text's round trip through the clipboard thread beside the poll
# period, and the CPU of an idle poll cycle.
orbalune_bench(bench_clipboard SOURCES ${CMAKE_CURRENT_LIST_DIR}/clipboard_bench.cpp LIBS orbalune_clipboard)

// fuzz_seed_replay TARGET PATH...: runs every file of the given folders (or the given files)
// through the named fuzz target's entry point, the way libFuzzer replays a corpus. Each target's
// LLVMFuzzerTestOneInput is compiled as orbalune_fuzz_<target> (tests/fuzz/CMakeLists.txt).
// Exit status 0 when every input returned; 2 for an unknown target or no input.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#define ORBALUNE_FUZZ_TARGET(name) extern "C" int orbalune_fuzz_##name(const std::uint8_t* data, std::size_t size);
#include "fuzz_targets.inc"
#undef ORBALUNE_FUZZ_TARGET

namespace {

using Entry = int (*)(const std::uint8_t*, std::size_t);

struct Target {
  const char* name;
  Entry entry;
};

constexpr Target kTargets[] = {
#define ORBALUNE_FUZZ_TARGET(name) {#name, &orbalune_fuzz_##name},
#include "fuzz_targets.inc"
#undef ORBALUNE_FUZZ_TARGET
};

int run_file(Entry entry, const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Entry entry = nullptr;
  if (argc >= 2) {
    for (const auto& t : kTargets)
      if (std::strcmp(t.name, argv[1]) == 0) entry = t.entry;
  }
  if (entry == nullptr) {
    std::fprintf(stderr, "usage: fuzz_seed_replay TARGET PATH...\ntargets:");
    for (const auto& t : kTargets) std::fprintf(stderr, " %s", t.name);
    std::fprintf(stderr, "\n");
    return 2;
  }
  int n = 0;
  for (int i = 2; i < argc; ++i) {
    std::filesystem::path p = argv[i];
    if (std::filesystem::is_directory(p)) {
      for (auto& e : std::filesystem::recursive_directory_iterator(p))
        if (e.is_regular_file()) n += run_file(entry, e.path());
    } else {
      n += run_file(entry, p);
    }
  }
  if (n == 0) {
    std::fprintf(stderr, "no seed inputs found\n");
    return 2;
  }
  std::printf("%s: ran %d seed inputs\n", argv[1], n);
  return 0;
}

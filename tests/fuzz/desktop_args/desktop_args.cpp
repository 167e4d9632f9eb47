// The arguments of a desktop command as the web UI sends them: every command's declared
// arguments decode the same object without a crash, and what decodes holds no unknown key.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/args.h"
#include "desktop/desktop.h"
#include "support/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = support::parse_json_strict(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  for (const desktop::CommandInfo& command : desktop::command_list()) {
    auto args = desktop::decode_args(command.name, command.args, *parsed);
    if (!args) continue;
    for (const auto& [key, _] : parsed->items()) {
      bool declared = false;
      for (const auto& spec : command.args) declared = declared || spec.key == key;
      if (!declared) std::abort();
    }
  }
  return 0;
}

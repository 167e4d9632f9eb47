// The remote keyboard (private to keyboard): "keyboard.event" messages checked and queued to the
// one keyboard worker thread, which keeps the list of held keys and performs each input in
// arrival order.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "keyboard/output.h"
#include "support/lazy_worker.h"
#include "support/result.h"

namespace keyboard {

struct KeyInput {
  std::string key;
  std::vector<std::string> modifiers;
};
struct TextInput {
  std::string text;
};
struct KeyStateInput {
  std::string key;
  bool down;
  bool repeat;
  std::string token;
};
struct ResetInput {};
struct ReleaseInput {
  std::string token;
};
using RemoteKeyboardInput = std::variant<KeyInput, TextInput, KeyStateInput, ResetInput, ReleaseInput>;

class RemoteKeyboard {
 public:
  explicit RemoteKeyboard(std::shared_ptr<KeyOutput> out);

  // One "keyboard.event" message from the device holding `token`: checked, then queued to the
  // worker thread "orbalune-keyboard" (started on first use). Errors: the message of a field
  // that does not read, "could not start remote keyboard worker", or "remote keyboard is
  // stopped" once the keyboard has stopped.
  support::Status handle(std::string_view token, const nlohmann::json& message);
  // The device holding `token` went away: the worker releases the keys it holds down, newest
  // first. Does nothing (and starts nothing) when the worker has not started.
  void release(std::string_view token);
  void stop() { worker_.stop(); }
  bool started() const { return worker_.started(); }

 private:
  class Held;
  std::shared_ptr<Held> held_;
  support::LazyWorker<RemoteKeyboardInput> worker_;
};

}  // namespace keyboard

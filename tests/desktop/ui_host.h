// The test host's web side: on 127.0.0.1:Q it serves what the desktop window would show and
// carry, over a shell set up elsewhere:
//   GET <any path>           the embedded web build's file ("/" is index.html), typed by its
//                            extension, with the window's content security policy; else 404
//   POST /invoke             {"cmd","args"} with "Authorization: Bearer <desktop token>": 200
//                            {"ok":value} or {"error":text}, as the window's bridge resolves or
//                            rejects; 401 for a bad or missing token (nothing runs), 400 for a
//                            body that is not that object
//   GET /events?token=       a WebSocket carrying every window event as {"event","payload"}
// It runs on its own io_context with one thread, and hands the calls to a small blocking pool.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "support/result.h"

namespace desktop {
class Shell;
}

namespace ui_host {

class UiHost {
 public:
  // Listens on 127.0.0.1:`port` (0: any free port) for `shell`, whose desktop token is `token`.
  static support::Result<std::unique_ptr<UiHost>> start(desktop::Shell& shell, std::string token, std::uint16_t port);
  ~UiHost();
  UiHost(const UiHost&) = delete;
  UiHost& operator=(const UiHost&) = delete;

  std::uint16_t port() const;
  // Hands a window event to every /events stream.
  void emit(std::string_view event, const nlohmann::json& payload);
  // Stops listening and waits for the calls under way; the shell may go afterwards.
  void stop();

  struct Impl;

 private:
  explicit UiHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ui_host

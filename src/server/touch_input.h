// Second-screen touches as the transports carry them besides the "touch.input" message: the
// cable's touch packets and the fast lane's touch records. The second screen offers it through
// the service registry; without it (no second screen in the program) touches are ignored.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace server {

class TouchInput {
 public:
  virtual ~TouchInput() = default;
  // A touch or scroll (the JSON of a "touch.input" message, a touch packet or a touch record)
  // applied to the display of the device holding `token`; ignored while it has none.
  virtual void touch(std::string_view token, const nlohmann::json& message) = 0;
};

}  // namespace server

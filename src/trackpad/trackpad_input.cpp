#include "trackpad/trackpad_input.h"

#include <nlohmann/json.hpp>

namespace trackpad {

support::Status handle_json_form(TrackpadInput& input, const TrackpadEvent& event, std::string_view token) {
  return input.handle(trackpad_event_json(event), token);
}

}  // namespace trackpad

#include "lanes/fast_lane_host.h"

#include "gamepad/gamepad_input.h"
#include "server_dispatch/input_session.h"
#include "trackpad/trackpad_input.h"
#include "transport_security/fast_lane_constants.h"

namespace lanes {
namespace {

class CompanionFastLaneHost final : public transport_security::FastLaneHost {
 public:
  explicit CompanionFastLaneHost(CompanionState state) : state_(std::move(state)) {}

  bool is_paired(std::string_view token) override {
    auto model = state_.lock_model();
    return model->devices_by_token.contains(token);
  }
  void mark_trackpad_activity() override { server::mark_trackpad_activity(state_); }
  support::Status handle_trackpad(const transport_security::FastLaneTrackpadRecord& record, std::uint64_t seq,
                                  std::string_view token) override {
    if (!state_.trackpad_input) return support::fail("trackpad worker unavailable: not started");
    return state_.trackpad_input->handle_event(fast_lane_trackpad_event(record, seq), token);
  }
  support::Status handle_gamepad(const nlohmann::json& message, std::string_view token) override {
    if (!state_.gamepad_input) return support::fail("virtual controller worker is unavailable");
    return state_.gamepad_input->handle(message, token);
  }
  void handle_touch(std::string_view token, const nlohmann::json& message) override {
    handle_touch_input(state_, token, message);
  }

 private:
  CompanionState state_;
};

}  // namespace

trackpad::TrackpadEvent fast_lane_trackpad_event(const transport_security::FastLaneTrackpadRecord& record, std::uint64_t seq) {
  namespace fl = transport_security::fast_lane;
  const double x = record.x, y = record.y;
  trackpad::TrackpadEvent event;
  switch (record.kind) {
    case fl::kKindContact:
      event.body = trackpad::ContactEvent{record.fingers != 0, record.fingers, x, y};
      break;
    case fl::kKindSystemGesture:
      event.body = trackpad::SystemGestureEvent{record.x < 0 ? trackpad::SystemGesture::SpaceLeft : trackpad::SystemGesture::SpaceRight};
      break;
    case fl::kKindScroll:
      event.body = trackpad::ScrollEvent{
          x, y, std::nullopt, record.natural == 1 ? std::optional<bool>(true) : record.natural == 2 ? std::optional<bool>(false) : std::nullopt};
      break;
    case fl::kKindMove:
    default:  // the lane reads no other kind
      event.body = trackpad::MoveEvent{x, y, std::nullopt, false};
      break;
  }
  event.seq = seq;
  return event;
}

std::shared_ptr<transport_security::FastLaneHost> companion_fast_lane_host(CompanionState state) {
  return std::make_shared<CompanionFastLaneHost>(std::move(state));
}

}  // namespace lanes

#include "lanes/fast_lane_host.h"

#include "gamepad/gamepad_input.h"
#include "server/feature.h"
#include "server/input_activity.h"
#include "server/touch_input.h"
#include "trackpad/trackpad_input.h"
#include "transport_security/fast_lane_constants.h"

namespace lanes {
namespace {

using server::CompanionState;
using server::InputActivity;
using server::ServiceRegistry;
using server::TouchInput;

class CompanionFastLaneHost final : public transport_security::FastLaneHost {
 public:
  explicit CompanionFastLaneHost(CompanionState state) : state_(std::move(state)) {
    if (!state_.features) return;
    const ServiceRegistry& services = state_.features->services();
    activity_ = services.find<InputActivity>();
    trackpad_ = services.find<trackpad::TrackpadService>();
    gamepad_ = services.find<gamepad::GamepadInput>();
    touches_ = services.find<TouchInput>();
  }

  bool is_paired(std::string_view token) override {
    auto model = state_.lock_model();
    return model->devices_by_token.contains(token);
  }
  void mark_trackpad_activity() override {
    if (activity_) activity_->mark();
  }
  support::Status handle_trackpad(const transport_security::FastLaneTrackpadRecord& record, std::uint64_t seq,
                                  std::string_view token) override {
    if (!trackpad_) return support::fail(std::string(trackpad::kWorkerNotRunning));
    return trackpad_->handle_event(fast_lane_trackpad_event(record, seq), token);
  }
  support::Status handle_gamepad(const nlohmann::json& message, std::string_view token) override {
    if (!gamepad_) return support::fail(std::string(gamepad::kWorkerUnavailable));
    return gamepad_->handle(message, token);
  }
  void handle_touch(std::string_view token, const nlohmann::json& message) override {
    if (touches_) touches_->touch(token, message);
  }

 private:
  CompanionState state_;
  // The services of the program's features (null for a feature not part of it).
  std::shared_ptr<InputActivity> activity_;
  std::shared_ptr<trackpad::TrackpadService> trackpad_;
  std::shared_ptr<gamepad::GamepadInput> gamepad_;
  std::shared_ptr<TouchInput> touches_;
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

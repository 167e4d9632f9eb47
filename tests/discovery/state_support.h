// A state bundle for the discovery tests: a fresh model in a temporary configuration
// directory, the trackpad and game-controller features over recording doubles, and a known
// fingerprint.
#pragma once

#include <memory>
#include <string>

#include "fixtures/common.h"
#include "fixtures/discovery_doubles.h"
#include "fixtures/dispatch_doubles.h"
#include "gamepad/gamepad.h"
#include "fixtures/service_doubles.h"
#include "server/model.h"
#include "server/records.h"
#include "server/state.h"
#include "trackpad/trackpad.h"

namespace discovery_test {

inline const std::string kFingerprint(64, 'c');

struct TestState {
  std::shared_ptr<fixtures::CallLog> log = std::make_shared<fixtures::CallLog>();
  std::shared_ptr<fixtures::MessageTrackpad> trackpad = std::make_shared<fixtures::MessageTrackpad>(log);
  std::shared_ptr<fixtures::RecordingGamepad> gamepad = std::make_shared<fixtures::RecordingGamepad>(log);
  server::CompanionState state;
  // Dropping it (stop()) stops the features: their services answer as not running.
  server::AttachedFeatures attached;

  TestState() : state(server::make_bare_state(std::string(64, 'd'))) {
    state.transport_identity.fingerprint = std::make_shared<const std::string>(kFingerprint);
    attached = fixtures::attach_features(
        state, {trackpad::feature([t = trackpad]() -> support::Result<trackpad::TrackpadInputHandle> { return t; }),
                gamepad::feature([g = gamepad]() -> support::Result<gamepad::GamepadInputHandle> { return g; })});
  }

  // Adds a paired device (nothing written).
  void pair(const std::string& token, const std::string& id, const std::string& platform = "ios") {
    server::Device d;
    d.id = id;
    d.name = "Device " + id;
    d.platform = platform;
    d.paired_at = "2026-01-02T03:04:05.000Z";
    auto model = state.lock_model();
    model->devices_by_token[token] = d;
    model->sync_devices();
  }
};

}  // namespace discovery_test

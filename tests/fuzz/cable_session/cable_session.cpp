// An admitted cable session fed an arbitrary stream from the phone. The input is cut into
// frames as a link would (a refused length ends the stream there), the payloads go to a
// running Android session of a paired device, and the session must end in order once the link
// closes, with its connection, count and fast-lane sessions released and the device let go of
// through the features. The paired token is fixed (64 times "a"), so inputs can carry renewal
// hellos. Messages go through the program's dispatcher to the answers it gives without the
// other features (it has a fuzz target of its own); one quiet feature takes the media packets
// and counts the releases.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "cable_transport/cable_diagnostics.h"
#include "cable_transport/cable_frame.h"
#include "cable_transport/cable_session.h"
#include "server/feature.h"
#include "server/run_context.h"
#include "server/records.h"
#include "server/state.h"
#include "support/log.h"
#include "transport_security/fast_lane.h"

namespace {

namespace asio = boost::asio;

const std::string kToken(64, 'a');

class QuietFeature final : public server::Feature {
 public:
  std::string_view name() const override { return "quiet"; }
  void on_token_released(const server::CompanionState&, std::string_view, server::ReleaseReason) override { ++releases; }
  bool on_media_packet(const server::RunContext&, std::string_view, std::uint8_t, std::uint32_t,
                       std::span<const std::uint8_t>, bool) override {
    return true;
  }
  std::atomic<int> releases{0};
};

const std::shared_ptr<QuietFeature>& quiet_feature() {
  static auto* feature = new std::shared_ptr<QuietFeature>(std::make_shared<QuietFeature>());
  return *feature;
}

server::CompanionState& shared_state() {
  static server::CompanionState* state = [] {
    support::set_log_sink([](std::string_view) {});
    ::setenv("ORBALUNE_CONFIG_DIR", "/nonexistent/orbalune-fuzz", 1);  // nothing is ever written
    auto* s = new server::CompanionState(server::make_bare_state(std::string(64, 'd')));
    s->features = std::make_shared<const server::Features>(server::FeatureList{quiet_feature()});
    server::Device d;
    d.id = "fuzz-device";
    d.name = "Fuzz";
    d.platform = "android";
    d.paired_at = "2026-01-01T00:00:00.000Z";
    auto model = s->lock_model();
    model->devices_by_token[kToken] = d;
    auto art = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3});
    model->assets["art"] = server::Asset{art, "image/png"};
    return s;
  }();
  return *state;
}

asio::awaitable<void> drain(cable_transport::PayloadReceiver rx) {
  for (;;) {
    auto payload = co_await rx.recv();
    if (!payload) break;
  }
}

// Feeds the payloads, waiting for room as a link's reader does; then the link closes.
asio::awaitable<void> feed(cable_transport::PayloadSender tx, std::vector<cable_transport::Payload> all) {
  for (auto& p : all) {
    const bool accepted = co_await tx.send(std::move(p));
    if (!accepted) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& state = shared_state();
  const int releases_before = quiet_feature()->releases;
  asio::io_context io;
  server::RunContext ctx;
  ctx.state = state;
  ctx.executor = io.get_executor();
  auto [in_tx, in_rx] = cable_transport::payload_channel(cable_transport::kIncomingChannelCapacity);
  auto [out_tx, out_rx] = cable_transport::payload_channel(cable_transport::kAndroidOutgoingChannelCapacity);
  asio::co_spawn(io, drain(std::move(out_rx)), asio::detached);
  asio::co_spawn(io,
                 cable_transport::run_cable_session(ctx, std::move(in_rx), std::move(out_tx), "android"),
                 asio::detached);

  const std::string hello = R"({"type":"client.hello","token":")" + kToken + R"("})";
  std::vector<cable_transport::Payload> payloads{cable_transport::Payload(hello.begin(), hello.end())};
  cable_transport::FrameReader reader;
  std::span<const std::uint8_t> input(data, size);
  for (;;) {
    auto frame = reader.next(input);
    if (!frame || !*frame) break;
    payloads.push_back(std::move(**frame));
  }
  asio::co_spawn(io, feed(std::move(in_tx), std::move(payloads)), asio::detached);
  io.run();

  // The link closed: the session has let go of everything.
  if (cable_transport::diagnostics().android_active_connections != 0) std::abort();
  if (state.fast_lanes->session_count() != 0) std::abort();
  if (state.lock_model()->connection_counts[kToken].cable != 0) std::abort();
  // The device was admitted by the first hello, so its end let go of it.
  if (quiet_feature()->releases == releases_before) std::abort();
  return 0;
}

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fixtures/null_computer_connections.h"
#include "fixtures/common.h"
#include "fixtures/service_doubles.h"
#include "clipboard/clipboard.h"
#include "computer_control/computer_connections.h"
#include "gamepad/gamepad.h"
#include "server/feature.h"
#include "server/state.h"
#include "trackpad/trackpad.h"
#include "support/random.h"

namespace fs = std::filesystem;
using namespace server;
using fixtures::CallLog;
using fixtures::ScopedEnv;

namespace {

struct Doubles {
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<fixtures::RecordingClipboard> clipboard;

  // The program's worker features, started through recording doubles.
  FeatureList features() {
    return {clipboard::feature([this](const TextChannel::Sender& tx) -> support::Result<clipboard::ClipboardBridgeHandle> {
              clipboard = std::make_shared<fixtures::RecordingClipboard>(tx, log);
              return clipboard::ClipboardBridgeHandle(clipboard);
            }),
            gamepad::feature([this]() -> support::Result<gamepad::GamepadInputHandle> {
              return gamepad::GamepadInputHandle(std::make_shared<fixtures::RecordingGamepad>(log));
            }),
            trackpad::feature([this]() -> support::Result<trackpad::TrackpadInputHandle> {
              return trackpad::TrackpadInputHandle(std::make_shared<fixtures::RecordingTrackpad>(log));
            })};
  }
};

// Only its identity matters: it stands in the computer-control slot.
class IdleConnections final : public fixtures::NullComputerConnections {};

void write_state_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

}  // namespace

TEST(PairingAdmin, StartsServicesInOrderAndLoadsIdentityAndModel) {
  fixtures::TempConfigDir dir;
  Doubles d;
  auto admin = PairingAdmin::create(d.features());
  ASSERT_TRUE(admin) << admin.error();
  EXPECT_EQ(d.log->entries(),
            (std::vector<std::string>{"clipboard.start", "clipboard.set_enabled false", "gamepad.start", "trackpad.start"}));
  const CompanionState& s = admin->state;
  const ServiceRegistry& services = s.features->services();
  EXPECT_TRUE(services.find<clipboard::ClipboardBridge>() && services.find<gamepad::GamepadInput>() &&
              services.find<trackpad::TrackpadService>());
  ASSERT_TRUE(s.transport_identity.fingerprint);
  EXPECT_TRUE(support::is_token_shaped(*s.transport_identity.fingerprint));
  EXPECT_TRUE(fs::exists(dir.path() / transport_security::kCertificateFile));

  const std::string token = admin->desktop_token();
  EXPECT_TRUE(support::is_token_shaped(token));
  auto model = s.lock_model();
  EXPECT_EQ(model->devices_by_token.at(token).platform, "desktop");
  EXPECT_EQ(model->desktop_token(), token);
}

TEST(PairingAdmin, EveryStartHasANewDesktopTokenAndNothingOfItIsStored) {
  fixtures::TempConfigDir dir;
  auto a = PairingAdmin::create();
  auto b = PairingAdmin::create();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->desktop_token(), b->desktop_token());
  EXPECT_EQ(*a->state.transport_identity.fingerprint, *b->state.transport_identity.fingerprint);  // created once
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    if (!e.is_regular_file()) continue;
    std::string content = *support::read_file(e.path());
    EXPECT_EQ(content.find(a->desktop_token()), std::string::npos) << e.path();
  }
}

TEST(PairingAdmin, WithoutFeaturesNoServiceIsOffered) {
  fixtures::TempConfigDir dir;
  auto admin = PairingAdmin::create();
  ASSERT_TRUE(admin) << admin.error();
  const ServiceRegistry& services = admin->state.features->services();
  EXPECT_FALSE(services.find<clipboard::ClipboardBridge>());
  EXPECT_FALSE(services.find<gamepad::GamepadInput>());
  EXPECT_FALSE(services.find<trackpad::TrackpadService>());
  EXPECT_FALSE(*admin->state.computer_connections->lock());
}

TEST(PairingAdmin, ClipboardConsentComesOnlyFromABooleanInPrivacyJson) {
  struct Case {
    std::optional<std::string> file;
    bool expected;
  };
  const Case cases[] = {
      {R"({"clipboardSharing": true})", true},   {R"({"clipboardSharing": false})", false},
      {R"({"clipboardSharing": "true"})", false}, {R"({"clipboardSharing": 1})", false},
      {"", false},                                {"not json", false},
      {R"([true])", false},                       {R"({"other": true})", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    fixtures::TempConfigDir dir;
    if (c.file) write_state_file(dir.path() / "privacy.json", *c.file);
    Doubles d;
    auto admin = PairingAdmin::create(d.features());
    ASSERT_TRUE(admin) << admin.error();
    EXPECT_EQ(d.clipboard->enabled(), c.expected) << c.file.value_or("<no file>");
  }
}

TEST(PairingAdmin, WithoutConfigurationDirectoryItFailsBeforeAnyWorkerStarts) {
  ScopedEnv d1("ORBALUNE_CONFIG_DIR", std::nullopt);
  ScopedEnv d2("HOME", std::nullopt);
  Doubles d;
  auto admin = PairingAdmin::create(d.features());
  ASSERT_FALSE(admin);
  EXPECT_EQ(admin.error().rfind("failed to initialize the Orbalune transport identity: ", 0), 0u) << admin.error();
  EXPECT_TRUE(d.log->entries().empty());
}

TEST(PairingAdmin, AFeatureThatCannotAttachStopsTheStartWithItsText) {
  fixtures::TempConfigDir dir;
  Doubles d;
  FeatureList features = d.features();
  features.insert(features.begin() + 1, gamepad::feature([]() -> support::Result<gamepad::GamepadInputHandle> {
                    return support::fail("could not start virtual controller worker: no threads");
                  }));
  auto admin = PairingAdmin::create(features);
  ASSERT_FALSE(admin);
  EXPECT_EQ(admin.error(), "could not start virtual controller worker: no threads");
  EXPECT_EQ(d.log->entries(), (std::vector<std::string>{"clipboard.start", "clipboard.set_enabled false"}))
      << "features after the failed one are not started";
}

TEST(CompanionState, ABinaryPacketReachesEveryReceiverOfItsTokenWithoutCopies) {
  auto s = make_bare_state(support::new_token());
  s.broadcast_binary_to("nobody", {1, 2, 3});  // no channel: dropped silently
  auto rx1 = s.binary_messages("phone");
  auto rx2 = s.binary_messages("phone");
  auto other = s.binary_messages("tablet");
  s.broadcast_binary_to("phone", {9, 8, 7});
  auto a = rx1.try_recv(), b = rx2.try_recv();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a.item, (std::vector<std::uint8_t>{9, 8, 7}));
  EXPECT_EQ(a.item.get(), b.item.get());  // one shared packet for every receiver
  EXPECT_EQ(other.try_recv().status, BinaryChannel::Status::Empty);
}

TEST(CompanionState, BinaryChannelIsCreatedOnceAndOutlivesItsReceivers) {
  auto s = make_bare_state(support::new_token());
  { auto rx = s.binary_messages("t"); }
  auto rx = s.binary_messages("t");
  s.broadcast_binary_to("t", {1});
  auto r = rx.try_recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(s.binary_routes->lock()->size(), 1u);
  // A receiver that falls more than 64 packets behind learns how many it missed.
  for (int i = 0; i < 65; ++i) s.broadcast_binary_to("t", {static_cast<std::uint8_t>(i)});
  auto lagged = rx.try_recv();
  EXPECT_EQ(lagged.status, BinaryChannel::Status::Lagged);
  EXPECT_EQ(lagged.missed, 1u);
}

TEST(CompanionState, BroadcastWritesCompactSortedTextAndIsLostWithoutSubscribers) {
  auto s = make_bare_state(support::new_token());
  broadcast(s, {{"type", "early"}});  // nobody listens: lost, no error
  auto rx = s.broadcast_tx.subscribe();
  broadcast(s, {{"type", "state.patch"}, {"state", {{"obs", {{"isConnected", false}}}}}, {"b", nullptr}});
  auto r = rx.try_recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r.item, R"({"b":null,"state":{"obs":{"isConnected":false}},"type":"state.patch"})");
  EXPECT_EQ(rx.try_recv().status, TextChannel::Status::Empty);
}

TEST(CompanionState, ChannelCapacities) {
  auto s = make_bare_state(support::new_token());
  struct Case {
    const TextChannel::Sender* tx;
    std::size_t capacity;
  };
  for (auto [tx, capacity] : {Case{&s.broadcast_tx, 128}, Case{&s.revoked_tokens, 32}}) {
    auto rx = tx->subscribe();
    for (std::size_t i = 0; i <= capacity; ++i) ASSERT_TRUE(tx->send(std::to_string(i)));
    auto r = rx.try_recv();
    EXPECT_EQ(r.status, TextChannel::Status::Lagged) << capacity;
    EXPECT_EQ(r.missed, 1u);
    EXPECT_EQ(*rx.try_recv().item, "1");
  }
}

TEST(CompanionState, CopiesShareEveryPart) {
  auto s = make_bare_state(support::new_token());
  CompanionState before = s;
  {
    auto m = before.lock_model();
    m->app_state.music.title = "k";
  }
  auto rx_t = s.binary_messages("t");
  std::shared_ptr<computer_control::ComputerConnections> handle = std::make_shared<IdleConnections>();
  *s.computer_connections->lock() = handle;
  CompanionState after = s;
  EXPECT_EQ(s.lock_model()->app_state.music.title, "k");
  EXPECT_TRUE(after.binary_routes->lock()->contains("t"));
  EXPECT_EQ(*before.computer_connections->lock(), handle);  // filled after this copy was made
  EXPECT_EQ(*after.computer_connections->lock(), handle);
  auto rx = before.broadcast_tx.subscribe();
  broadcast(after, {{"type", "x"}});
  EXPECT_TRUE(rx.try_recv());
}

TEST(StateLock, HeldFlagFollowsTheGuardOnItsOwnThread) {
  auto s = make_bare_state(support::new_token());
  EXPECT_FALSE(state_lock_held());
  {
    auto m = s.lock_model();
    EXPECT_TRUE(state_lock_held());
    bool other_thread_sees = true;
    std::thread([&] { other_thread_sees = state_lock_held(); }).join();
    EXPECT_FALSE(other_thread_sees);
    m.unlock();
    EXPECT_FALSE(state_lock_held());
  }
  EXPECT_FALSE(state_lock_held());
}

TEST(StateLock, ChangesFromManyThreadsAreNotLost) {
  auto s = make_bare_state(support::new_token());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([copy = s] {
      for (int i = 0; i < 2000; ++i) ++copy.lock_model()->app_state.system.memory_used_bytes;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(s.lock_model()->app_state.system.memory_used_bytes, 16000u);
}

#ifdef ORBALUNE_DEBUG_LOCKS
TEST(StateLockDeathTest, SecondTakeOnOneThreadStopsInsteadOfDeadlocking) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto s = make_bare_state(support::new_token());
  EXPECT_DEATH(
      {
        auto first = s.lock_model();
        auto second = s.lock_model();
      },
      "state lock taken twice on one thread");
}
#endif

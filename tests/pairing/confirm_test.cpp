// The pairing window and the PIN confirmation against a real model and a temporary
// configuration directory, with a hand-stepped clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "fixtures/common.h"
#include "pairing/pairing.h"
#include "server/config.h"
#include "support/json.h"
#include "support/private_file.h"
#include "support/random.h"

namespace fs = std::filesystem;
using namespace server;
using namespace std::chrono_literals;

namespace {

const std::string kDesktopToken = std::string(64, 'd');
const std::string kPhoneIp = "192.168.1.50";

PairingNetwork test_network() {
  PairingNetwork n;
  n.lan_ip = [] { return std::string("10.1.2.3"); };
  return n;
}

class PairingTest : public ::testing::Test {
 protected:
  fixtures::ScopedManualClock clock;  // 2026-12-16T12:00:00.000Z
  fixtures::TempConfigDir dir;
  CompanionState state = make_bare_state(kDesktopToken);
  TextChannel::Receiver pushes = state.broadcast_tx.subscribe();
  PairingSession window = start_pairing(state, test_network());

  ConfirmReply confirm(const std::string& pin, const std::string& ip = kPhoneIp) {
    return confirm_pairing(state, ip, ConfirmPairingRequest{.pin = pin});
  }
  ConfirmReply confirm(ConfirmPairingRequest r, const std::string& ip = kPhoneIp) {
    return confirm_pairing(state, ip, r);
  }
  // Windows last 300 s: tests that step further open a new one.
  void reopen() { window = start_pairing(state, test_network()); }
  std::string wrong_pin() const { return window.pin == "123456" ? "654321" : "123456"; }
  std::size_t paired_count() { return state.lock_model()->devices_by_token.size() - 1; }
  std::vector<support::json> drain_pushes() {
    std::vector<support::json> out;
    while (auto r = pushes.try_recv()) out.push_back(support::json::parse(*r.item));
    return out;
  }
};

TEST_F(PairingTest, WindowHoldsAFreshPinIdAndExpiry) {
  EXPECT_EQ(window.pin.size(), 6u);
  auto pin = std::stoul(window.pin);
  EXPECT_GE(pin, 100000u);
  EXPECT_LE(pin, 999999u);
  EXPECT_EQ(window.id.size(), 36u);
  EXPECT_EQ(window.pair_url, "http://10.1.2.3:4177/pair");
  EXPECT_EQ(window.expires_at, "2026-12-16T12:05:00.000Z");
  EXPECT_EQ(window.desktop_id, desktop_id());  // stored once, read again
  EXPECT_EQ(window.desktop_name, hostname());
  EXPECT_EQ(pairing_status(state), window);
  EXPECT_TRUE(drain_pushes().empty());  // opening a window pushes nothing

  auto second = start_pairing(state, test_network());
  EXPECT_NE(second.id, window.id);
  EXPECT_EQ(pairing_status(state), second);  // replaced
  cancel_pairing(state);
  EXPECT_EQ(pairing_status(state), std::nullopt);
}

TEST_F(PairingTest, PinsStayInTheirSixDigitRange) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    auto s = start_pairing(state, test_network());
    ASSERT_EQ(s.pin.size(), 6u) << s.pin;
    ASSERT_TRUE(std::all_of(s.pin.begin(), s.pin.end(), ::isdigit)) << s.pin;
    ASSERT_NE(s.pin[0], '0');
    seen.insert(s.pin);
  }
  EXPECT_GT(seen.size(), 1900u);  // drawn, not repeated
}

TEST_F(PairingTest, WindowClosesAtItsExpiry) {
  clock->advance(300s - 1ms);
  EXPECT_TRUE(pairing_status(state));
  clock->advance(1ms);
  EXPECT_EQ(pairing_status(state), std::nullopt);
  EXPECT_EQ(confirm(window.pin).status, 423);
}

TEST_F(PairingTest, RightPinPairsSavesAndPushes) {
  auto r = confirm(ConfirmPairingRequest{.pin = window.pin, .name = "Ana's phone", .platform = "android"});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string token = r.body.at("token");
  EXPECT_TRUE(support::is_token_shaped(token));
  auto device = read_device(r.body.at("device"));
  ASSERT_TRUE(device) << device.error();
  EXPECT_EQ(device->id.size(), 36u);
  EXPECT_EQ(device->name, "Ana's phone");
  EXPECT_EQ(device->platform, "android");
  EXPECT_EQ(device->paired_at, "2026-12-16T12:00:00.000Z");
  EXPECT_EQ(device->last_seen_at, "2026-12-16T12:00:00.000Z");
  EXPECT_EQ(device->is_connected, false);
  EXPECT_FALSE(r.body.at("device").contains("connectionType"));

  // Saved owner-only, without the desktop's own entry.
  auto text = support::read_file(dir.path() / "paired-devices.json");
  ASSERT_TRUE(text);
  auto stored = read_stored_devices(*text);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].token, token);
  EXPECT_EQ((*stored)[0].device, *device);
  EXPECT_EQ(fixtures::file_mode(dir.path() / "paired-devices.json"), 0600u);

  // The devices list to everyone, then the new device to the desktop's own UI.
  auto sent = drain_pushes();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].at("type"), "state.patch");
  EXPECT_EQ(sent[0].at("state").at("devices").size(), 2u);
  EXPECT_EQ(sent[1], (support::json{{"type", "pairing.success"}, {"desktopOnly", true}, {"device", r.body.at("device")}}));

  // The window stays open for further devices.
  EXPECT_EQ(pairing_status(state), window);
}

TEST_F(PairingTest, DefaultsAndSessionIdAreOptional) {
  auto r = confirm(window.pin);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body.at("device").at("name"), "Mobile Device");
  EXPECT_EQ(r.body.at("device").at("platform"), "ios");
  auto again = confirm(ConfirmPairingRequest{.pin = window.pin, .session_id = window.id});
  ASSERT_EQ(again.status, 200);
  EXPECT_NE(again.body.at("token"), r.body.at("token"));
  EXPECT_NE(again.body.at("device").at("id"), r.body.at("device").at("id"));
  EXPECT_EQ(paired_count(), 2u);
}

TEST_F(PairingTest, WrongPinOrWrongWindowIsRefused) {
  struct Case {
    const char* what;
    ConfirmPairingRequest request;
  };
  const std::vector<Case> cases = {
      {"wrong pin", {.pin = wrong_pin()}},
      {"pin with a space", {.pin = window.pin + " "}},
      {"empty pin", {.pin = ""}},
      {"right pin, other window", {.pin = window.pin, .session_id = "other"}},
  };
  for (const auto& c : cases) {
    // A fresh address each time so no lockout builds up.
    auto r = confirm(c.request, "10.0.0." + std::to_string(&c - cases.data() + 1));
    EXPECT_EQ(r.status, 401) << c.what;
    EXPECT_EQ(r.body, (support::json{{"error", "invalid_or_expired_pin"}})) << c.what;
  }
  EXPECT_EQ(paired_count(), 0u);
  EXPECT_TRUE(drain_pushes().empty());
}

TEST_F(PairingTest, FiveWrongPinsLockTheAddressOutForFiveMinutes) {
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(confirm(wrong_pin()).status, 401) << i;
    clock->advance(10s);
  }
  // Locked at the fifth failure (t = 40 s); now t = 50 s.
  auto locked = confirm(window.pin);
  ASSERT_EQ(locked.status, 429);
  EXPECT_EQ(locked.body, (support::json{{"error", "too_many_attempts"}, {"retryAfterSeconds", 291}}));
  // Another address is not affected.
  EXPECT_EQ(confirm(wrong_pin(), "192.168.1.51").status, 401);

  clock->advance(290s - 500ms);  // 0.5 s of the lock left
  EXPECT_EQ(confirm(window.pin).body.at("retryAfterSeconds"), 1);
  clock->advance(500ms);  // the lock has run out: the record goes and counting starts afresh
  reopen();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(confirm(wrong_pin()).status, 401) << i;
  EXPECT_EQ(confirm(window.pin).status, 200);  // still below the limit; success forgets the count
  for (int i = 0; i < 4; ++i) EXPECT_EQ(confirm(wrong_pin()).status, 401) << i;
  EXPECT_EQ(confirm(window.pin).status, 200);
}

TEST_F(PairingTest, RetryAfterIsAtMostTheLockDuration) {
  for (int i = 0; i < 5; ++i) confirm(wrong_pin());
  auto r = confirm(window.pin);  // the same instant as the lock
  ASSERT_EQ(r.status, 429);
  EXPECT_EQ(r.body.at("retryAfterSeconds"), 300);
}

TEST_F(PairingTest, CountingWindowRestartsAfterFiveMinutes) {
  for (int i = 0; i < 4; ++i) confirm(wrong_pin());
  clock->advance(300s);
  reopen();
  confirm(wrong_pin());  // exactly 300 s after the first: still the same window, fifth failure
  EXPECT_EQ(confirm(window.pin).status, 429);

  const std::string other = "192.168.1.52";
  for (int i = 0; i < 4; ++i) confirm(wrong_pin(), other);
  clock->advance(300s + 1ms);
  reopen();
  EXPECT_EQ(confirm(wrong_pin(), other).status, 401);  // first of a new window
  for (int i = 0; i < 3; ++i) EXPECT_EQ(confirm(wrong_pin(), other).status, 401);
  EXPECT_EQ(confirm(window.pin, other).status, 200);
}

TEST_F(PairingTest, ClosedWindowAnswersBeforeThePinButAfterTheLockout) {
  const std::string locked_ip = "192.168.1.60";
  for (int i = 0; i < 5; ++i) confirm(wrong_pin(), locked_ip);
  cancel_pairing(state);
  // A locked address still gets 429; others get 423 and their wrong PINs are not counted.
  EXPECT_EQ(confirm(window.pin, locked_ip).status, 429);
  for (int i = 0; i < 6; ++i) {
    auto r = confirm(wrong_pin());
    EXPECT_EQ(r.status, 423);
    EXPECT_EQ(r.body, (support::json{{"error", "pairing_closed"}}));
  }
  auto reopened = start_pairing(state, test_network());
  EXPECT_EQ(confirm(reopened.pin).status, 200);
}

TEST_F(PairingTest, RequestIdsAreCheckedBeforeAnythingElse) {
  struct Case {
    std::string id;
    int status;
  };
  const std::vector<Case> cases = {
      {std::string(15, 'a'), 400}, {std::string(65, 'a'), 400}, {"abcdefgh_ijklmnop", 400},
      {"abcdefgh.ijklmnop", 400},  {"abcdefgh ijklmnop", 400},  {"", 400},
      {std::string(16, 'a'), 200}, {std::string(64, '-'), 200}, {"Retry-0123456789-XYZ", 200},
  };
  for (const auto& c : cases) {
    auto r = confirm(ConfirmPairingRequest{.pin = window.pin, .request_id = c.id});
    EXPECT_EQ(r.status, c.status) << "'" << c.id << "'";
    if (c.status == 400) {
      EXPECT_EQ(r.body, (support::json{{"error", "invalid_request_id"}}));
    }
  }
}

TEST_F(PairingTest, TheDesktopsOwnPlatformCannotBeClaimed) {
  auto refused = confirm(ConfirmPairingRequest{.pin = window.pin, .platform = "desktop"});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, (support::json{{"error", "invalid_platform"}}));
  EXPECT_EQ(state.lock_model()->devices_by_token.size(), 1u) << "only the desktop's own entry";
  // Not a wrong PIN: the window stays usable and the address is not counted towards a lockout.
  for (const char* platform : {"Desktop", "android", "computer"}) {
    auto r = confirm(ConfirmPairingRequest{.pin = window.pin, .platform = platform});
    EXPECT_EQ(r.status, 200) << platform;
  }
}

TEST_F(PairingTest, RetriedConfirmationGetsTheSameAnswer) {
  const std::string rid = "retry-0000000000000001";
  ConfirmPairingRequest req{.pin = window.pin, .session_id = window.id, .request_id = rid, .name = "Tab"};
  auto first = confirm(req);
  ASSERT_EQ(first.status, 200);
  drain_pushes();

  // The same retry: same token and device, nothing new, nothing pushed; also while locked
  // out and after the window has closed.
  for (int i = 0; i < 5; ++i) confirm(wrong_pin());
  EXPECT_EQ(confirm(window.pin).status, 429);
  EXPECT_EQ(confirm(req).body, first.body);
  clock->advance(599s);
  EXPECT_EQ(pairing_status(state), std::nullopt);
  EXPECT_EQ(confirm(req).body, first.body);
  EXPECT_EQ(paired_count(), 1u);
  EXPECT_TRUE(drain_pushes().empty());
}

TEST_F(PairingTest, RetryOutsideItsConditionsIsANewConfirmation) {
  const std::string rid = "retry-0000000000000002";
  ConfirmPairingRequest req{.pin = window.pin, .session_id = window.id, .request_id = rid};
  auto first = confirm(req);
  ASSERT_EQ(first.status, 200);

  ConfirmPairingRequest no_session = req;
  no_session.session_id.reset();
  auto r1 = confirm(no_session);
  EXPECT_EQ(r1.status, 200);
  EXPECT_NE(r1.body.at("token"), first.body.at("token"));  // and it replaced the cache entry

  auto latest = confirm(req);  // cache now holds r1's pairing... under the same session
  EXPECT_EQ(latest.body, r1.body);

  auto other_ip = confirm(req, "192.168.1.77");
  EXPECT_NE(other_ip.body.at("token"), r1.body.at("token"));

  // After revocation of the cached token the retry pairs anew.
  state.lock_model()->devices_by_token.erase(other_ip.body.at("token").get<std::string>());
  auto after_revoke = confirm(req, "192.168.1.77");
  EXPECT_EQ(after_revoke.status, 200);
  EXPECT_NE(after_revoke.body.at("token"), other_ip.body.at("token"));

  // After 600 s the entry is purged (the window has expired meanwhile: open another).
  clock->advance(600s);
  auto fresh = start_pairing(state, test_network());
  auto late = confirm(ConfirmPairingRequest{.pin = fresh.pin, .session_id = fresh.id, .request_id = rid}, "192.168.1.77");
  EXPECT_EQ(late.status, 200);
  EXPECT_NE(late.body.at("token"), after_revoke.body.at("token"));
  EXPECT_EQ(state.lock_model()->completed_pairings.size(), 1u);
}

TEST_F(PairingTest, AtMostFiveComputers) {
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(confirm(ConfirmPairingRequest{.pin = window.pin, .platform = "computer"}).status, 200) << i;
  auto sixth = confirm(ConfirmPairingRequest{.pin = window.pin, .platform = "computer"});
  EXPECT_EQ(sixth.status, 409);
  EXPECT_EQ(sixth.body, (support::json{{"error", "computer_limit_reached"}}));
  EXPECT_EQ(confirm(ConfirmPairingRequest{.pin = window.pin, .platform = "Computer"}).status, 200);
  EXPECT_EQ(confirm(ConfirmPairingRequest{.pin = window.pin}).status, 200);
  // The refusal did not count as a failure.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(confirm(wrong_pin()).status, 401);
  EXPECT_EQ(confirm(window.pin).status, 200);
}

TEST_F(PairingTest, UnwritableRegistryDoesNotFailThePairing) {
  // The configuration "directory" is a file: the registry cannot be written.
  fixtures::TempDir other;
  auto file = other.path() / "not-a-dir";
  ASSERT_TRUE(support::write_private_file(file, "x"));
  fixtures::ScopedEnv env("ORBALUNE_CONFIG_DIR", file.string());
  fixtures::LogCapture log;
  auto r = confirm(window.pin);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(log.contains("[brisquell] unable to persist paired devices: ")) << ::testing::PrintToString(log.lines());
  EXPECT_EQ(paired_count(), 1u);
}

TEST_F(PairingTest, FailureBookkeepingStaysBounded) {
  // Many addresses with one or five failures each; once their windows and locks are over,
  // the next request drops them.
  for (int i = 0; i < 500; ++i) confirm(wrong_pin(), "10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250));
  for (int i = 0; i < 5; ++i) confirm(wrong_pin(), "10.8.0.1");
  EXPECT_EQ(state.lock_model()->pairing_failures.size(), 501u);
  clock->advance(300s + 1ms);
  reopen();
  confirm(wrong_pin(), "10.7.0.1");
  EXPECT_EQ(state.lock_model()->pairing_failures.size(), 1u);
  // A lock that is still running is kept.
  for (int i = 0; i < 5; ++i) confirm(wrong_pin(), "10.7.0.2");
  clock->advance(299s);
  reopen();
  confirm(wrong_pin(), "10.7.0.3");
  EXPECT_TRUE(state.lock_model()->pairing_failures.contains("10.7.0.2"));
  EXPECT_EQ(confirm(window.pin, "10.7.0.2").status, 429);
}

TEST_F(PairingTest, IpFormsAreDifferentAddresses) {
  for (int i = 0; i < 5; ++i) confirm(wrong_pin(), "127.0.0.1");
  EXPECT_EQ(confirm(window.pin, "127.0.0.1").status, 429);
  EXPECT_EQ(confirm(window.pin, "::ffff:127.0.0.1").status, 200);
}

TEST_F(PairingTest, AuthenticateMovesLastSeenWithoutWriting) {
  auto r = confirm(window.pin);
  const std::string token = r.body.at("token");
  fs::remove(dir.path() / "paired-devices.json");
  clock->advance(90s);
  {
    auto model = state.lock_model();
    EXPECT_FALSE(authenticate(*model, std::string(64, 'e')));
    EXPECT_FALSE(authenticate(*model, ""));
    EXPECT_TRUE(authenticate(*model, token));
    EXPECT_EQ(model->devices_by_token.at(token).last_seen_at, "2026-12-16T12:01:30.000Z");
    EXPECT_TRUE(authenticate(*model, kDesktopToken));
  }
  EXPECT_FALSE(fs::exists(dir.path() / "paired-devices.json"));
  drain_pushes();
  EXPECT_TRUE(drain_pushes().empty());
}

TEST(PairingNoDevices, AuthenticateRefusesEverythingButTheDesktop) {
  fixtures::TempConfigDir dir;
  Model model(kDesktopToken);
  EXPECT_FALSE(authenticate(model, std::string(64, 'a')));
  EXPECT_TRUE(authenticate(model, kDesktopToken));
}

}  // namespace

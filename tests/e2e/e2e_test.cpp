// The real program with a phone on its real interfaces: pairing with the banner's PIN, the
// encrypted fast lane behind a pinned TLS WebSocket, WebSocket trackpad moves reaching the
// virtual HID helper (a fake one) or the system pointer events, the plain trackpad lane and the
// LAN discovery responder. The phone is tests/e2e/phone.py on Debian's python3 (websockets,
// cryptography); it starts the program itself and reports each failed check on its own line.
#include <gtest/gtest.h>

#include "fixtures/common.h"

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

const std::string kBinary = std::string(ORBALUNE_BUILD_DIR) + "/brisquell-desktop";
const std::string kScripts = std::string(ORBALUNE_TEST_SOURCE_DIR) + "/e2e/";

// Scenarios that change the network run in a namespace of their own.
bool own_network(const std::string& scenario) { return scenario == "published_ports"; }

// A scenario is "name" (phone.py) or "script.py:name".
fixtures::CommandOutcome run_phone(const std::string& param) {
  const auto colon = param.find(':');
  const std::string script = colon == std::string::npos ? "phone.py" : param.substr(0, colon);
  const std::string scenario = colon == std::string::npos ? param : param.substr(colon + 1);
  const std::string prefix = own_network(scenario) ? "unshare -rn " : "";
  return fixtures::run_command(prefix + "/usr/bin/python3 '" + kScripts + script + "' '" + kBinary + "' " + scenario +
                               " 2>&1");
}

class EndToEnd : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "the phone needs Debian's /usr/bin/python3";
    if (run_phone_probe() != 0) GTEST_SKIP() << "the phone needs python3-websockets and python3-cryptography";
    ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  }
  static int run_phone_probe() {
    return std::system("/usr/bin/python3 -c 'import websockets, cryptography' >/dev/null 2>&1");
  }
};

TEST_P(EndToEnd, Scenario) {
  if (own_network(GetParam()) && std::system("unshare -rn true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "this scenario needs a network namespace of its own (unshare -rn)";
  const auto o = run_phone(GetParam());
  EXPECT_EQ(o.status, 0) << o.output;
  EXPECT_EQ(o.output.find("FAIL"), std::string::npos) << o.output;
  std::printf("%s", o.output.c_str());
}

// fast_lane: BQT3/BQT4 datagrams built from the real "transport.ready" offer, acknowledgements
//   checked byte for byte, the moves among them posted as system pointer events;
// helper_moves: WebSocket moves arrive as exact "move" lines at the fake helper;
// journal_moves: with the helper failing to start, they arrive as "cg.post" entries;
// plain_lane: BQT2 and JSON datagrams from the paired token get "BQTA" and move the pointer,
//   an unknown token gets nothing; the discovery request gets the four-line reply;
// keyboard_helper: ⌘C, "Hi!", ctrl+x held then reset and "system_volume_up" arrive as exact
//   helper lines; a key held by a device goes up when its WebSocket closes;
// keyboard_journal: with a helper that answers wrongly, the same keys are exact "cg.post" entries;
// trackpad_helper: taps, held buttons, a resting scroll and a fast release arrive as exact
//   helper lines; the space gesture reaches the keyboard helper as ctrl+right;
// trackpad_journal: without a working helper, taps are counted clicks and the scroll continuous
//   pixel events in the journal;
// deck: a seeded deck in the snapshot, a hotkey button's exact helper lines and patch, the exact
//   "open" arguments of launch buttons, the exact page patch and file, the seeded icon served;
// deck_kept: a deck file with a key twice is left alone at start and kept aside at the first save;
// published_ports: with the listener on a private address and a P other than 4177, every
//   published port is one of P..P+4.
INSTANTIATE_TEST_SUITE_P(Phone, EndToEnd,
                         ::testing::Values("fast_lane", "helper_moves", "journal_moves", "plain_lane", "keyboard_helper",
                                           "keyboard_journal", "trackpad_helper", "trackpad_journal", "deck",
                                           "deck_kept", "published_ports"),
                         [](const auto& info) { return std::string(info.param); });

// Two phones (devices.py): clipboard both ways with a refusal to its sender only; the game
// controller's replies, exact helper lines, a stale seq, the second phone refused, release;
// a controller state over the encrypted fast lane; a deck volume step pressed on one phone
// leaves both at the new volume.
INSTANTIATE_TEST_SUITE_P(Devices, EndToEnd, ::testing::Values("devices.py:clipboard", "devices.py:gamepad",
                                                              "devices.py:gamepad_lane", "devices.py:deck_volume"),
                         [](const auto& info) {
                           std::string name(info.param);
                           return name.substr(name.find(':') + 1);
                         });

}  // namespace

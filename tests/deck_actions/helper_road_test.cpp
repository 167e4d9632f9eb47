// The remote keyboard through real helper processes: the fake helper in keyboard mode (the
// exact lines it reads) and the real keelhid with the simulated HID service (the exact reports
// it makes).
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "deck_actions/deck_actions.h"
#include "fixtures/common.h"
#include "fixtures/fake_helper.h"
#include "virtual_hid/virtual_hid.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// A fresh process-wide keyboard client that starts the helper the search finds.
void fresh_keyboard_client() {
  auto& shared = virtual_hid::keyboard_client::client();
  std::lock_guard lock(shared.mutex);
  shared.client = virtual_hid::KeyboardClient();
}

void send(std::string_view token, const json& message) {
  auto queued = deck_actions::handle_keyboard_event(token, message);
  ASSERT_TRUE(queued) << message.dump() << ": " << queued.error();
}

const json kMessages[] = {
    {{"event", "key"}, {"key", "c"}, {"modifiers", {"meta"}}},
    {{"event", "text"}, {"text", "Hi!"}},
    {{"event", "key_down"}, {"key", "ctrl"}},
    {{"event", "key_down"}, {"key", "x"}},
    {{"event", "reset"}},
    {{"event", "key"}, {"key", "system_volume_up"}},
};

}  // namespace

TEST(KeyboardHelperRoad, FakeHelperReadsTheExactLines) {
  fixtures::FakeHelper fake("ready");
  fresh_keyboard_client();
  for (const auto& m : kMessages) send("phone", m);
  const std::vector<std::string> expected = {
      R"({"keys":[6],"modifiers":8,"type":"keyboard"})",  R"({"keys":[],"modifiers":0,"type":"keyboard"})",
      R"({"keys":[11],"modifiers":2,"type":"keyboard"})", R"({"keys":[],"modifiers":0,"type":"keyboard"})",
      R"({"keys":[12],"modifiers":0,"type":"keyboard"})", R"({"keys":[],"modifiers":0,"type":"keyboard"})",
      R"({"keys":[30],"modifiers":2,"type":"keyboard"})", R"({"keys":[],"modifiers":0,"type":"keyboard"})",
      R"({"keys":[],"modifiers":1,"type":"keyboard"})",   R"({"keys":[27],"modifiers":1,"type":"keyboard"})",
      R"({"keys":[],"modifiers":1,"type":"keyboard"})",   R"({"keys":[],"modifiers":0,"type":"keyboard"})",
      R"({"type":"consumer","usage":233})",               R"({"type":"consumer","usage":0})",
  };
  EXPECT_EQ(fake.wait_for_lines(expected.size()), expected);
  auto starts = fake.starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].second, "--keyboard");
}

TEST(KeyboardHelperRoad, RealHelperMakesTheExactReports) {
  fixtures::RealHelperEnv real(KEELHID_BINARY);
  fresh_keyboard_client();
  send("phone", kMessages[0]);
  send("phone", kMessages[5]);

  EXPECT_EQ(fixtures::wait_for_hid_reports(real.journal(), 4),
            (std::vector<std::string>{"010800060000000000", "010000000000000000", "02e900", "020000"}));
}

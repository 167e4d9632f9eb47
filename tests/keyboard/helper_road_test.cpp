// The remote keyboard through real helper processes: the fake helper in keyboard mode (the
// exact lines it reads) and the real keelhid with the simulated HID service (the exact reports
// it makes).
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "keyboard/output.h"
#include "keyboard/remote.h"
#include "fixtures/common.h"
#include "fixtures/fake_helper.h"
#include "virtual_hid/virtual_hid.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// A remote keyboard over a fresh keyboard client that starts the helper the search finds.
std::unique_ptr<keyboard::RemoteKeyboard> fresh_remote_keyboard() {
  auto out = std::make_shared<keyboard::KeyOutput>(std::make_shared<virtual_hid::SharedKeyboardClient>());
  return std::make_unique<keyboard::RemoteKeyboard>(std::move(out));
}

void send(keyboard::RemoteKeyboard& remote, std::string_view token, const json& message) {
  auto queued = remote.handle(token, message);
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
  auto remote = fresh_remote_keyboard();
  for (const auto& m : kMessages) send(*remote, "phone", m);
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
  auto remote = fresh_remote_keyboard();
  send(*remote, "phone", kMessages[0]);
  send(*remote, "phone", kMessages[5]);

  EXPECT_EQ(fixtures::wait_for_hid_reports(real.journal(), 4),
            (std::vector<std::string>{"010800060000000000", "010000000000000000", "02e900", "020000"}));
}

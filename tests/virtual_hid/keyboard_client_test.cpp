#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <deque>
#include <nlohmann/json.hpp>
#include <thread>

#include "fixtures/common.h"
#include "fixtures/fake_helper.h"
#include "support/json.h"
#include "virtual_hid/virtual_hid.h"

using namespace std::chrono_literals;
using virtual_hid::HelperLink;
using virtual_hid::KeyboardClient;

namespace {

// A helper link that records lines and refuses them from a chosen line on, so the keyboard
// operations' stop rules can be checked line by line.
struct ScriptedLink final : HelperLink {
  std::vector<std::string>* lines;
  std::size_t accept;  // number of lines accepted before every later one is refused
  bool alive = true;
  ScriptedLink(std::vector<std::string>* l, std::size_t n) : lines(l), accept(n) {}
  bool send_line(std::string_view line) override {
    if (lines->size() >= accept) return false;
    lines->emplace_back(line);
    return true;
  }
  std::optional<bool> running() override { return alive; }
};

struct Scripted {
  std::vector<std::string> lines;
  std::deque<std::size_t> budgets;  // one per start; an empty queue means the start fails
  int starts = 0;
  KeyboardClient::Starter starter() {
    return [this]() -> std::unique_ptr<HelperLink> {
      ++starts;
      if (budgets.empty()) return nullptr;
      auto n = budgets.front();
      budgets.pop_front();
      return std::make_unique<ScriptedLink>(&lines, lines.size() + n);
    };
  }
};

const std::string kReleased = R"({"keys":[],"modifiers":0,"type":"keyboard"})";

}  // namespace

TEST(KeyboardClient, StartsAtOnceThenWaitsTenSecondsAfterAFailedStartAndTwoAfterAFailedWrite) {
  fixtures::ScopedManualClock clock;
  Scripted s;
  KeyboardClient client(s.starter());
  nlohmann::json cmd = {{"type", "consumer"}, {"usage", 0xE9}};

  // First command: the start fails.
  EXPECT_FALSE(client.send(cmd));
  EXPECT_EQ(s.starts, 1);
  clock->advance(9999ms);
  EXPECT_FALSE(client.send(cmd));
  EXPECT_EQ(s.starts, 1) << "no start within 10 s of a failed one";
  clock->advance(1ms);
  s.budgets.push_back(1);  // the next helper takes one line, then breaks
  EXPECT_TRUE(client.send(cmd));
  EXPECT_EQ(s.starts, 2);
  EXPECT_TRUE(client.has_process());
  EXPECT_FALSE(client.send(cmd)) << "a failed write drops the command";
  EXPECT_FALSE(client.has_process());
  clock->advance(1999ms);
  EXPECT_FALSE(client.send(cmd));
  EXPECT_EQ(s.starts, 2) << "no restart within 2 s of a failed write";
  clock->advance(1ms);
  s.budgets.push_back(10);
  EXPECT_TRUE(client.send(cmd));
  EXPECT_EQ(s.starts, 3);
  EXPECT_EQ(s.lines.size(), 2u);
}

TEST(KeyboardClient, OperationsWriteTheExactLinesAndStopAtTheFirstUnwrittenOne) {
  fixtures::ScopedManualClock clock;
  const std::uint8_t c_key[] = {6};

  {
    Scripted s;
    s.budgets = {100};
    KeyboardClient client(s.starter());
    EXPECT_TRUE(client.send_keyboard_report(8, c_key));
    EXPECT_TRUE(client.tap_keyboard_report(2, std::vector<std::uint8_t>{4, 5}));
    EXPECT_TRUE(client.tap_consumer_usage(0xCD));
    std::pair<std::uint8_t, std::uint8_t> taps[] = {{0, 11}, {2, 12}};
    EXPECT_EQ(client.tap_keyboard_sequence(taps), 2u);
    EXPECT_EQ(s.lines, (std::vector<std::string>{
                           R"({"keys":[6],"modifiers":8,"type":"keyboard"})",
                           R"({"keys":[4,5],"modifiers":2,"type":"keyboard"})",
                           kReleased,
                           R"({"type":"consumer","usage":205})",
                           R"({"type":"consumer","usage":0})",
                           R"({"keys":[11],"modifiers":0,"type":"keyboard"})",
                           kReleased,
                           R"({"keys":[12],"modifiers":2,"type":"keyboard"})",
                           kReleased,
                       }));
  }

  struct Case {
    const char* what;
    std::size_t accepted_lines;
    std::size_t expected_taps;
    std::size_t expected_lines;
  } sequence_cases[] = {
      {"every line written", 100, 3, 6},
      {"third press refused", 4, 2, 4},
      {"second release refused", 3, 1, 3},
      {"first press refused", 0, 0, 0},
  };
  std::pair<std::uint8_t, std::uint8_t> three[] = {{0, 4}, {0, 5}, {0, 6}};
  for (const auto& c : sequence_cases) {
    Scripted s;
    s.budgets = {c.accepted_lines};
    KeyboardClient client(s.starter());
    EXPECT_EQ(client.tap_keyboard_sequence(three), c.expected_taps) << c.what;
    EXPECT_EQ(s.lines.size(), c.expected_lines) << c.what;
  }

  {
    Scripted s;
    s.budgets = {100};
    KeyboardClient client(s.starter());
    EXPECT_EQ(client.tap_keyboard_sequence({}), 0u);
    EXPECT_EQ(s.starts, 0) << "no taps: nothing written, nothing started";
  }
  {
    Scripted s;
    s.budgets = {0};
    KeyboardClient client(s.starter());
    EXPECT_FALSE(client.tap_keyboard_report(8, c_key));
    EXPECT_TRUE(s.lines.empty()) << "no release line after a press that was not written";
    EXPECT_EQ(s.starts, 1);
  }
  {
    Scripted s;
    s.budgets = {1};
    KeyboardClient client(s.starter());
    EXPECT_FALSE(client.tap_consumer_usage(0xE2));
    EXPECT_EQ(s.lines, std::vector<std::string>{R"({"type":"consumer","usage":226})"});
  }
}

TEST(KeyboardClient, ReadyWithoutInputStartsNothing) {
  fixtures::ScopedManualClock clock;
  Scripted s;
  s.budgets = {100};
  KeyboardClient client(s.starter());
  EXPECT_FALSE(client.ready_without_input());
  EXPECT_EQ(s.starts, 0);
  EXPECT_TRUE(client.send_keyboard_report(0, {}));
  EXPECT_TRUE(client.ready_without_input());
}

// The real helper process behind the client: a silent helper costs one 2-second wait, then
// no start for 10 seconds; a helper that exits is replaced 2 seconds later.
TEST(KeyboardClient, WithHelperProcesses) {
  fixtures::ScopedManualClock clock;
  fixtures::FakeHelper fake("mute");
  KeyboardClient client;
  const std::uint8_t none[] = {0};

  EXPECT_FALSE(client.send_keyboard_report(0, none));
  ASSERT_EQ(fake.starts().size(), 1u);
  EXPECT_EQ(fake.starts()[0].second, "--keyboard");
  fake.set_mode("ready");
  clock->advance(5s);
  EXPECT_FALSE(client.send_keyboard_report(0, none));
  EXPECT_EQ(fake.starts().size(), 1u);

  clock->advance(5s);
  EXPECT_TRUE(client.send_keyboard_report(1, none));
  ASSERT_EQ(fake.starts().size(), 2u);
  ASSERT_EQ(::kill(fake.starts()[1].first, SIGTERM), 0);
  // Once the helper has exited, the next command is refused and the process discarded.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  bool refused = false;
  while (!refused && std::chrono::steady_clock::now() < deadline) {
    refused = !client.send_keyboard_report(1, none);
    if (!refused) std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(refused);
  EXPECT_FALSE(client.has_process());
  EXPECT_TRUE(fixtures::wait_process_gone(fake.starts()[1].first));

  fake.set_mode("ready");
  clock->advance(1s);
  EXPECT_FALSE(client.send_keyboard_report(0, none));
  EXPECT_EQ(fake.starts().size(), 2u);
  clock->advance(1s);
  EXPECT_TRUE(client.send_keyboard_report(0, none));
  EXPECT_EQ(fake.starts().size(), 3u);
  EXPECT_TRUE(client.ready_without_input());
}

// The shared client: the same operations behind its lock, over the helper the search finds.
TEST(KeyboardClient, SharedOperations) {
  fixtures::FakeHelper fake("ready");
  virtual_hid::SharedKeyboardClient shared;
  EXPECT_FALSE(shared.ready_without_input());
  EXPECT_TRUE(fake.starts().empty()) << "asking starts nothing";

  const std::uint8_t c_key[] = {6};
  EXPECT_TRUE(shared.send_keyboard_report(8, c_key));
  EXPECT_TRUE(shared.ready_without_input());
  EXPECT_TRUE(shared.tap_consumer_usage(0xE9));
  std::pair<std::uint8_t, std::uint8_t> taps[] = {{8, 25}};
  EXPECT_EQ(shared.tap_keyboard_sequence(taps), 1u);

  auto lines = fake.wait_for_lines(5);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"({"keys":[6],"modifiers":8,"type":"keyboard"})",
                       R"({"type":"consumer","usage":233})",
                       R"({"type":"consumer","usage":0})",
                       R"({"keys":[25],"modifiers":8,"type":"keyboard"})",
                       kReleased,
                   }));
  EXPECT_EQ(fake.starts().size(), 1u);
}

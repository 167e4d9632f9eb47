// Clipboard sharing as a feature, through the real client-message dispatcher: "clipboard.update"
// applied or refused to the sender, also while the bridge is not running.
#include <gtest/gtest.h>

#include "clipboard/clipboard.h"
#include "fixtures/dispatch_harness.h"

using dispatch_test::DispatchTest;
using dispatch_test::kPhone;
using nlohmann::json;

namespace {

struct UpdateCase {
  const char* name;
  std::string fields;
  std::optional<std::string> refusal;
  bool running;
  std::string call;                 // empty: the bridge is not called
  std::optional<std::string> code;  // error push expected
};

class ClipboardUpdate : public DispatchTest, public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(ClipboardUpdate, AppliesOrAnswersTheSenderWithTheRefusal) {
  const UpdateCase& c = GetParam();
  clipboard->refusal = c.refusal;
  if (!c.running) {
    set.clipboard_running = false;
    install();
  }
  dispatch(R"({"type":"clipboard.update")" + c.fields + "}");
  EXPECT_EQ(calls(), c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
  auto sent = pushes.take();
  if (!c.code) {
    EXPECT_TRUE(sent.empty());
    return;
  }
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (json{{"type", "error"},
                           {"code", *c.code},
                           {"message", "Clipboard update was rejected"},
                           {"targetToken", kPhone}}));
}

INSTANTIATE_TEST_SUITE_P(
    ClipboardFeature, ClipboardUpdate,
    ::testing::Values(
        UpdateCase{"DefaultSource", R"(,"id":"clip-0001","text":"hello")", {}, true,
                   "clipboard.apply clip-0001 hello desktop", {}},
        UpdateCase{"GivenSource", R"(,"id":"clip-0001","text":"hello","source":"android")", {}, true,
                   "clipboard.apply clip-0001 hello android", {}},
        UpdateCase{"SourceNotText", R"(,"id":"clip-0001","text":"hello","source":7)", {}, true,
                   "clipboard.apply clip-0001 hello desktop", {}},
        UpdateCase{"MissingText", R"(,"id":"x")", {}, true, "", {}},
        UpdateCase{"TextNotString", R"(,"id":"clip-0001","text":5)", {}, true, "", {}},
        UpdateCase{"MissingId", R"(,"text":"hello")", {}, true, "", {}},
        UpdateCase{"Refused", R"(,"id":"clip-0001","text":"hello")", "clipboard_sharing_disabled", true,
                   "clipboard.apply clip-0001 hello desktop", "clipboard_sharing_disabled"},
        UpdateCase{"NotRunning", R"(,"id":"clip-0001","text":"hello")", {}, false, "", "clipboard_unavailable"},
        UpdateCase{"NotRunningMissingText", R"(,"id":"clip-0001")", {}, false, "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DispatchTest, WithoutARunningBridgeNothingIsSharedAndConsentIsRefused) {
  set.clipboard_running = false;
  install();
  EXPECT_TRUE(state.features->session_open(state, kPhone).empty());
  server::PushEnvelope update;
  update.json = true;
  update.type = "clipboard.update";
  EXPECT_TRUE(state.features->holds_back_push(state, kPhone, update));
}

}  // namespace

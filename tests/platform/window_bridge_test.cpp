// What the window's web view hands the GTK host: bridge messages read strictly, the addresses
// of the "orbalune" scheme, navigation kept on it, and window events that no text can break out
// of.
#include <gtest/gtest.h>

#include "platform/window_bridge.h"

namespace wb = platform::window_bridge;

TEST(WindowBridge, ReadsMessagesStrictly) {
  auto call = wb::read_bridge_message(R"({"cmd":"revoke_device","args":{"deviceId":"d-1"}})");
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->cmd, "revoke_device");
  EXPECT_EQ(call->args, nlohmann::json({{"deviceId", "d-1"}}));
  for (const char* no_args : {R"({"cmd":"server_endpoint"})", R"({"cmd":"server_endpoint","args":null})"}) {
    auto c = wb::read_bridge_message(no_args);
    ASSERT_TRUE(c) << no_args;
    EXPECT_EQ(c->args, nlohmann::json::object()) << no_args;
  }
  struct Bad {
    const char* text;
    const char* why;
  };
  for (const Bad& bad : std::initializer_list<Bad>{
           {"", "not JSON"},
           {"[]", "must be a JSON object"},
           {R"({"args":{}})", "\"cmd\" is missing"},
           {R"({"cmd":1})", "\"cmd\" must be a string"},
           {R"({"cmd":"x","args":[1]})", "\"args\" must be an object"},
           {R"({"cmd":"x","other":1})", "unknown field \"other\""},
           {R"({"cmd":"x","cmd":"y"})", "not JSON"},
           {R"({"cmd":"x"} trailing)", "not JSON"},
       }) {
    auto c = wb::read_bridge_message(bad.text);
    ASSERT_FALSE(c) << bad.text;
    EXPECT_NE(c.error().find(bad.why), std::string::npos) << bad.text << ": " << c.error();
  }
}

TEST(WindowBridge, SchemePathsStayPlainAndOnTheOneHost) {
  struct Case {
    const char* uri;
    std::optional<std::string> path;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"orbalune://localhost/index.html", "/index.html"},
           {"orbalune://localhost", "/"},
           {"orbalune://localhost/", "/"},
           {"orbalune://localhost/assets/index.js?v=2#top", "/assets/index.js"},
           {"orbalune://localhost/../secret", std::nullopt},
           {"orbalune://localhost/assets/./index.js", std::nullopt},
           {"orbalune://localhost/assets//index.js", std::nullopt},
           {"orbalune://localhost/assets/%2e%2e/x", std::nullopt},
           {"orbalune://localhost/a\\b", std::nullopt},
           {"orbalune://localhost/a b", std::nullopt},
           {"orbalune://localhost.example/index.html", std::nullopt},
           {"orbalune://localhost:8080/index.html", std::nullopt},
           {"orbalune://user@localhost/index.html", std::nullopt},
           {"http://orbalune.localhost/index.html", std::nullopt},
           {"https://example.com/", std::nullopt},
       }) {
    EXPECT_EQ(wb::scheme_path(c.uri), c.path) << c.uri;
    EXPECT_EQ(wb::allowed_navigation(c.uri), c.path.has_value()) << c.uri;
  }
}

TEST(WindowBridge, EventScriptsCarryTextAsJson) {
  EXPECT_EQ(wb::emit_script("shortcut", {{"keys", "⌘K"}}),
            R"(window.__orbaluneEmit && window.__orbaluneEmit("shortcut",{"keys":"⌘K"});)");
  const std::string hostile = wb::emit_script("x\");alert(1);(\"", "</script>\u2028");
  EXPECT_EQ(hostile, "window.__orbaluneEmit && window.__orbaluneEmit(\"x\\\");alert(1);(\\\"\",\"</script>\u2028\");");
}

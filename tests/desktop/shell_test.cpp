// The desktop shell set up with the program's real features on the simulated window framework:
// the command cases that decode, refuse and answer, the window's run events, the shortcut
// recorder's events, and start_companion_services against a real listener on P (taken, then
// freed; two calls at once).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desktop/desktop.h"
#include "desktop_app/child_process.h"
#include "desktop/ui_host.h"
#include "desktop_app/desktop_app.h"
#include "fixtures/common.h"
#include "platform/app.h"
#include "platform/journal.h"
#include "platform/keymonitor.h"
#include "platform/main_queue.h"
#include "platform/sim.h"
#include "support/broadcast.h"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A TCP socket bound on 127.0.0.1 (listening, for a taken P).
class BoundSocket {
 public:
  explicit BoundSocket(std::uint16_t port, int type = SOCK_STREAM) {
    fd_ = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && (type != SOCK_STREAM || ::listen(fd_, 4) == 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~BoundSocket() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::uint16_t port_ = 0;
};

bool persist_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class Shell : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::sim_reset();
    platform::journal_clear();
    // No helper: the keyboard probe falls back to the Accessibility trust.
    helper_.emplace("BRISQUELL_ZUZARED_HELPER", (config_.path() / "no-helper").string());
    camera_port_.emplace("ORBALUNE_CAMERA_BRIDGE_PORT", std::to_string(BoundSocket(0).port()));
    xdg_.emplace("XDG_CONFIG_HOME", (config_.path() / "xdg").string());
    std::ofstream(config_.path() / "paired-devices.json")
        << R"([{"token":")" << kToken
        << R"(","device":{"id":"dev-1","name":"Phone","platform":"ios","pairedAt":"2026-01-01T00:00:00.000Z"}}])";
  }
  void TearDown() override {
    shell_.reset();
    platform::sim_reset();
  }

  void start(std::function<void(desktop::SetupOptions&)> tweak = {}) {
    if (port_ == 0) port_ = testing_child::free_port_block();
    ASSERT_NE(port_, 0);
    desktop::SetupOptions o;
    o.features = desktop_app::program_features();
    o.app = app_;
    o.host = "127.0.0.1";
    o.port = port_;
    o.start_server = false;
    o.lan_addresses = [this] {
      std::lock_guard lock(lan_mutex_);
      return lan_;
    };
    o.update = {};
    if (tweak) tweak(o);
    auto shell = desktop::setup_application(std::move(o));
    ASSERT_TRUE(shell) << shell.error();
    shell_ = std::move(*shell);
  }

  // The answer of one call (the test fails when none comes within 30 s).
  support::Result<ordered_json> call(std::string_view name, const json& args = json::object()) {
    auto promise = std::make_shared<std::promise<support::Result<ordered_json>>>();
    auto answered = promise->get_future();
    const bool handled =
        shell_->invoke(name, args, [promise](support::Result<ordered_json> r) { promise->set_value(std::move(r)); });
    EXPECT_TRUE(handled) << name;
    if (!handled) return support::fail("not handled");
    if (answered.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not answer";
      return support::fail("no answer");
    }
    return answered.get();
  }

  const server::CompanionState& state() { return shell_->managed().pairing_admin->state; }

  fixtures::TempConfigDir config_;
  std::optional<fixtures::ScopedEnv> helper_, camera_port_, xdg_;
  std::shared_ptr<platform::app::SimulatedHost> app_ = std::make_shared<platform::app::SimulatedHost>();
  std::unique_ptr<desktop::Shell> shell_;
  std::uint16_t port_ = 0;
  std::mutex lan_mutex_;
  std::vector<std::string> lan_ = {"192.168.1.20"};
};

TEST(CommandTable, SixtyTwoDistinctNames) {
  const auto list = desktop::command_list();
  ASSERT_EQ(list.size(), 62u);
  std::set<std::string_view> names;
  for (const auto& c : list) {
    names.insert(c.name);
    EXPECT_GE(c.name.size(), 11u) << c.name;
    EXPECT_LE(c.name.size(), 32u) << c.name;
  }
  EXPECT_EQ(names.size(), 62u);
  const auto printed = desktop::command_list_json();
  EXPECT_EQ(printed[0].dump(), R"({"name":"server_endpoint","mode":"I","args":[]})");
  bool seen = false;
  for (const auto& c : printed)
    if (c["name"] == "store_custom_deck_icon") {
      seen = true;
      EXPECT_EQ(c.dump(),
                R"({"name":"store_custom_deck_icon","mode":"I","args":[{"key":"base64Png","type":"string","optional":false},{"key":"preferredId","type":"string","optional":true}]})");
    }
  EXPECT_TRUE(seen);
}

// One table of command cases: what each call answers, and what must not have changed.
TEST_F(Shell, CommandCases) {
  start();
  const fs::path registry = config_.path() / "paired-devices.json";
  const fs::path deck_file = config_.path() / "deck-profiles.json";
  const fs::path obs_file = config_.path() / "obs.json";

  // A saved deck and OBS settings to compare against.
  json profiles;
  {
    auto model = state().lock_model();
    profiles = model->app_state.profiles;
  }
  const std::string active = profiles[0]["id"];
  ASSERT_TRUE(call("save_deck_config", {{"profiles", profiles}, {"activeProfileId", active}}));
  ASSERT_TRUE(call("save_obs_config", {{"host", "127.0.0.1"}, {"port", 4455}, {"password", "secret"}}));
  const std::string registry_before = read_text(registry), deck_before = read_text(deck_file),
                    obs_before = read_text(obs_file);

  struct Case {
    const char* name;
    json args;
    const char* error;  // null: succeeds
  };
  const Case cases[] = {
      {"revoke_device", json::object(), "invalid argument deviceId for command revoke_device: missing"},
      {"revoke_device", {{"deviceId", 5}}, "invalid argument deviceId for command revoke_device: expected string"},
      {"revoke_device", {{"deviceId", "dev-1"}, {"force", true}},
       "invalid argument force for command revoke_device: unknown argument"},
      {"save_deck_config", {{"profiles", json::object()}, {"activeProfileId", active}},
       "invalid argument profiles for command save_deck_config: expected Profile[]"},
      {"save_deck_config", {{"profiles", profiles}, {"activeProfileId", "no-such-profile"}}, "*"},
      {"save_obs_config", {{"host", "h"}, {"port", 65536}}, "invalid argument port for command save_obs_config: expected u16"},
      {"save_obs_config", {{"host", "h"}, {"port", -1}}, "invalid argument port for command save_obs_config: expected u16"},
      {"save_obs_config", {{"host", "h"}, {"port", 4455.5}}, "invalid argument port for command save_obs_config: expected u16"},
      {"set_autostart_enabled", json::object(), "invalid argument enabled for command set_autostart_enabled: missing"},
      {"setup_windows_components", json::object(), "This setup action is only needed on Windows."},
      {"setup_android_usb", json::object(), "Android USB driver setup is only needed on Windows."},
      {"stop_second_screen", {{"sessionId", "nobody"}}, "Second Screen session is no longer active"},
      {"configure_second_screen_mode", {{"sessionId", "nobody"}, {"mode", "mirror"}},
       "Second Screen session is no longer active"},
      {"set_second_screen_start_mode", {{"mode", "sideways"}}, "Choose Extended or Mirror."},
      {"store_custom_deck_icon", {{"base64Png", "data:image/png;base64,Zm9!"}},
       "failed to decode icon base64: invalid character 0x21 at offset 3"},
      {"store_custom_deck_icon", {{"base64Png", "Zg"}}, "failed to decode icon base64: invalid length 2"},
      {"configure_camera",
       {{"deviceId", "dev-1"}, {"active", true}, {"position", "Back"}, {"resolution", "1080p"}, {"torch", false}, {"zoom", 1}},
       "Choose a supported camera lens and resolution"},
      {"configure_camera",
       {{"deviceId", "dev-1"}, {"active", true}, {"position", "back"}, {"resolution", "huge"}, {"torch", false}, {"zoom", 1}},
       "Choose a supported camera lens and resolution"},
      {"check_for_update", json::object(), "could not initialize update check: no product site address is set"},
      {"open_update_destination", json::object(), "could not open update destination: no product site address is set"},
      {"open_usb_setup_guide", json::object(), "could not open USB setup guide: no product site address is set"},
      {"open_windows_network_settings", json::object(), nullptr},
      {"open_vigembus_download", json::object(), nullptr},
      {"pairing_status", json::object(), nullptr},
      {"second_screen_start_mode", json::object(), nullptr},
  };
  for (const Case& c : cases) {
    auto r = call(c.name, c.args);
    if (!c.error) {
      EXPECT_TRUE(r) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.name << " " << c.args;
      if (std::string(c.error) != "*") {
        EXPECT_EQ(r.error(), c.error) << c.name << " " << c.args;
      }
    }
    EXPECT_EQ(read_text(registry), registry_before) << c.name;
    EXPECT_EQ(read_text(deck_file), deck_before) << c.name;
    EXPECT_EQ(read_text(obs_file), obs_before) << c.name;
  }
  EXPECT_EQ(call("pairing_status")->dump(), "null");
  EXPECT_EQ(call("second_screen_start_mode")->dump(), R"("extended")");

  // No link, no session: an empty status.
  EXPECT_EQ(call("computer_connection_status")->dump(), "{}");
  // Input capture starts on the blocking pool with its thread and taps, reports itself, and
  // stops again.
  const std::string stopped =
      R"({"enabled":false,"activeComputerId":null,"inputReady":true,"starting":false,"backend":null,"error":null})";
  const std::string running =
      R"({"enabled":true,"activeComputerId":null,"inputReady":true,"starting":false,"backend":null,"error":null})";
  EXPECT_EQ(call("computer_capture_status")->dump(), stopped);
  auto started = call("start_computer_capture");
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->dump(), running);
  EXPECT_EQ(call("computer_capture_status")->dump(), running);
  EXPECT_EQ(call("stop_computer_capture")->dump(), stopped);
  EXPECT_EQ(call("save_computer_layout", {{"next", 1}}).error(),
            "invalid argument next for command save_computer_layout: expected ComputerLayout");
  EXPECT_EQ(call("save_computer_layout", {{"next", {{"computers", {{{"id", "a"}, {"name", "A"}, {"y", 0}}}}}}}).error(),
            "invalid argument next for command save_computer_layout: expected ComputerLayout: missing field `x` in "
            "struct ComputerPlacement");

  // A name one letter longer is no command: nothing answers.
  bool answered = false;
  EXPECT_FALSE(shell_->invoke("server_endpointx", json::object(), [&](auto) { answered = true; }));
  EXPECT_FALSE(shell_->invoke("camera_statu", json::object(), [&](auto) { answered = true; }));
  EXPECT_FALSE(answered);

  // The device is still there, and a real revoke removes it.
  EXPECT_EQ(call("revoke_device", {{"deviceId", "dev-1"}})->dump(), "true");
  EXPECT_EQ(call("revoke_device", {{"deviceId", "dev-1"}})->dump(), "false");
  EXPECT_EQ(read_text(registry).find("dev-1"), std::string::npos);
}

// The link commands over the store set-up loads: a damaged links file is reported by
// computer_links and kept until reset, which also unpairs every computer on this side.
TEST_F(Shell, LinkCommands) {
  // No daemon to browse with, and nothing that could reach the machine's own.
  fixtures::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (config_.path() / "no-bus").string());
  std::ofstream(config_.path() / "computer-links.json") << "[{]";
  std::ofstream(config_.path() / "paired-devices.json")
      << R"([{"token":")" << kToken
      << R"(","device":{"id":"dev-1","name":"Phone","platform":"ios","pairedAt":"2026-01-01T00:00:00.000Z"}},)"
      << R"({"token":")" << std::string(64, 'c')
      << R"(","device":{"id":"desk-2","name":"Desk","platform":"computer","pairedAt":"2026-01-01T00:00:00.000Z"}}])";
  start();
  ASSERT_TRUE(shell_->managed().computer_link_store);

  auto links = call("computer_links");
  ASSERT_FALSE(links);
  EXPECT_TRUE(links.error().starts_with("Saved computer links cannot be read: ")) << links.error();
  EXPECT_EQ(call("unlink_computer", {{"id", "x"}, {"localOnly", true}}).error(), links.error());
  EXPECT_EQ(call("pair_computer", {{"address", "10.0.0.2"}, {"pin", "123456"}, {"securityCode", "ABCDEF012345"}})
                .error(),
            links.error());
  EXPECT_EQ(read_text(config_.path() / "computer-links.json"), "[{]");

  auto reset = call("reset_computer_pairings");
  ASSERT_TRUE(reset) << reset.error();
  EXPECT_EQ(reset->dump(), "null");
  EXPECT_EQ(read_text(config_.path() / "computer-links.json"), "[]");
  EXPECT_EQ(read_text(config_.path() / "paired-devices.json").find("desk-2"), std::string::npos);
  EXPECT_NE(read_text(config_.path() / "paired-devices.json").find("dev-1"), std::string::npos);
  EXPECT_EQ(call("computer_links")->dump(), "[]");

  EXPECT_EQ(call("unlink_computer", {{"id", "x"}, {"localOnly", false}}).error(), "Linked computer not found");
  EXPECT_EQ(call("unlink_computer", {{"id", "x"}, {"localOnly", true}}).error(), "Linked computer not found");
  EXPECT_EQ(call("pair_computer", {{"address", "10.0.0.2"}, {"pin", "12345"}, {"securityCode", "ABCDEF012345"}})
                .error(),
            "Enter the six-digit code shown on the other computer");
  auto nearby = call("discover_nearby_computers");
  ASSERT_FALSE(nearby);
  EXPECT_TRUE(nearby.error().starts_with("could not connect to the Avahi daemon: ")) << nearby.error();

  // A registry that cannot be read is reported, and the links are reset all the same.
  ASSERT_TRUE(persist_text(config_.path() / "computer-links.json",
                           R"([{"id":"a","name":"A","address":"10.0.0.9","fingerprint":")" + std::string(64, 'e') +
                               R"(","token":")" + std::string(32, 't') + R"("}])"));
  fs::remove(config_.path() / "paired-devices.json");
  fs::create_directory(config_.path() / "paired-devices.json");
  reset = call("reset_computer_pairings");
  ASSERT_FALSE(reset);
  EXPECT_TRUE(reset.error().starts_with("Sharing is stopped, but computer pairing could not be fully saved. Retry "
                                        "reset before restarting Orbalune: "))
      << reset.error();
  EXPECT_EQ(read_text(config_.path() / "computer-links.json"), "[]");
}

// The layout commands over the stores set-up loads: reading, saving with its refusals (each
// leaving the file as it was), this Mac's displays, and unlinking that takes the placement along.
TEST_F(Shell, LayoutCommands) {
  const std::string link = R"([{"id":"bravo","name":"Bravo","address":"10.0.0.9","fingerprint":")" +
                           std::string(64, 'e') + R"(","token":")" + std::string(32, 't') + R"("}])";
  ASSERT_TRUE(persist_text(config_.path() / "computer-links.json", link));
  ASSERT_TRUE(persist_text(config_.path() / "computer-layout.json",
                           R"({"computers":[{"id":"bravo","name":"Bravo","x":1,"y":0,"enabled":true}]})"));
  platform::sim_reset(json::parse(R"({"displays":[
    {"id":1,"x":0,"y":0,"width":1920,"height":1080,"builtin":true,"pixelWidth":3840,"pixelHeight":2160},
    {"id":2,"x":-1280,"y":-200,"width":1280,"height":1024}]})"));
  start();
  ASSERT_TRUE(shell_->managed().computer_layout_store);
  const fs::path file = config_.path() / "computer-layout.json";

  const std::string bravo = R"({"id":"bravo","name":"Bravo","x":1.0,"y":0.0,"width":1.0,"height":1.0,"enabled":true})";
  EXPECT_EQ(call("computer_layout")->dump(), R"({"computers":[)" + bravo + "]}");

  auto layout_of = [](double x, const char* id = "bravo") {
    return json{{"computers", {{{"id", id}, {"name", "Bravo"}, {"x", x}, {"y", 0}, {"enabled", true}}}}};
  };
  const std::string before = read_text(file);
  struct Refusal {
    json next;
    const char* error;
  };
  const Refusal refusals[] = {
      {layout_of(0.96), "Bravo overlaps another computer"},
      {layout_of(1, "zzz"), "The layout contains an unpaired computer"},
      {layout_of(1.04), "Every linked computer must touch this computer or another linked computer"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(call("save_computer_layout", {{"next", r.next}}).error(), r.error) << r.next;
    EXPECT_EQ(read_text(file), before) << r.next;
  }
  EXPECT_EQ(call("computer_layout")->dump(), R"({"computers":[)" + bravo + "]}");

  // A valid layout is answered as given and is what the file holds.
  auto saved = call("save_computer_layout", {{"next", layout_of(-1)}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["computers"][0]["x"], -1.0);
  EXPECT_EQ(json::parse(read_text(file)), json::parse(saved->dump()));
  EXPECT_EQ(fixtures::file_mode(file), 0600u);
  // An empty layout names no unknown computer.
  EXPECT_EQ(call("save_computer_layout", {{"next", {{"computers", json::array()}}}})->dump(), R"({"computers":[]})");
  ASSERT_TRUE(call("save_computer_layout", {{"next", layout_of(1)}}));

  // This Mac's displays, built fresh; no peer has reported one.
  EXPECT_EQ(call("computer_display_topologies")->dump(),
            R"({"local":{"width":3200.0,"height":1280.0,"monitors":[)"
            R"({"id":1,"kind":"built-in","primary":true,"x":1280.0,"y":200.0,"width":1920.0,"height":1080.0,"pixelWidth":3840,"pixelHeight":2160},)"
            R"({"id":2,"kind":"external","primary":false,"x":0.0,"y":0.0,"width":1280.0,"height":1024.0,"pixelWidth":1280,"pixelHeight":1024}],)"
            R"("supportsMacosGestures":true},"peers":{}})");

  // Unlinking here only: the placement goes with the link.
  EXPECT_EQ(call("unlink_computer", {{"id", "bravo"}, {"localOnly", true}})->dump(), "null");
  EXPECT_EQ(call("computer_layout")->dump(), R"({"computers":[]})");
  EXPECT_EQ(read_text(config_.path() / "computer-links.json"), "[]");
  EXPECT_EQ(call("save_computer_layout", {{"next", layout_of(1)}}).error(), "The layout contains an unpaired computer");
}

// A layout file that cannot be used is kept as it is: every layout step refuses with its reason,
// pairing before it contacts anyone, until reset empties both stores.
TEST_F(Shell, DamagedLayoutFile) {
  ASSERT_TRUE(persist_text(config_.path() / "computer-layout.json", R"({"computers":[{"id":"a"}]})"));
  start();
  const fs::path file = config_.path() / "computer-layout.json";
  auto read = call("computer_layout");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "Saved computer layout cannot be read: missing field `name` in struct ComputerPlacement");
  EXPECT_EQ(call("save_computer_layout", {{"next", {{"computers", json::array()}}}}).error(), read.error());
  // Nothing listens at this address in the test's namespace: an attempt would fail otherwise.
  EXPECT_EQ(call("pair_computer", {{"address", "10.0.0.2"}, {"pin", "123456"}, {"securityCode", "ABCDEF012345"}})
                .error(),
            read.error());
  EXPECT_EQ(call("unlink_computer", {{"id", "a"}, {"localOnly", true}}).error(), read.error());
  EXPECT_EQ(read_text(file), R"({"computers":[{"id":"a"}]})");

  ASSERT_TRUE(call("reset_computer_pairings"));
  EXPECT_EQ(read_text(file), "{\n  \"computers\": []\n}");
  EXPECT_EQ(call("computer_layout")->dump(), R"({"computers":[]})");
}

TEST_F(Shell, ObsPasswordStaysInTheDesktop) {
  start();
  auto stored = [&] { return json::parse(read_text(config_.path() / "obs.json")); };
  ASSERT_TRUE(call("save_obs_config", {{"host", "obs.local"}, {"port", 4455}, {"password", " se cret "}}));
  EXPECT_EQ(stored()["password"], " se cret ");
  EXPECT_EQ(call("get_obs_config")->dump(), R"({"host":"obs.local","port":4455,"hasPassword":true,"password":null})");

  struct Case {
    json args;
    std::optional<std::string> password;  // what obs.json holds afterwards
  };
  const Case cases[] = {
      {{{"host", "obs.local"}, {"port", 4456}, {"keepPassword", true}}, " se cret "},
      {{{"host", "obs.local"}, {"port", 4456}, {"password", nullptr}, {"keepPassword", true}}, " se cret "},
      {{{"host", "obs.local"}, {"port", 4456}, {"password", "   "}, {"keepPassword", true}}, " se cret "},
      {{{"host", "obs.local"}, {"port", 4456}, {"password", "new"}, {"keepPassword", true}}, "new"},
      {{{"host", "obs.local"}, {"port", 4456}, {"password", "  "}}, std::nullopt},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(call("save_obs_config", c.args)) << c.args;
    const json file = stored();
    EXPECT_EQ(file["port"], 4456);
    if (c.password) {
      EXPECT_EQ(file.value("password", json()), *c.password) << c.args;
    } else {
      EXPECT_FALSE(file.contains("password") && file["password"].is_string()) << c.args;
    }
  }
  EXPECT_EQ(call("get_obs_config")->dump(), R"({"host":"obs.local","port":4456,"hasPassword":false,"password":null})");
}

// configure_camera without its optional keys sends exactly what a call with them set to null
// sends: 30 frames per second, no screen saver, no lens, no stabilization policy.
TEST_F(Shell, CameraDefaultsEqualNulls) {
  start();
  {
    auto model = state().lock_model();
    model->connection_counts[kToken];
  }
  auto pushes = state().broadcast_tx.subscribe();
  const json base = {{"deviceId", "dev-1"}, {"active", false}, {"position", "front"},
                     {"resolution", "1280x720"}, {"torch", true}, {"zoom", 1.5}};
  json with_nulls = base;
  for (const char* key : {"fps", "screenSaver", "lensId", "stabilizationPolicy"}) with_nulls[key] = nullptr;

  std::vector<json> sent;
  for (const json& args : {base, with_nulls}) {
    auto r = call("configure_camera", args);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->contains("systemCamera")) << r->dump();
    for (;;) {
      auto next = pushes.try_recv();
      if (!next) break;
      json message = json::parse(*next.item);
      if (message["type"] == "camera.control") sent.push_back(message);
    }
  }
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], sent[1]);
  EXPECT_EQ(sent[0]["fps"], 30);
  EXPECT_EQ(sent[0]["screenSaver"], false);
  EXPECT_EQ(sent[0]["cameraLensId"], nullptr);
  EXPECT_EQ(sent[0]["action"], "stop");
  EXPECT_EQ(sent[0]["targetToken"], kToken);
}

TEST_F(Shell, DeckEditorThroughTheCommands) {
  start();
  // A page switch is applied to the deck: nothing runs.
  std::string page_id;
  {
    auto model = state().lock_model();
    page_id = model->app_state.profiles[0].pages[0].id;
  }
  EXPECT_EQ(call("test_deck_action", {{"action", {{"type", "page_switch"}, {"pageId", page_id}}}})->dump(), "null");
  platform::journal_clear();
  EXPECT_EQ(call("test_deck_action", {{"action", {{"type", "open_url"}, {"url", "https://example.test/"}}}})->dump(),
            "null");
  EXPECT_EQ(platform::journal_entries("process.run").size(), 1u);
  EXPECT_FALSE(call("test_deck_action", {{"action", {{"type", "warp"}}}}));

  // The application chooser: cancelled, chosen (a bundle without an icon), failed.
  EXPECT_EQ(call("choose_application")->dump(), "null");
  platform::sim_set("applicationChoice", "/Applications/Notes.app/");
  EXPECT_EQ(call("choose_application")->dump(),
            R"({"path":"/Applications/Notes.app/","displayName":"Notes","iconAssetId":null})");
  platform::sim_set("applicationChoice", {{"error", "no panel"}});
  auto failed = call("choose_application");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("no panel"), std::string::npos) << failed.error();

  // The same picture with and without the data prefix is one icon.
  const std::string png =
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
  auto plain = call("store_custom_deck_icon", {{"base64Png", png}});
  ASSERT_TRUE(plain) << plain.error();
  auto prefixed = call("store_custom_deck_icon", {{"base64Png", "  data:image/png;base64," + png + "\n"}});
  ASSERT_TRUE(prefixed) << prefixed.error();
  EXPECT_EQ(*plain, *prefixed);
  EXPECT_TRUE(fs::exists(config_.path() / "deck-icons" / plain->get<std::string>()));
}

TEST_F(Shell, EndpointSecurityCodeAndPermissions) {
  start();
  auto endpoint = call("server_endpoint");
  ASSERT_TRUE(endpoint);
  const std::string p = std::to_string(port_);
  EXPECT_EQ((*endpoint)["baseUrl"], "http://127.0.0.1:" + p);
  EXPECT_EQ((*endpoint)["wsUrl"], "ws://127.0.0.1:" + p + "/ws");
  EXPECT_TRUE(std::regex_match((*endpoint)["authToken"].get<std::string>(), std::regex("[0-9a-f]{64}")));
  EXPECT_EQ((*endpoint)["lanAddresses"], json({"192.168.1.20"}));
  {
    std::lock_guard lock(lan_mutex_);
    lan_ = {"10.1.2.3", "192.168.7.7"};
  }
  auto moved = call("server_endpoint");
  EXPECT_EQ((*moved)["lanAddresses"], json({"10.1.2.3", "192.168.7.7"}));
  EXPECT_EQ((*moved)["authToken"], (*endpoint)["authToken"]);

  std::string fingerprint = *state().transport_identity.fingerprint;
  std::string code = fingerprint.substr(0, 12);
  for (char& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(call("pairing_security_code")->get<std::string>(), code);

  // Without a helper the input runs through the Accessibility trust.
  EXPECT_EQ(call("accessibility_status")->dump(),
            R"({"supported":true,"granted":true,"requiresInstallation":false,"inputBackend":"accessibility"})");
  platform::sim_set("permissions", {{"accessibility", false}});
  EXPECT_EQ(call("request_accessibility_access")->dump(),
            R"({"supported":true,"granted":false,"requiresInstallation":false,"inputBackend":"none"})");
  EXPECT_EQ(platform::journal_entries("accessibility.is_trusted").size(), 1u);
  platform::sim_set("programs", {{"/usr/bin/tccutil", {{"exit", 1}, {"stderr", "boom"}}}});
  EXPECT_EQ(call("repair_accessibility_access").error(), "macOS could not reset Orbalune Accessibility access: boom");

  // Launch at login: refused from a read-only volume, removal always allowed.
  EXPECT_EQ(call("autostart_status")->dump(), R"({"supported":true,"enabled":false,"requiresInstallation":false})");
  EXPECT_EQ(call("set_autostart_enabled", {{"enabled", true}})->dump(),
            R"({"supported":true,"enabled":true,"requiresInstallation":false})");
  platform::sim_set("readOnlyVolume", true);
  EXPECT_EQ(call("set_autostart_enabled", {{"enabled", true}}).error(),
            "move Orbalune to Applications before enabling startup");
  EXPECT_EQ(call("set_autostart_enabled", {{"enabled", false}})->dump(),
            R"({"supported":true,"enabled":false,"requiresInstallation":true})");
}

TEST_F(Shell, WindowEvents) {
  start();
  auto window_calls = [] {
    std::vector<std::string> calls;
    for (const auto& e : platform::journal_entries())
      if (e["api"].get<std::string>().starts_with("app.window_")) calls.push_back(e["api"]);
    return calls;
  };
  shell_->handle_run_event(desktop::RunEvent::reopen);
  EXPECT_EQ(window_calls(), (std::vector<std::string>{"app.window_unminimize", "app.window_show", "app.window_focus"}));
  // A failing step does not stop the next; a second launch brings the window forward the same way.
  for (const char* failing : {"app.window_unminimize", "app.window_show", "app.window_focus"}) {
    platform::journal_clear();
    platform::sim_fail(failing, "window gone", 1);
    shell_->handle_second_instance({"brisquell-desktop"}, "/");
    std::vector<std::string> expected = {"app.window_unminimize", "app.window_show", "app.window_focus"};
    std::erase(expected, failing);
    EXPECT_EQ(window_calls(), expected) << failing;
  }
  // Exit events stop input capture, and run twice without harm.
  ASSERT_TRUE(call("start_computer_capture"));
  shell_->handle_run_event(desktop::RunEvent::exit_requested);
  EXPECT_EQ(call("computer_capture_status")->at("enabled"), false);
  shell_->handle_run_event(desktop::RunEvent::exit);

  // restart_app is never answered; a restart that fails is.
  platform::journal_clear();
  bool answered = false;
  EXPECT_TRUE(shell_->invoke("restart_app", json::object(), [&](auto) { answered = true; }));
  EXPECT_FALSE(answered);
  EXPECT_EQ(platform::journal_entries("app.restart").size(), 1u);
  platform::sim_fail("app.restart", "not now", 1);
  EXPECT_EQ(call("restart_app").error(), "could not restart Orbalune: not now");

  // The shortcut recorder talks to the window through the app's events.
  std::mutex mutex;
  std::vector<std::pair<std::string, json>> events;
  app_->set_listener([&](std::string_view event, const json& payload) {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), payload);
  });
  ASSERT_TRUE(call("start_shortcut_recording"));
  platform::main_queue::flush();
  platform::main_queue::post([] {
    platform::keymonitor::deliver({platform::keymonitor::kFlagsChanged, platform::keymonitor::kShiftFlag, 56, {}});
    platform::keymonitor::deliver({platform::keymonitor::kKeyDown, 0, 53, std::string("\x1b")});
  });
  platform::main_queue::flush();
  ASSERT_TRUE(call("stop_shortcut_recording"));
  app_->set_listener({});
  std::lock_guard lock(mutex);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().first, "shortcut-recording-modifiers");
  EXPECT_EQ(events.front().second, json({"shift"}));
  EXPECT_EQ(platform::journal_entries("app.emit").size(), events.size());
}

// P taken: the start fails with the listener's error and leaves both flags clear; once P is
// free the next call starts the server and answers the report.
TEST_F(Shell, ConnectionServicesOnATakenThenFreedPort) {
  port_ = testing_child::free_port_block();
  auto blocker = std::make_unique<BoundSocket>(port_);
  ASSERT_TRUE(blocker->ok());
  start([](desktop::SetupOptions& o) { o.start_server = true; });
  // Set-up's own start may have failed already; either way the command reports the error.
  auto refused = call("start_companion_services");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Orbalune could not start its connection services: ")) << refused.error();
  EXPECT_NE(refused.error().find("in use"), std::string::npos) << refused.error();
  EXPECT_FALSE(shell_->managed().companion_runtime->ready());
  EXPECT_TRUE(fixtures::eventually([&] { return !shell_->managed().companion_runtime->started(); }));

  blocker.reset();
  auto status = call("start_companion_services");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["servicesStarted"], true);
  EXPECT_EQ((*status)["checks"][5]["state"], "ready");
  EXPECT_EQ(call("startup_preflight_status")->dump(), status->dump());
}

TEST_F(Shell, TwoOverlappingStartsShareOneServer) {
  start();
  std::vector<std::future<support::Result<ordered_json>>> answers;
  for (int i = 0; i < 2; ++i) {
    auto promise = std::make_shared<std::promise<support::Result<ordered_json>>>();
    answers.push_back(promise->get_future());
    ASSERT_TRUE(shell_->invoke("start_companion_services", json::object(),
                               [promise](support::Result<ordered_json> r) { promise->set_value(std::move(r)); }));
  }
  for (auto& a : answers) {
    ASSERT_EQ(a.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto r = a.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["servicesStarted"], true);
  }
  // One server holds P: a second bind fails.
  EXPECT_FALSE(BoundSocket(port_).ok());
}

// The test host's event stream carries what the window hears: a WebSocket client on /events
// (Debian's python3-websockets) receives the recorder's event as {"event","payload"}.
TEST_F(Shell, UiHostCarriesWindowEvents) {
  if (std::system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "the event client needs python3-websockets";
  start();
  const std::string token = shell_->managed().server_endpoint->auth_token;
  auto ui = ui_host::UiHost::start(*shell_, token, 0);
  ASSERT_TRUE(ui) << ui.error();
  app_->set_listener([host = ui->get()](std::string_view event, const json& payload) { host->emit(event, payload); });
  const std::string client =
      "import asyncio, websockets, sys\n"
      "async def main():\n"
      "    async with websockets.connect('ws://127.0.0.1:" + std::to_string((*ui)->port()) + "/events?token=" + token +
      "') as ws:\n"
      "        print('open', flush=True)\n"
      "        print(await asyncio.wait_for(ws.recv(), 20), flush=True)\n"
      "asyncio.run(main())\n";
  testing_child::ChildProcess reader({"/usr/bin/python3", "-c", client}, testing_child::minimal_env({}));
  ASSERT_TRUE(reader.wait_for_stdout([](const std::string& out) { return out.find("open\n") != std::string::npos; }))
      << reader.err();
  ASSERT_TRUE(call("start_shortcut_recording"));
  platform::main_queue::flush();
  platform::main_queue::post([] {
    platform::keymonitor::deliver({platform::keymonitor::kFlagsChanged, platform::keymonitor::kCommandFlag, 55, {}});
  });
  ASSERT_TRUE(reader.wait_for_stdout([](const std::string& out) { return out.find("}\n") != std::string::npos; }))
      << reader.out() << reader.err();
  EXPECT_NE(reader.out().find(R"({"event":"shortcut-recording-modifiers","payload":["primary"]})"), std::string::npos)
      << reader.out();
  EXPECT_EQ(reader.wait(), 0);
  ASSERT_TRUE(call("stop_shortcut_recording"));
  app_->set_listener({});
  (*ui)->stop();
}

}  // namespace

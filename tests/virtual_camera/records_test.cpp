// The camera's capture settings, resolution names and status record.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "virtual_camera/records.h"

namespace {

using nlohmann::json;
using virtual_camera::CameraCaptureSettings;

json mode(std::string position, int w, int h, json rates, json lens = nullptr) {
  json m{{"position", position}, {"width", w}, {"height", h}, {"frameRates", rates}};
  if (!lens.is_null()) m["lensId"] = lens;
  return m;
}

json settings() {
  return json{{"position", "back"},
              {"width", 1920},
              {"height", 1080},
              {"fps", 30},
              {"modes", json::array({mode("back", 1920, 1080, {30, 60}), mode("front", 1280, 720, {30})})}};
}

template <class F>
json changed(F f) {
  json s = settings();
  f(s);
  return s;
}

TEST(CaptureSettings, ValidationTable) {
  struct Case {
    const char* what;
    json value;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"a plain valid record", settings(), true},
      {"defaults when screenSaver and rotation are missing", settings(), true},
      {"the same values as an array in key order",
       json::array({"back", 1920, 1080, 30, false, 90, settings()["modes"]}), true},
      {"an array that ends before modes", json::array({"back", 1920, 1080, 30, false, 90}), false},
      {"not an object", json("back"), false},
      {"position up", changed([](json& s) { s["position"] = "up"; }), false},
      {"odd width", changed([](json& s) { s["width"] = 1921; }), false},
      {"width 4098", changed([](json& s) { s["width"] = 4098; }), false},
      {"fps 0", changed([](json& s) { s["fps"] = 0; }), false},
      {"fps 241", changed([](json& s) { s["fps"] = 241; }), false},
      {"fps as text", changed([](json& s) { s["fps"] = "30"; }), false},
      {"fps as a fraction", changed([](json& s) { s["fps"] = 29.97; }), false},
      {"rotation 45", changed([](json& s) { s["rotation"] = 45; }), false},
      {"rotation 270", changed([](json& s) { s["rotation"] = 270; }), true},
      {"width missing", changed([](json& s) { s.erase("width"); }), false},
      {"modes missing", changed([](json& s) { s.erase("modes"); }), false},
      {"no modes", changed([](json& s) { s["modes"] = json::array(); }), false},
      {"selected fps not offered", changed([](json& s) { s["fps"] = 24; }), false},
      {"stabilization off", changed([](json& s) { s["stabilizationPolicy"] = "off"; }), false},
      {"stabilization maximum", changed([](json& s) { s["stabilizationPolicy"] = "maximum"; }), true},
      {"empty lens id", changed([](json& s) { s["lensId"] = ""; }), false},
      {"a lens the modes do not have", changed([](json& s) { s["lensId"] = "wide"; }), false},
      {"a lens one mode has",
       changed([](json& s) {
         s["lensId"] = "wide";
         s["modes"].push_back(mode("back", 1920, 1080, {30}, "wide"));
       }),
       true},
      {"a mode with 33 frame rates", changed([](json& s) { s["modes"][1]["frameRates"] = json(std::vector<int>(33, 30)); }),
       false},
      {"a mode with rate 0", changed([](json& s) { s["modes"][1]["frameRates"] = {0}; }), false},
      {"a mode with rate 241", changed([](json& s) { s["modes"][1]["frameRates"] = {241}; }), false},
      {"a mode with an odd width", changed([](json& s) { s["modes"][1]["width"] = 1279; }), false},
      {"a lens label of 129 bytes", changed([](json& s) { s["modes"][1]["lensLabel"] = std::string(129, 'a'); }), false},
      {"a lens label of 128 bytes", changed([](json& s) { s["modes"][1]["lensLabel"] = std::string(128, 'a'); }), true},
      {"unknown keys", changed([](json& s) { s["zoom"] = 3; }), true},
  };
  for (const auto& c : cases) EXPECT_EQ(CameraCaptureSettings::validated(c.value).has_value(), c.valid) << c.what;

  auto read = CameraCaptureSettings::validated(settings());
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->screen_saver);
  EXPECT_EQ(read->rotation, 0u);
}

TEST(CaptureSettings, LensesMatchOnlyTheirOwnModes) {
  // Without a lens id the selection needs a mode without one.
  json only_wide = settings();
  only_wide["modes"] = json::array({mode("back", 1920, 1080, {30}, "wide")});
  EXPECT_FALSE(CameraCaptureSettings::validated(only_wide));

  json s = settings();
  s["modes"].push_back(mode("back", 3840, 2160, {30}, "wide"));
  auto read = CameraCaptureSettings::validated(s);
  ASSERT_TRUE(read);
  // A request without a lens takes any mode; one with a lens only that lens's modes.
  EXPECT_TRUE(read->supports_selection("back", 3840, 2160, 30, std::nullopt));
  EXPECT_TRUE(read->supports_selection("back", 3840, 2160, 30, "wide"));
  EXPECT_FALSE(read->supports_selection("back", 1920, 1080, 30, "wide"));
  EXPECT_FALSE(read->supports_selection("back", 3840, 2160, 60, std::nullopt));
  EXPECT_FALSE(read->supports_selection("front", 3840, 2160, 30, std::nullopt));
}

TEST(CaptureSettings, TextWithAKeyTwiceIsRefused) {
  EXPECT_TRUE(virtual_camera::read_capture_settings(settings().dump()));
  std::string twice = settings().dump();
  twice.insert(1, R"("fps":60,)");
  EXPECT_FALSE(virtual_camera::read_capture_settings(twice));
  EXPECT_FALSE(virtual_camera::read_capture_settings("{"));
}

TEST(CaptureSettings, WrittenInDeclaredOrderWithoutAbsentOptionals) {
  json s = settings();
  s["stabilizationPolicy"] = "responsive";
  auto read = CameraCaptureSettings::validated(s);
  ASSERT_TRUE(read);
  EXPECT_EQ(virtual_camera::to_ordered_json(*read).dump(),
            R"({"position":"back","width":1920,"height":1080,"fps":30,"screenSaver":false,"rotation":0,)"
            R"("modes":[{"position":"back","width":1920,"height":1080,"frameRates":[30,60]},)"
            R"({"position":"front","width":1280,"height":720,"frameRates":[30]}],"stabilizationPolicy":"responsive"})");
}

TEST(CameraDimensions, Names) {
  using Size = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  const std::vector<std::pair<std::string, Size>> cases = {
      {"4k", std::pair{3840u, 2160u}},   {"2160p", std::pair{3840u, 2160u}},   {"1080p", std::pair{1920u, 1080u}},
      {"720p", std::pair{1280u, 720u}},  {"480p", std::pair{640u, 480u}},      {"1920x1080", std::pair{1920u, 1080u}},
      {"+1920x1080", std::pair{1920u, 1080u}}, {"2x4096", std::pair{2u, 4096u}}, {"1920X1080", std::nullopt},
      {"4K", std::nullopt},              {"1921x1080", std::nullopt},          {"1x1", std::nullopt},
      {"4098x2160", std::nullopt},       {"1920x", std::nullopt},              {"x1080", std::nullopt},
      {"1920x1080x2", std::nullopt},     {"-2x2", std::nullopt},               {"+x2", std::nullopt},
      {"1080", std::nullopt},            {"99999999999x2", std::nullopt},      {" 2x2", std::nullopt},
  };
  for (const auto& [name, size] : cases) EXPECT_EQ(virtual_camera::camera_dimensions(name), size) << name;
}

TEST(CameraDiagnostics, AFreshRecordInOrder) {
  const virtual_camera::VirtualCameraDiagnostics fresh;
  const auto j = virtual_camera::to_ordered_json(fresh);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "isRunning", "sourceActive", "sourceSettings", "sourceRotation", "sourceDeviceId",
                      "connectedClients", "encodedPacketsReceived", "framesPublished", "decodeFailures",
                      "recoveryRequests", "queueResets", "lastDecodeMs", "lastQueueMs", "bytesPublished",
                      "lastResolution", "lastError", "zoomFactor", "torchEnabled", "torchLevel", "focusPoint",
                      "audioMuted", "systemCamera"}));
  EXPECT_EQ(j["systemCamera"].dump(),
            R"({"macosMajorVersion":0,"supported":false,"bundled":false,"available":false,)"
            R"("status":"readyToActivate","message":"Orbalune Camera is ready to be enabled."})");
  EXPECT_EQ(j["zoomFactor"].dump(), "1.0");
  EXPECT_EQ(j["torchLevel"].dump(), "1.0");
  EXPECT_TRUE(j["focusPoint"].is_null());
  EXPECT_TRUE(j["lastResolution"].is_null());
  EXPECT_TRUE(j["isRunning"].get<bool>());

  virtual_camera::VirtualCameraDiagnostics used;
  used.last_resolution = std::pair{1280u, 720u};
  used.last_error = "Native camera decode failed: 0xffffcd93";
  EXPECT_EQ(virtual_camera::to_ordered_json(used)["lastResolution"], nlohmann::ordered_json::array({1280, 720}));
}

}  // namespace

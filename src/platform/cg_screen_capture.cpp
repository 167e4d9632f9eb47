#include "platform/cg.h"
#include "platform/journal.h"
#include "platform/sim.h"

namespace platform::cg {
namespace {

bool access_flag(const char* key) {
  auto access = sim_get("screenCaptureAccess");
  if (!access.is_object()) return true;
  auto it = access.find(key);
  return it == access.end() || !it->is_boolean() || it->get<bool>();
}

}  // namespace

bool screen_capture_functions_available() { return access_flag("functions"); }

bool preflight_screen_capture_access() { return access_flag("granted"); }

bool request_screen_capture_access() {
  journal("cg.screen_capture_request");
  if (access_flag("granted")) return true;
  if (!access_flag("grantOnRequest")) return false;
  auto access = sim_get("screenCaptureAccess");
  if (!access.is_object()) access = nlohmann::json::object();
  access["granted"] = true;
  sim_set("screenCaptureAccess", std::move(access));
  return true;
}

}  // namespace platform::cg

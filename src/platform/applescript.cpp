#include "platform/applescript.h"

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/journal.h"
#include "platform/sim.h"

namespace platform::applescript {
namespace {

std::optional<nlohmann::json> application(std::string_view bundle_id) {
  auto apps = sim_get("runningApplications");
  if (!apps.is_array()) return std::nullopt;
  for (auto& app : apps) {
    if (!app.is_object()) continue;
    auto id = app.find("bundleId");
    if (id != app.end() && id->is_string() && id->get<std::string>() == bundle_id) return app;
  }
  return std::nullopt;
}

}  // namespace

bool is_running(std::string_view bundle_id) { return application(bundle_id).has_value(); }

std::optional<std::string> run(std::string_view bundle_id, std::string_view source) {
  journal("applescript.run", {{"bundleId", std::string(bundle_id)}, {"source", std::string(source)}});
  auto app = application(bundle_id);
  if (!app) return std::nullopt;
  if (auto d = app->find("delayMs"); d != app->end() && d->is_number_integer() && d->get<std::int64_t>() > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(d->get<std::int64_t>()));
  auto r = app->find("scriptResult");
  if (r == app->end() || !r->is_string()) return std::nullopt;
  return r->get<std::string>();
}

}  // namespace platform::applescript

#include "platform/sysext.h"

#include "platform/journal.h"
#include "platform/main_queue.h"
#include "platform/sim.h"

namespace platform::sysext {
namespace {

std::string text_of(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}
bool flag_of(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

void submit_activation(const std::string& identifier, std::shared_ptr<Delegate> delegate) {
  journal("sysext.activate", {{"identifier", identifier}});
  auto failure = sim_failure("sysext.activate");
  const auto scripted = sim_get("systemExtension");
  main_queue::post([delegate = std::move(delegate), failure, scripted] {
    if (failure) return delegate->failed(*failure);
    if (!scripted.is_object() || !scripted.contains("activation")) return;
    const auto& answer = scripted["activation"];
    if (answer == "needsApproval") return delegate->needs_user_approval();
    if (answer == "finished") return delegate->finished(false);
    if (answer == "finishedNeedsReboot") return delegate->finished(true);
    if (answer.is_object() && answer.contains("failed")) return delegate->failed(text_of(answer, "failed"));
  });
}

void submit_properties(const std::string& identifier, std::shared_ptr<Delegate> delegate) {
  journal("sysext.properties", {{"identifier", identifier}});
  auto failure = sim_failure("sysext.properties");
  const auto scripted = sim_get("systemExtension");
  main_queue::post([delegate = std::move(delegate), failure, scripted] {
    if (failure) return delegate->failed(*failure);
    if (!scripted.is_object() || !scripted.contains("properties") || !scripted["properties"].is_array()) return;
    std::vector<ExtensionProperties> found;
    for (const auto& p : scripted["properties"]) {
      if (!p.is_object()) continue;
      found.push_back({text_of(p, "bundleId"), flag_of(p, "enabled"), flag_of(p, "awaitingApproval"),
                       flag_of(p, "uninstalling"), text_of(p, "bundleVersion"), text_of(p, "shortVersion")});
    }
    delegate->found_properties(std::move(found));
  });
}

}  // namespace platform::sysext

// The pairing window and the wrong-PIN bookkeeping, as Model operations and through the
// PairingAdmin.
#include <algorithm>

#include "pairing/pairing.h"
#include "discovery/endpoints.h"
#include "server/config.h"
#include "support/clock.h"
#include "support/random.h"

namespace server {

std::string PairingNetwork::lan_address() const {
  if (lan_ip) {
    std::string ip = lan_ip();
    if (!ip.empty()) return ip;
  }
  return "127.0.0.1";
}

std::vector<InterfaceAddress> PairingNetwork::addresses() const {
  if (!endpoints) return {};
  return endpoints();
}

PairingNetwork PairingNetwork::system() {
  PairingNetwork n;
  n.lan_ip = [] { return server::lan_ip(); };
  n.endpoints = [] {
    std::vector<InterfaceAddress> out;
    // Only names and addresses are read here, so no fingerprint is needed.
    for (auto& e : available_connection_endpoints(std::string_view{}, PortPlan{}))
      out.push_back({std::move(e.interface), std::move(e.address)});
    return out;
  };
  return n;
}

DesktopFacts DesktopFacts::read() { return DesktopFacts{desktop_id(), hostname()}; }

PairingSession start_session(Model& model, const DesktopFacts& desktop, std::string_view lan_address,
                             std::uint16_t http_port) {
  PairingSession s;
  s.pin = std::to_string(support::random_between(100000, 999999));
  s.id = support::uuid_v4();
  s.desktop_id = desktop.id;
  s.desktop_name = desktop.name;
  s.pair_url = "http://" + std::string(lan_address) + ":" + std::to_string(http_port) + "/pair";
  s.expires_at = iso_from_now(kPairingWindowSeconds);
  model.pairing_session = s;
  return s;
}

bool authenticate(Model& model, std::string_view token) {
  auto it = model.devices_by_token.find(std::string(token));
  if (it == model.devices_by_token.end()) return false;
  it->second.last_seen_at = iso_from_now(0);
  return true;
}

void purge_pairing_failures(Model& model, std::chrono::steady_clock::time_point now) {
  std::erase_if(model.pairing_failures, [now](const auto& entry) {
    const PairingFailure& f = entry.second;
    if (f.locked_until) return *f.locked_until <= now;
    return now - f.window_start > kFailureWindow;
  });
}

void record_pairing_failure(Model& model, const std::string& client_ip) {
  const auto now = support::steady_now();
  purge_pairing_failures(model, now);
  auto [it, inserted] = model.pairing_failures.try_emplace(client_ip);
  PairingFailure& f = it->second;
  if (inserted) f.window_start = now;
  if (now - f.window_start > kFailureWindow) {
    f.failures = 0;
    f.window_start = now;
  }
  if (f.failures < 255) ++f.failures;
  if (f.failures >= kFailuresBeforeLockout) f.locked_until = now + kLockoutDuration;
}

PairingSession start_pairing(const CompanionState& state, const PairingNetwork& network, std::uint16_t http_port) {
  // The address lookup enumerates interfaces and the desktop's facts come from files: both
  // before taking the lock.
  const std::string lan = network.lan_address();
  const DesktopFacts desktop = DesktopFacts::read();
  auto model = state.lock_model();
  return start_session(*model, desktop, lan, http_port);
}

void cancel_pairing(const CompanionState& state) {
  auto model = state.lock_model();
  model->pairing_session.reset();
}

std::optional<PairingSession> pairing_status(const CompanionState& state) {
  auto model = state.lock_model();
  return model->active_session();
}

PairingSession start_pairing(const PairingAdmin& admin, const PairingNetwork& network, std::uint16_t http_port) {
  return start_pairing(admin.state, network, http_port);
}
void cancel_pairing(const PairingAdmin& admin) { cancel_pairing(admin.state); }
std::optional<PairingSession> pairing_status(const PairingAdmin& admin) { return pairing_status(admin.state); }

}  // namespace server

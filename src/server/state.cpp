#include "server/state.h"

#include "server/feature.h"
#include "server/push_envelopes.h"
#include "transport_security/fast_lane.h"

#include <cstdio>
#include <cstdlib>

#include "server/config.h"
#include "support/private_file.h"
#include "support/json.h"
#include "support/random.h"

namespace server {
namespace {

thread_local bool t_state_lock_held = false;

template <class T, class... Args>
std::shared_ptr<Locked<T>> make_locked(Args&&... args) {
  return std::make_shared<Locked<T>>(std::forward<Args>(args)...);
}

TextChannel::Sender new_text_channel(std::size_t capacity) {
  // The receiver made with the channel is dropped at once; sessions subscribe when they start.
  auto [tx, rx] = TextChannel::channel(capacity);
  return std::move(tx);
}

}  // namespace

bool state_lock_held() { return t_state_lock_held; }

SharedModel::SharedModel(std::string desktop_token) : model_(std::move(desktop_token)) {}

ModelGuard::ModelGuard(std::mutex& mutex, Model& model) : model_(&model) {
#ifdef ORBALUNE_DEBUG_LOCKS
  if (t_state_lock_held) {
    std::fputs("[brisquell] state lock taken twice on one thread (this would deadlock)\n", stderr);
    std::abort();
  }
#endif
  lock_ = std::unique_lock<std::mutex>(mutex);
  t_state_lock_held = true;
}

ModelGuard::~ModelGuard() { unlock(); }

void ModelGuard::unlock() {
  if (!lock_.owns_lock()) return;
  lock_.unlock();
  t_state_lock_held = false;
}

BinaryChannel::Receiver CompanionState::binary_messages(std::string_view token) const {
  auto routes = binary_routes->lock();
  auto it = routes->find(token);
  if (it == routes->end()) {
    auto [tx, first] = BinaryChannel::channel(kBinaryChannelCapacity);
    it = routes->emplace(std::string(token), std::move(tx)).first;
  }
  return it->second.subscribe();
}

void CompanionState::broadcast_binary_to(std::string_view token, std::vector<std::uint8_t> packet) const {
  BinaryChannel::Sender sender;
  {
    auto routes = binary_routes->lock();
    auto it = routes->find(token);
    if (it == routes->end()) return;
    sender = it->second;
  }
  // No live receiver is no error: the packet is simply freed.
  (void)sender.send_shared(std::make_shared<const std::vector<std::uint8_t>>(std::move(packet)));
}

void broadcast(const CompanionState& state, const nlohmann::json& value) {
  (void)state.broadcast_tx.send(support::dump_compact(value));
}

void broadcast_ordered(const CompanionState& state, const nlohmann::ordered_json& value) {
  (void)state.broadcast_tx.send(support::dump_compact(value));
}

CompanionState make_bare_state(std::string desktop_token) {
  CompanionState s;
  s.model = std::make_shared<SharedModel>(std::move(desktop_token));
  s.broadcast_tx = new_text_channel(kTextChannelCapacity);
  s.push_envelopes = std::make_shared<PushEnvelopeCache>();
  s.binary_routes = make_locked<std::map<std::string, BinaryChannel::Sender, std::less<>>>();
  s.revoked_tokens = new_text_channel(kRevokedTokenChannelCapacity);
  s.fast_lanes = std::make_shared<transport_security::FastLaneRegistry>();
  s.computer_connections = make_locked<std::shared_ptr<computer_control::ComputerConnections>>();
  return s;
}

support::Result<PairingAdmin> PairingAdmin::create(FeatureList features) {
  // The broadcast channels come first, without subscribers, then the desktop token (never
  // stored).
  TextChannel::Sender broadcast_tx = new_text_channel(kTextChannelCapacity);
  TextChannel::Sender revoked_tokens = new_text_channel(kRevokedTokenChannelCapacity);
  std::string desktop_token = support::new_token();
  // Writes the last run did not live to rename leave temporary copies of the stores (the
  // registry's hold device tokens); they go before anything is read or written.
  if (auto dir = config_dir()) {
    support::remove_stale_temporaries(*dir / kPairedDevicesFile);
    support::remove_stale_temporaries(*dir / kDesktopIdFile);
  }
  // Without a transport identity the desktop can neither serve TLS nor pair.
  auto identity = transport_security::TransportIdentity::load_or_create(config_dir());
  if (!identity) return support::fail("failed to initialize the Orbalune transport identity: " + identity.error());

  CompanionState s;
  s.model = std::make_shared<SharedModel>(desktop_token);
  s.broadcast_tx = std::move(broadcast_tx);
  s.push_envelopes = std::make_shared<PushEnvelopeCache>();
  s.binary_routes = make_locked<std::map<std::string, BinaryChannel::Sender, std::less<>>>();
  s.revoked_tokens = std::move(revoked_tokens);
  s.transport_identity = std::move(*identity);
  s.fast_lanes = std::make_shared<transport_security::FastLaneRegistry>();
  s.computer_connections = make_locked<std::shared_ptr<computer_control::ComputerConnections>>();
  auto attached = attach_features(s, std::move(features));
  if (!attached) return support::fail(attached.error());
  return PairingAdmin(std::move(s), std::move(desktop_token),
                      std::make_shared<AttachedFeatures>(std::move(*attached)));
}

void PairingAdmin::stop_features() const {
  if (attached_) attached_->stop();
}

}  // namespace server

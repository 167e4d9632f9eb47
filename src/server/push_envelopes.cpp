#include "server/push_envelopes.h"

namespace server {

std::shared_ptr<const PushEnvelope> PushEnvelopeCache::get(const TextChannel::Item& message, const Reader& read) {
  std::lock_guard l(mutex_);
  if (auto it = entries_.find(message.get()); it != entries_.end()) return it->second.second;
  auto envelope = std::make_shared<const PushEnvelope>(read(*message));
  entries_.try_emplace(message.get(), message, envelope);
  order_.push_back(message.get());
  while (order_.size() > kEntries) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
  return envelope;
}

}  // namespace server

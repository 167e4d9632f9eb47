// The envelopes the delivery filter read of the pushes most recently sent, by message: every
// session that wakes for one push asks about the same text, and only the first reads it.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "server/feature.h"
#include "server/state.h"

namespace server {

class PushEnvelopeCache {
 public:
  using Reader = std::function<PushEnvelope(const std::string&)>;

  // The envelope of `message`, read with `read` when it is not held. The first caller reads
  // while holding the cache, so the others wait for that one reading instead of repeating it.
  std::shared_ptr<const PushEnvelope> get(const TextChannel::Item& message, const Reader& read);

 private:
  // More than the text channel holds, so a message every session is still reading stays.
  static constexpr std::size_t kEntries = 2 * kTextChannelCapacity;
  std::mutex mutex_;
  // An entry keeps its message alive, so its address cannot be reused by another message while
  // the entry exists.
  std::unordered_map<const std::string*, std::pair<TextChannel::Item, std::shared_ptr<const PushEnvelope>>> entries_;
  std::deque<const std::string*> order_;
};

}  // namespace server

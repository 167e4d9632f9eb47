// One frame payload on its way through a cable link. It either holds bytes of its own (what a
// link's reader cut out of its stream, a text the session wrote) or shares a packet that other
// holders read too (a media packet of the token's binary channel): the session hands such a
// packet to the writer without copying it. Its bytes are read-only once it is made, so a shared
// packet can be read on any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace cable_transport {

class Payload {
 public:
  using value_type = std::uint8_t;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using const_iterator = const std::uint8_t*;
  using iterator = const_iterator;

  Payload() = default;
  // Takes the bytes over.
  Payload(std::vector<std::uint8_t> bytes) : own_(std::move(bytes)) {}  // NOLINT: implicit on purpose
  // Shares `packet` (null reads as empty).
  explicit Payload(std::shared_ptr<const std::vector<std::uint8_t>> packet) : shared_(std::move(packet)) {}
  Payload(std::initializer_list<std::uint8_t> bytes) : own_(bytes) {}
  explicit Payload(std::size_t count) : own_(count) {}
  Payload(std::size_t count, std::uint8_t value) : own_(count, value) {}
  template <std::input_iterator It>
  Payload(It first, It last) : own_(first, last) {}

  const std::uint8_t* data() const { return shared_ ? shared_->data() : own_.data(); }
  std::size_t size() const { return shared_ ? shared_->size() : own_.size(); }
  bool empty() const { return size() == 0; }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size(); }
  std::uint8_t operator[](std::size_t i) const { return data()[i]; }
  std::span<const std::uint8_t> bytes() const { return {data(), size()}; }

  friend bool operator==(const Payload& a, const Payload& b) { return std::ranges::equal(a.bytes(), b.bytes()); }

 private:
  std::vector<std::uint8_t> own_;
  std::shared_ptr<const std::vector<std::uint8_t>> shared_;
};

}  // namespace cable_transport

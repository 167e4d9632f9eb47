#include <nlohmann/json.hpp>

#include "support/clock.h"
#include "virtual_hid/virtual_hid.h"

namespace virtual_hid {
namespace {

nlohmann::json keyboard_line(std::uint8_t modifiers, std::span<const std::uint8_t> keys) {
  auto k = nlohmann::json::array();
  for (auto u : keys) k.push_back(u);
  return {{"keys", std::move(k)}, {"modifiers", modifiers}, {"type", "keyboard"}};
}

const nlohmann::json& released_line() {
  static const nlohmann::json line = {{"keys", nlohmann::json::array()}, {"modifiers", 0}, {"type", "keyboard"}};
  return line;
}

nlohmann::json consumer_line(std::uint16_t usage) { return {{"type", "consumer"}, {"usage", usage}}; }

}  // namespace

KeyboardClient::KeyboardClient(Starter starter)
    : starter_(starter ? std::move(starter) : Starter([]() -> std::unique_ptr<HelperLink> { return VirtualHidProcess::start("--keyboard"); })),
      next_retry_(support::steady_now()) {}

bool KeyboardClient::send(const nlohmann::json& command) {
  if (!process_) {
    if (support::steady_now() < next_retry_) return false;
    process_ = starter_();
    if (!process_) {
      next_retry_ = support::steady_now() + kStartRetry;
      return false;
    }
  }
  if (process_->send_json(command)) return true;
  process_.reset();
  next_retry_ = support::steady_now() + kWriteRetry;
  return false;
}

bool KeyboardClient::send_keyboard_report(std::uint8_t modifiers, std::span<const std::uint8_t> keys) {
  return send(keyboard_line(modifiers, keys));
}

bool KeyboardClient::tap_keyboard_report(std::uint8_t modifiers, std::span<const std::uint8_t> keys) {
  return send(keyboard_line(modifiers, keys)) && send(released_line());
}

bool KeyboardClient::tap_consumer_usage(std::uint16_t usage) {
  return send(consumer_line(usage)) && send(consumer_line(0));
}

std::size_t KeyboardClient::tap_keyboard_sequence(std::span<const std::pair<std::uint8_t, std::uint8_t>> taps) {
  std::size_t delivered = 0;
  for (const auto& [modifiers, usage] : taps) {
    std::uint8_t key[1] = {usage};
    if (!send(keyboard_line(modifiers, key)) || !send(released_line())) break;
    ++delivered;
  }
  return delivered;
}

bool KeyboardClient::ready_without_input() { return process_ && process_->running() == true; }

namespace keyboard_client {
Shared& client() {
  static Shared shared;
  return shared;
}
}  // namespace keyboard_client

bool send_keyboard_report(std::uint8_t modifiers, std::span<const std::uint8_t> keys) {
  auto& s = keyboard_client::client();
  std::lock_guard lock(s.mutex);
  return s.client.send_keyboard_report(modifiers, keys);
}

bool tap_keyboard_report(std::uint8_t modifiers, std::span<const std::uint8_t> keys) {
  auto& s = keyboard_client::client();
  std::lock_guard lock(s.mutex);
  return s.client.tap_keyboard_report(modifiers, keys);
}

bool tap_consumer_usage(std::uint16_t usage) {
  auto& s = keyboard_client::client();
  std::lock_guard lock(s.mutex);
  return s.client.tap_consumer_usage(usage);
}

std::size_t tap_keyboard_sequence(std::span<const std::pair<std::uint8_t, std::uint8_t>> taps) {
  auto& s = keyboard_client::client();
  std::lock_guard lock(s.mutex);
  return s.client.tap_keyboard_sequence(taps);
}

bool keyboard_ready_without_input() {
  auto& s = keyboard_client::client();
  std::lock_guard lock(s.mutex);
  return s.client.ready_without_input();
}

}  // namespace virtual_hid

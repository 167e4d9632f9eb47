#include <nlohmann/json.hpp>

#include "support/clock.h"
#include "support/json.h"
#include "virtual_hid/virtual_hid.h"

namespace virtual_hid {
namespace {

// The keyboard lines are written out directly (the same bytes a compact JSON dump gives, keys
// in ascending order): text typing writes two of them per character.
void append_number(std::string& out, unsigned value) {
  char digits[8];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) out += digits[--n];
}

std::string keyboard_line(std::uint8_t modifiers, std::span<const std::uint8_t> keys) {
  std::string line = R"({"keys":[)";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) line += ',';
    append_number(line, keys[i]);
  }
  line += R"(],"modifiers":)";
  append_number(line, modifiers);
  line += R"(,"type":"keyboard"})";
  return line;
}

constexpr std::string_view kReleasedLine = R"({"keys":[],"modifiers":0,"type":"keyboard"})";

std::string consumer_line(std::uint16_t usage) {
  std::string line = R"({"type":"consumer","usage":)";
  append_number(line, usage);
  line += '}';
  return line;
}

}  // namespace

KeyboardClient::KeyboardClient(Starter starter)
    : starter_(starter ? std::move(starter) : Starter([]() -> std::unique_ptr<HelperLink> { return VirtualHidProcess::start("--keyboard"); })),
      next_retry_(support::steady_now()) {}

bool KeyboardClient::send(const nlohmann::json& command) { return send_line(support::dump_compact(command)); }

bool KeyboardClient::send_line(std::string_view line) {
  if (!process_) {
    if (support::steady_now() < next_retry_) return false;
    process_ = starter_();
    if (!process_) {
      next_retry_ = support::steady_now() + kStartRetry;
      return false;
    }
  }
  if (process_->send_line(line)) return true;
  process_.reset();
  next_retry_ = support::steady_now() + kWriteRetry;
  return false;
}

bool KeyboardClient::send_keyboard_report(std::uint8_t modifiers, std::span<const std::uint8_t> keys) {
  return send_line(keyboard_line(modifiers, keys));
}

bool KeyboardClient::tap_keyboard_report(std::uint8_t modifiers, std::span<const std::uint8_t> keys) {
  return send_line(keyboard_line(modifiers, keys)) && send_line(kReleasedLine);
}

bool KeyboardClient::tap_consumer_usage(std::uint16_t usage) {
  return send_line(consumer_line(usage)) && send_line(consumer_line(0));
}

std::size_t KeyboardClient::tap_keyboard_sequence(std::span<const std::pair<std::uint8_t, std::uint8_t>> taps) {
  std::size_t delivered = 0;
  for (const auto& [modifiers, usage] : taps) {
    std::uint8_t key[1] = {usage};
    if (!send_line(keyboard_line(modifiers, key)) || !send_line(kReleasedLine)) break;
    ++delivered;
  }
  return delivered;
}

bool KeyboardClient::ready_without_input() { return process_ && process_->running() == true; }

bool SharedKeyboardClient::send_keyboard_report(std::uint8_t modifiers, std::span<const std::uint8_t> keys) {
  std::lock_guard lock(mutex_);
  return client_.send_keyboard_report(modifiers, keys);
}

bool SharedKeyboardClient::tap_keyboard_report(std::uint8_t modifiers, std::span<const std::uint8_t> keys) {
  std::lock_guard lock(mutex_);
  return client_.tap_keyboard_report(modifiers, keys);
}

bool SharedKeyboardClient::tap_consumer_usage(std::uint16_t usage) {
  std::lock_guard lock(mutex_);
  return client_.tap_consumer_usage(usage);
}

std::size_t SharedKeyboardClient::tap_keyboard_sequence(std::span<const std::pair<std::uint8_t, std::uint8_t>> taps) {
  std::lock_guard lock(mutex_);
  return client_.tap_keyboard_sequence(taps);
}

bool SharedKeyboardClient::ready_without_input() {
  std::lock_guard lock(mutex_);
  return client_.ready_without_input();
}

}  // namespace virtual_hid

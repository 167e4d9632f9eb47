#include "helper/keelhid.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <memory>
#include <vector>

#include "helper/recording_sink.h"
#include "helper/uhid_sink.h"
#include "platform/sim.h"
#include "platform/system_info.h"
#include "support/log.h"

namespace keelhid {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nobody reads; there is nothing better to do with the text
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void write_line(int fd, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  write_all(fd, line);
}

void announce_ready(const Streams& io) { write_all(io.out, "ready\n"); }

void command_failed(const Streams& io, std::string_view prefix, std::string_view description) {
  std::string line(prefix);
  line += support::escape(description);
  write_line(io.err, line);
}

template <class Device>
int run_virtual(HidDeviceSink& sink, const Streams& io, Mode mode) {
  auto device = Device::create(sink);
  if (!device) {
    write_line(io.err, creation_failure_line(Layer::VirtualDevice, mode));
    return 2;
  }
  (*device)->activate();
  announce_ready(io);
  serve_commands(io, failure_prefix(Layer::VirtualDevice, mode), **device);
  return 0;
}

template <class Device>
int run_legacy(HidDeviceSink& sink, const Streams& io, Mode mode) {
  auto device = Device::create(sink);
  if (!device) {
    write_line(io.err, creation_failure_line(Layer::UserSpaceDevice, mode));
    return 2;
  }
  announce_ready(io);
  serve_commands(io, failure_prefix(Layer::UserSpaceDevice, mode), **device);
  return 0;
}

}  // namespace

Mode mode_from_arguments(std::span<const std::string> arguments) {
  auto has = [&](std::string_view a) { return std::find(arguments.begin(), arguments.end(), a) != arguments.end(); };
  if (has("--gamepad")) return Mode::Gamepad;
  if (has("--keyboard")) return Mode::Keyboard;
  return Mode::Pointer;
}

Layer layer_for_system_version(const support::Result<std::string>& version) {
  if (!version) return Layer::UserSpaceDevice;
  const std::string& v = *version;
  int major = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), major);
  if (ec != std::errc{} || (end != v.data() + v.size() && *end != '.')) return Layer::UserSpaceDevice;
  return major >= 15 ? Layer::VirtualDevice : Layer::UserSpaceDevice;
}

std::string_view creation_failure_line(Layer layer, Mode mode) {
  if (layer == Layer::VirtualDevice) {
    switch (mode) {
      case Mode::Pointer: return "HIDVirtualDevice init returned nil. Missing approved virtual HID entitlement/profile.";
      case Mode::Keyboard:
        return "HIDVirtualDevice keyboard init returned nil. Missing approved virtual HID entitlement/profile.";
      case Mode::Gamepad:
        return "HIDVirtualDevice gamepad init returned nil. Missing approved virtual HID entitlement/profile.";
    }
  }
  switch (mode) {
    case Mode::Pointer: return "IOHIDUserDevice mouse init returned nil. Missing approved virtual HID entitlement/profile.";
    case Mode::Keyboard:
      return "IOHIDUserDevice keyboard init returned nil. Missing approved virtual HID entitlement/profile.";
    case Mode::Gamepad: return "IOHIDUserDevice init returned nil. Missing approved virtual HID entitlement/profile.";
  }
  return {};
}

std::string_view failure_prefix(Layer layer, Mode mode) {
  if (layer == Layer::VirtualDevice) {
    switch (mode) {
      case Mode::Pointer: return "command failed: ";
      case Mode::Keyboard: return "keyboard command failed: ";
      case Mode::Gamepad: return "gamepad command failed: ";
    }
  }
  switch (mode) {
    case Mode::Pointer: return "legacy mouse command failed: ";
    case Mode::Keyboard: return "legacy keyboard command failed: ";
    case Mode::Gamepad: return "legacy gamepad command failed: ";
  }
  return {};
}

bool LineReader::fill() {
  std::size_t old = buffer_.size();
  buffer_.resize(old + kReadChunk);
  for (;;) {
    ssize_t n = ::read(fd_, buffer_.data() + old, kReadChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      buffer_.resize(old);
      eof_ = true;
      return false;
    }
    buffer_.resize(old + static_cast<std::size_t>(n));
    return true;
  }
}

LineReader::Next LineReader::next(std::string& line) {
  bool skipping = false;
  std::size_t scanned = start_;
  for (;;) {
    std::size_t nl = buffer_.find('\n', scanned);
    if (nl != std::string::npos) {
      std::size_t end = nl;
      if (end > start_ && buffer_[end - 1] == '\r') --end;
      bool too_long = skipping || end - start_ > max_;
      if (!too_long) line.assign(buffer_, start_, end - start_);
      start_ = nl + 1;
      return too_long ? Next::TooLong : Next::Line;
    }
    if (buffer_.size() - start_ > max_ + 1) {
      // Over-long: drop what we have and skip to the line break.
      skipping = true;
      buffer_.clear();
      start_ = 0;
    }
    if (eof_) {
      if (skipping) return Next::TooLong;
      if (start_ < buffer_.size()) {
        bool too_long = buffer_.size() - start_ > max_;
        if (!too_long) line.assign(buffer_, start_, std::string::npos);
        buffer_.clear();
        start_ = 0;
        return too_long ? Next::TooLong : Next::Line;
      }
      return Next::End;
    }
    if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    scanned = buffer_.size();
    fill();
  }
}

void serve_commands(const Streams& io, std::string_view prefix, CommandTarget& target) {
  LineReader reader(io.in);
  std::string line;
  for (;;) {
    switch (reader.next(line)) {
      case LineReader::Next::End: return;
      case LineReader::Next::TooLong:
        command_failed(io, prefix, "command line longer than " + std::to_string(kMaxLineBytes) + " bytes");
        continue;
      case LineReader::Next::Line: break;
    }
    auto command = decode_command(line);
    if (!command) {
      command_failed(io, prefix, command.error());
      continue;
    }
    if (auto s = target.handle(*command); !s) command_failed(io, prefix, s.error());
  }
}

int run_legacy_mouse(HidDeviceSink& sink, const Streams& io) {
  return run_legacy<LegacyVirtualMouse>(sink, io, Mode::Pointer);
}
int run_legacy_keyboard(HidDeviceSink& sink, const Streams& io) {
  return run_legacy<LegacyVirtualKeyboard>(sink, io, Mode::Keyboard);
}
int run_legacy_gamepad(HidDeviceSink& sink, const Streams& io) {
  return run_legacy<LegacyVirtualGamepad>(sink, io, Mode::Gamepad);
}

int run(std::span<const std::string> arguments, Layer layer, HidDeviceSink& sink, const Streams& io) {
  Mode mode = mode_from_arguments(arguments);
  if (layer == Layer::UserSpaceDevice) {
    switch (mode) {
      case Mode::Gamepad: return run_legacy_gamepad(sink, io);
      case Mode::Keyboard: return run_legacy_keyboard(sink, io);
      case Mode::Pointer: return run_legacy_mouse(sink, io);
    }
  }
  switch (mode) {
    case Mode::Gamepad: return run_virtual<VirtualGamepad>(sink, io, mode);
    case Mode::Keyboard: return run_virtual<VirtualKeyboard>(sink, io, mode);
    case Mode::Pointer: break;
  }
  return run_virtual<VirtualMouse>(sink, io, mode);
}

int process_main(int argc, char** argv) {
  // A parent that has gone away must not kill the helper in the middle of a write.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> arguments(argv, argv + argc);
  Layer layer = layer_for_system_version(platform::os_version());

  std::string uhid_path = kDefaultUhidPath;
  if (auto seeded = platform::sim_get("uhidPath"); seeded.is_string()) uhid_path = seeded.get<std::string>();
  std::unique_ptr<HidDeviceSink> sink;
  if (uhid_available(uhid_path))
    sink = std::make_unique<UhidSink>(uhid_path);
  else
    sink = std::make_unique<RecordingSink>();
  return run(arguments, layer, *sink, Streams{});
}

}  // namespace keelhid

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

constexpr std::size_t readChunk = 64 * 1024;

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nobody reads; there is nothing better to do with the text
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void writeLine(int fd, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  writeAll(fd, line);
}

void announceReady(const Streams& io) { writeAll(io.out, "ready\n"); }

void commandFailed(const Streams& io, std::string_view prefix, std::string_view description) {
  std::string line(prefix);
  line += support::escape(description);
  writeLine(io.err, line);
}

template <class Device>
int runVirtual(HidDeviceSink& sink, const Streams& io, Mode mode) {
  auto device = Device::create(sink);
  if (!device) {
    writeLine(io.err, creationFailureLine(Layer::VirtualDevice, mode));
    return 2;
  }
  (*device)->activate();
  announceReady(io);
  serveCommands(io, failurePrefix(Layer::VirtualDevice, mode), **device);
  return 0;
}

template <class Device>
int runLegacy(HidDeviceSink& sink, const Streams& io, Mode mode) {
  auto device = Device::create(sink);
  if (!device) {
    writeLine(io.err, creationFailureLine(Layer::UserSpaceDevice, mode));
    return 2;
  }
  announceReady(io);
  serveCommands(io, failurePrefix(Layer::UserSpaceDevice, mode), **device);
  return 0;
}

}  // namespace

Mode modeFromArguments(std::span<const std::string> arguments) {
  auto has = [&](std::string_view a) { return std::find(arguments.begin(), arguments.end(), a) != arguments.end(); };
  if (has("--gamepad")) return Mode::Gamepad;
  if (has("--keyboard")) return Mode::Keyboard;
  return Mode::Pointer;
}

Layer layerForSystemVersion(const support::Result<std::string>& version) {
  if (!version) return Layer::UserSpaceDevice;
  const std::string& v = *version;
  int major = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), major);
  if (ec != std::errc{} || (end != v.data() + v.size() && *end != '.')) return Layer::UserSpaceDevice;
  return major >= 15 ? Layer::VirtualDevice : Layer::UserSpaceDevice;
}

std::string_view creationFailureLine(Layer layer, Mode mode) {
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

std::string_view failurePrefix(Layer layer, Mode mode) {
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
  buffer_.resize(old + readChunk);
  for (;;) {
    ssize_t n = ::read(fd_, buffer_.data() + old, readChunk);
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
      bool tooLong = skipping || end - start_ > max_;
      if (!tooLong) line.assign(buffer_, start_, end - start_);
      start_ = nl + 1;
      return tooLong ? Next::TooLong : Next::Line;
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
        bool tooLong = buffer_.size() - start_ > max_;
        if (!tooLong) line.assign(buffer_, start_, std::string::npos);
        buffer_.clear();
        start_ = 0;
        return tooLong ? Next::TooLong : Next::Line;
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

void serveCommands(const Streams& io, std::string_view prefix, CommandTarget& target) {
  LineReader reader(io.in);
  std::string line;
  for (;;) {
    switch (reader.next(line)) {
      case LineReader::Next::End: return;
      case LineReader::Next::TooLong:
        commandFailed(io, prefix, "command line longer than " + std::to_string(maxLineBytes) + " bytes");
        continue;
      case LineReader::Next::Line: break;
    }
    auto command = decodeCommand(line);
    if (!command) {
      commandFailed(io, prefix, command.error());
      continue;
    }
    if (auto s = target.handle(*command); !s) commandFailed(io, prefix, s.error());
  }
}

int runLegacyMouse(HidDeviceSink& sink, const Streams& io) {
  return runLegacy<LegacyVirtualMouse>(sink, io, Mode::Pointer);
}
int runLegacyKeyboard(HidDeviceSink& sink, const Streams& io) {
  return runLegacy<LegacyVirtualKeyboard>(sink, io, Mode::Keyboard);
}
int runLegacyGamepad(HidDeviceSink& sink, const Streams& io) {
  return runLegacy<LegacyVirtualGamepad>(sink, io, Mode::Gamepad);
}

int run(std::span<const std::string> arguments, Layer layer, HidDeviceSink& sink, const Streams& io) {
  Mode mode = modeFromArguments(arguments);
  if (layer == Layer::UserSpaceDevice) {
    switch (mode) {
      case Mode::Gamepad: return runLegacyGamepad(sink, io);
      case Mode::Keyboard: return runLegacyKeyboard(sink, io);
      case Mode::Pointer: return runLegacyMouse(sink, io);
    }
  }
  switch (mode) {
    case Mode::Gamepad: return runVirtual<VirtualGamepad>(sink, io, mode);
    case Mode::Keyboard: return runVirtual<VirtualKeyboard>(sink, io, mode);
    case Mode::Pointer: break;
  }
  return runVirtual<VirtualMouse>(sink, io, mode);
}

int processMain(int argc, char** argv) {
  // A parent that has gone away must not kill the helper in the middle of a write.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> arguments(argv, argv + argc);
  Layer layer = layerForSystemVersion(platform::os_version());

  std::string uhidPath = defaultUhidPath;
  if (auto seeded = platform::sim_get("uhidPath"); seeded.is_string()) uhidPath = seeded.get<std::string>();
  std::unique_ptr<HidDeviceSink> sink;
  if (uhidAvailable(uhidPath))
    sink = std::make_unique<UhidSink>(uhidPath);
  else
    sink = std::make_unique<RecordingSink>();
  return run(arguments, layer, *sink, Streams{});
}

}  // namespace keelhid

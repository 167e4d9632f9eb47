#include "cable_transport/android_accessory.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "cable_transport/cable_frame.h"
#include "support/clock.h"
#include "support/log.h"
#include "support/thread.h"

namespace cable_transport {

namespace {

constexpr std::string_view kTag = "[orbalune-usb] ";
constexpr std::string_view kWriterThreadName = "Orbalune-Android-USB-Writer";

std::string hex_byte(std::uint8_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", static_cast<unsigned>(v));
  return buf;
}

bool is_bulk(const usb::Endpoint& e) { return (e.attributes & 0x03) == 2; }
bool is_in(const usb::Endpoint& e) { return (e.address & 0x80) != 0; }

bool moved_something(const usb::Transfer& t) {
  return t.transferred > 0 && (t.status == usb::kErrorTimeout || t.status == usb::kErrorInterrupted);
}

// Moves every payload already waiting on the channel into the queue, without waiting.
void take_waiting(OutgoingQueue& queue, const OutgoingSource& source) {
  while (auto p = source.try_receive()) enqueue_realtime_outgoing(queue, std::move(*p));
}

}  // namespace

support::Result<AccessoryInterface> find_accessory_interface(usb::Device& device, const usb::DeviceDescriptor& descriptor) {
  for (std::uint8_t index = 0; index < descriptor.num_configurations; ++index) {
    auto config = device.config_descriptor(index);
    if (!config) return support::fail(usb::error_text(config.error()));
    for (const auto& iface : config->interfaces) {
      for (const auto& alt : iface.alt_settings) {
        if (alt.interface_class != 0xFF || alt.interface_subclass != 0xFF || alt.interface_protocol != 0x00) continue;
        std::optional<std::uint8_t> in, out;
        for (const auto& e : alt.endpoints) {
          if (!is_bulk(e)) continue;
          if (is_in(e) && !in) in = e.address;
          if (!is_in(e) && !out) out = e.address;
        }
        if (in && out) return AccessoryInterface{alt.interface_number, *in, *out};
      }
    }
  }
  return support::fail(std::string(kAoaInterfaceUnavailable));
}

support::Status read_android_input(usb::DeviceHandle& handle, std::uint8_t in_endpoint, const IncomingSink& sink,
                                   const std::atomic<bool>& writer_done) {
  std::vector<std::uint8_t> buffer(kAndroidReadBuffer);
  FrameReader reader(kInvalidAndroidFrameLength);
  while (!writer_done.load()) {
    const usb::Transfer t = handle.bulk_transfer(in_endpoint, buffer, kAndroidReadTimeoutMs);
    if (t.status != usb::kSuccess && !moved_something(t)) {
      if (t.status == usb::kErrorTimeout) continue;  // 20 ms without data
      return support::fail("reading Android USB input endpoint " + hex_byte(in_endpoint) +
                           " failed: " + usb::error_text(t.status));
    }
    if (t.transferred == 0) continue;
    std::span<const std::uint8_t> input(buffer.data(), std::min(t.transferred, buffer.size()));
    for (;;) {
      auto frame = reader.next(input);
      if (!frame) return support::fail(frame.error());
      if (!*frame) break;
      if (!sink(std::move(**frame))) {
        // A session that ended because the writer had gone is the writer's story, not ours.
        if (writer_done.load()) return support::ok();
        return support::fail(std::string(kAndroidSessionStopped));
      }
    }
  }
  return support::ok();
}

support::Status write_android_frame(usb::DeviceHandle& handle, std::uint8_t out_endpoint, std::span<const std::uint8_t> payload) {
  auto frame = encode_frame(payload);
  if (!frame) return support::fail(frame.error());
  const auto start = support::steady_now();
  const auto budget = frame_write_budget(payload.size());
  std::size_t offset = 0;
  while (offset < frame->size()) {
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(budget - (support::steady_now() - start));
    if (remaining < std::chrono::milliseconds(1)) return support::fail(usb::error_text(usb::kErrorTimeout));
    const std::size_t chunk = std::min(kAndroidWriteChunk, frame->size() - offset);
    const usb::Transfer t = handle.bulk_transfer(out_endpoint, std::span(frame->data() + offset, chunk),
                                                 static_cast<unsigned>(remaining.count()));
    if (t.status == usb::kSuccess || moved_something(t)) {
      if (t.transferred == 0) return support::fail(usb::error_text(usb::kErrorIo));
      offset += std::min(t.transferred, chunk);
      continue;
    }
    return support::fail(usb::error_text(t.status));
  }
  return support::ok();
}

support::Status run_android_writer(std::shared_ptr<ClaimedAccessory> device, std::uint8_t out_endpoint, OutgoingSource source) {
  OutgoingQueue queue;
  for (;;) {
    if (queue.empty()) {
      auto next = source.receive();
      if (!next) return support::ok();
      enqueue_realtime_outgoing(queue, std::move(*next));
      take_waiting(queue, source);
    }
    Payload payload = std::move(queue.front());
    queue.pop_front();
    if (!frame_length_valid(payload.size())) {
      // Written, it would make the phone give up the link; it cannot be delivered either way.
      support::log_line(kTag, "dropping a " + std::to_string(payload.size()) +
                                  "-byte Android cable payload: outside the cable frame limits");
      take_waiting(queue, source);
      continue;
    }
    if (auto s = write_android_frame(device->handle(), out_endpoint, payload); !s) {
      return support::fail("writing " + std::to_string(payload.size()) + "-byte Android USB frame to endpoint " +
                           hex_byte(out_endpoint) + " failed: " + s.error());
    }
    take_waiting(queue, source);
  }
}

support::Status run_android_accessory(usb::Device& device, const AndroidSessionStarter& start_session) {
  auto opened = device.open();
  if (!opened) return support::fail(usb::error_text(opened.error()));
  auto descriptor = device.device_descriptor();
  if (!descriptor) return support::fail(usb::error_text(descriptor.error()));
  auto iface = find_accessory_interface(device, *descriptor);
  if (!iface) return support::fail(iface.error());

  std::unique_ptr<usb::DeviceHandle> handle = std::move(*opened);
  if (handle->kernel_driver_active(iface->interface_number) == 1) (void)handle->detach_kernel_driver(iface->interface_number);
  if (int rc = handle->claim_interface(iface->interface_number); rc != usb::kSuccess) {
    return support::fail("claiming AOA interface " + std::to_string(iface->interface_number) +
                         " failed: " + usb::error_text(rc));
  }
  auto claimed = std::make_shared<ClaimedAccessory>(std::move(handle), iface->interface_number);
  support::log_line(kTag, "Android cable transport opened: interface=" + std::to_string(iface->interface_number) +
                              " in=" + hex_byte(iface->in_endpoint) + " out=" + hex_byte(iface->out_endpoint));
  std::this_thread::sleep_for(kAndroidClaimPause);

  AndroidSessionChannels channels = start_session();

  std::atomic<bool> writer_done{false};
  bool writer_panicked = false;
  support::Status writer_result = support::ok();
  std::thread writer;
  try {
    writer = std::thread([&, claimed, out = iface->out_endpoint]() mutable {
      support::set_current_thread_name(kWriterThreadName);
      try {
        writer_result = run_android_writer(std::move(claimed), out, channels.outgoing);
      } catch (...) {
        writer_panicked = true;
      }
      writer_done.store(true);
      // Nobody writes any more: a session waiting for room must not wait for ever (it would
      // hold the reader, blocked on a full incoming channel, with it).
      if (channels.outgoing.close) channels.outgoing.close();
    });
  } catch (const std::system_error& e) {
    channels.close_incoming();
    return support::fail(e.what());
  }

  support::Status read_result = read_android_input(claimed->handle(), iface->in_endpoint, channels.send_incoming, writer_done);
  channels.close_incoming();  // the session ends and closes the outgoing channel; the writer drains
  writer.join();

  if (writer_panicked) return support::fail(std::string(kAndroidWriterPanicked));
  // A session that stopped while the writer was failing (it may have ended on its own before
  // the failure was recorded) is reported by the writer's error, which says what went wrong.
  if (!read_result && read_result.error() == kAndroidSessionStopped && !writer_result) return writer_result;
  if (!read_result) return read_result;
  return writer_result;
}

void run_accessory_session(std::unique_ptr<usb::Device> device, std::string key, std::shared_ptr<AccessoryDevices> devices,
                           const AndroidSessionStarter& start_session,
                           const std::function<void(const std::string&)>& record_error) {
  auto outcome = run_android_accessory(*device, start_session);
  if (!outcome) {
    if (record_error) record_error(outcome.error());
    support::log_line(kTag, "Android " + key + ": " + outcome.error());
  }
  devices->erase(key);
  device.reset();
}

AndroidSessionStarter AccessoryLinks::track(std::shared_ptr<AccessoryLinks> links, AndroidSessionStarter inner) {
  return [links = std::move(links), inner = std::move(inner)] {
    AndroidSessionChannels channels = inner();
    // The link holds the closer through its channels; once the link is gone, so is the entry.
    auto closer = std::make_shared<std::function<void()>>(std::move(channels.close_incoming));
    {
      std::lock_guard lock(links->mutex_);
      std::erase_if(links->closers_, [](const auto& w) { return w.expired(); });
      links->closers_.push_back(closer);
    }
    channels.close_incoming = [closer] { (*closer)(); };
    return channels;
  };
}

void AccessoryLinks::end_all() {
  std::vector<std::shared_ptr<std::function<void()>>> live;
  {
    std::lock_guard lock(mutex_);
    for (const auto& w : closers_) {
      if (auto c = w.lock()) live.push_back(std::move(c));
    }
  }
  for (const auto& close : live) (*close)();
}

bool end_accessory_links(AccessoryLinks& links, const AccessoryDevices& devices, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    links.end_all();
    if (devices.empty()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool AccessoryThreads::launch(std::function<void()> body) {
  std::vector<Entry> finished;
  std::lock_guard lock(mutex_);
  // Threads that have ended are joined here, so the set holds only those still running.
  auto ended = std::partition(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.done->load(); });
  std::move(ended, entries_.end(), std::back_inserter(finished));
  entries_.erase(ended, entries_.end());
  for (auto& e : finished) e.thread.join();
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    entries_.push_back({std::thread([body = std::move(body), done] {
                          body();
                          done->store(true);
                        }),
                        done});
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void AccessoryThreads::join_all() {
  std::vector<Entry> all;
  {
    std::lock_guard lock(mutex_);
    all.swap(entries_);
  }
  for (auto& e : all) e.thread.join();
}

std::size_t AccessoryThreads::count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

AccessoryLauncher accessory_thread_launcher(std::shared_ptr<AccessoryThreads> threads, AndroidSessionStarter start_session,
                                            std::function<void(const std::string&)> record_error) {
  return [threads = std::move(threads), start_session = std::move(start_session), record_error = std::move(record_error)](
             std::unique_ptr<usb::Device> device, std::string key, std::shared_ptr<AccessoryDevices> devices) {
    // Owned by the thread once it runs; released here when it cannot be started.
    auto owned = std::make_shared<std::unique_ptr<usb::Device>>(std::move(device));
    return threads->launch([owned, key = std::move(key), devices = std::move(devices), start_session, record_error]() mutable {
      run_accessory_session(std::move(*owned), std::move(key), std::move(devices), start_session, record_error);
    });
  };
}

}  // namespace cable_transport

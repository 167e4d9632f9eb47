// The Android accessory link: an Android device in accessory mode offers one vendor interface
// (class, sub-class and protocol 0xFF, 0xFF, 0x00) with a bulk IN and a bulk OUT endpoint. The
// link claims it, cuts the IN stream into cable frames for a cable session, and writes the
// session's payloads to the OUT endpoint as frames.
//
// Three actors per attachment: the session thread (which reads), the writer thread
// "Orbalune-Android-USB-Writer", and the cable session task on the server's runtime. They meet
// only through the two bounded channels and the shared device handle.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "cable_transport/android_watcher.h"
#include "cable_transport/usb_device.h"
#include "cable_transport/usb_outgoing_queue.h"
#include "support/result.h"

namespace cable_transport {

inline constexpr std::size_t kAndroidReadBuffer = 65'536;
inline constexpr unsigned kAndroidReadTimeoutMs = 20;
inline constexpr std::size_t kAndroidWriteChunk = 16'384;
inline constexpr std::chrono::milliseconds kAndroidClaimPause{500};

inline constexpr std::string_view kAoaInterfaceUnavailable = "AOA interface unavailable";
inline constexpr std::string_view kAndroidSessionStopped = "Android cable session stopped";
inline constexpr std::string_view kAndroidWriterPanicked = "Android USB writer panicked";

// The accessory interface of a device: the first alternate setting 0xFF/0xFF/0x00 (over the
// configurations by index, their interfaces and settings in order) with a bulk IN and a bulk
// OUT endpoint; of it, the interface number and the first bulk IN and OUT addresses.
struct AccessoryInterface {
  int interface_number = 0;
  std::uint8_t in_endpoint = 0;
  std::uint8_t out_endpoint = 0;
  bool operator==(const AccessoryInterface&) const = default;
};

// The interface, "AOA interface unavailable" when no configuration offers one, or libusb's text
// when a configuration descriptor cannot be read.
support::Result<AccessoryInterface> find_accessory_interface(usb::Device& device, const usb::DeviceDescriptor& descriptor);

// The open device with its claimed interface, shared by the reader and the writer. When the
// last holder lets go, the interface is released and the device closed.
class ClaimedAccessory {
 public:
  ClaimedAccessory(std::unique_ptr<usb::DeviceHandle> handle, int interface_number)
      : handle_(std::move(handle)), interface_number_(interface_number) {}
  ~ClaimedAccessory() { handle_->release_interface(interface_number_); }
  ClaimedAccessory(const ClaimedAccessory&) = delete;
  ClaimedAccessory& operator=(const ClaimedAccessory&) = delete;
  usb::DeviceHandle& handle() const { return *handle_; }

 private:
  std::unique_ptr<usb::DeviceHandle> handle_;
  int interface_number_;
};

// Where the reader hands payloads: waits while the incoming channel is full; false when the
// channel is closed (the session has ended).
using IncomingSink = std::function<bool(Payload payload)>;

// The writer's view of the outgoing channel.
struct OutgoingSource {
  std::function<std::optional<Payload>()> receive;      // waits; nullopt once closed and drained
  std::function<std::optional<Payload>()> try_receive;  // never waits; nullopt when nothing is waiting
  // Closes the channel from the receiving side once the writer has ended, so a session
  // waiting for room learns that nobody writes any more. May be empty.
  std::function<void()> close;
};

// The read loop: bulk reads of up to 64 KiB with a 20 ms time-out from `in_endpoint`, cut into
// frames, each payload handed to `sink`; repeated until `writer_done` is set. Ends with
// "reading Android USB input endpoint 0x.. failed: ...", "invalid Android USB frame length" or
// "Android cable session stopped"; success when the writer finished first (also when the sink
// refused a payload because the writer's end ended the session).
support::Status read_android_input(usb::DeviceHandle& handle, std::uint8_t in_endpoint, const IncomingSink& sink,
                                   const std::atomic<bool>& writer_done);

// Writes one frame (length prefix and payload) in bulk transfers of at most 16 KiB within its
// time budget (2000 ms plus 1 ms per 2,097 bytes). The error is libusb's text: the time-out's
// when the budget runs out, the input/output error's for a transfer that moved nothing.
support::Status write_android_frame(usb::DeviceHandle& handle, std::uint8_t out_endpoint, std::span<const std::uint8_t> payload);

// The writer loop: moves payloads from the channel into its queue (queue rules of
// enqueue_realtime_outgoing), writes the front one, repeats; success when the channel is closed
// and the queue empty; on the first failure "writing {n}-byte Android USB frame to endpoint
// 0x.. failed: ..." and whatever is still queued is dropped.
support::Status run_android_writer(std::shared_ptr<ClaimedAccessory> device, std::uint8_t out_endpoint, OutgoingSource source);

// What an accessory session needs from the program: a cable session started on the server's
// runtime over a fresh pair of channels (incoming capacity 128, outgoing capacity 128). The
// link keeps the incoming sender and the outgoing receiver; closing the incoming channel makes
// the session end, and the session's end closes the outgoing channel.
struct AndroidSessionChannels {
  IncomingSink send_incoming;
  std::function<void()> close_incoming;
  OutgoingSource outgoing;
};
using AndroidSessionStarter = std::function<AndroidSessionChannels()>;

// One attachment in accessory mode, from opening the device to the joined writer: open, find
// and claim the interface (detaching a kernel driver), log the "opened" line, pause 500 ms,
// start the session and the writer thread, read until the link ends. The outcome, first match
// wins: the writer thread stopped abnormally, the reader's error, the writer's error, success.
support::Status run_android_accessory(usb::Device& device, const AndroidSessionStarter& start_session);

// The body of an accessory session thread: runs the link; on failure logs
// "[orbalune-usb] Android {key}: {error}" and hands the error to `record_error`
// (androidLastError); then frees the key in `devices` and releases the device.
void run_accessory_session(std::unique_ptr<usb::Device> device, std::string key, std::shared_ptr<AccessoryDevices> devices,
                           const AndroidSessionStarter& start_session,
                           const std::function<void(const std::string&)>& record_error);

// The accessory links started through a tracked starter, so that all of them can be ended at
// once when the transport stops (each link otherwise runs until its phone goes).
class AccessoryLinks {
 public:
  // A starter that starts sessions with `inner` and remembers each link until it ends.
  static AndroidSessionStarter track(std::shared_ptr<AccessoryLinks> links, AndroidSessionStarter inner);
  // Closes the incoming channel of every live link: its session ends, which ends the writer and
  // then the reader, and the session thread finishes.
  void end_all();

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<std::function<void()>>> closers_;
};

// Ends every link of `links` and waits until `devices` holds no key (their session threads
// have finished), at most `limit`. Links that start meanwhile are ended too. False when some
// were still running at the limit.
bool end_accessory_links(AccessoryLinks& links, const AccessoryDevices& devices, std::chrono::milliseconds limit);

// The threads of the accessory sessions of one watcher: each is joined once it has finished
// (when a later one starts) and every one at join_all() and when the set goes.
class AccessoryThreads {
 public:
  AccessoryThreads() = default;
  AccessoryThreads(const AccessoryThreads&) = delete;
  AccessoryThreads& operator=(const AccessoryThreads&) = delete;
  ~AccessoryThreads() { join_all(); }

  // Runs `body` on a thread of its own; false when no thread could be started.
  bool launch(std::function<void()> body);
  // Waits for every thread started so far.
  void join_all();
  // Threads started and not yet joined.
  std::size_t count() const;

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// An AccessoryLauncher that runs run_accessory_session on a thread of `threads`; false when the
// thread cannot be started.
AccessoryLauncher accessory_thread_launcher(std::shared_ptr<AccessoryThreads> threads, AndroidSessionStarter start_session,
                                            std::function<void(const std::string&)> record_error);

}  // namespace cable_transport

#include "cable_transport/ios_link.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <optional>
#include <utility>
#include <vector>

#include "cable_transport/cable_diagnostics.h"
#include "cable_transport/cable_frame.h"
#include "cable_transport/payload_channel.h"
#include "cable_transport/usb_outgoing_queue.h"
#include "support/log.h"

namespace cable_transport {

namespace asio = boost::asio;
using Socket = usbmux::Socket;

namespace {

constexpr std::string_view kTag = "[orbalune-usb] ";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 65'536;

// `op`'s result, or nullopt when `limit` passed first (`op` is then cancelled).
template <class T>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> op, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

using ServiceConnection = support::Result<std::unique_ptr<Socket>>;

asio::awaitable<ServiceConnection> open_service() {
  auto socket = co_await usbmux::connect_service(co_await asio::this_coro::executor);
  if (!socket) co_return support::fail(socket.error());
  co_return std::make_unique<Socket>(std::move(*socket));
}

asio::awaitable<ServiceConnection> open_device_stream(std::uint32_t device_id, std::string prog_name) {
  auto socket = co_await open_service();
  if (!socket) co_return std::move(socket);
  if (auto s = co_await usbmux::connect_device(**socket, device_id, kIosCablePort, prog_name); !s)
    co_return support::fail(s.error());
  co_return std::move(socket);
}

using DeviceList = support::Result<std::vector<usbmux::DeviceRecord>>;

asio::awaitable<DeviceList> list_on(Socket& socket) { co_return co_await usbmux::list_devices(socket); }

void take_waiting(OutgoingQueue& queue, PayloadReceiver& outgoing) {
  for (;;) {
    auto r = outgoing.try_recv();
    if (r.status != PayloadReceiver::Status::value) return;
    enqueue_realtime_outgoing(queue, std::move(r.payload));
  }
}

asio::awaitable<support::Status> bridge_reader(Socket& socket, PayloadSender incoming) {
  FrameReader reader(kInvalidFrameLength);
  std::vector<std::uint8_t> buffer(kReadChunk);
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
    if (ec == asio::error::eof) co_return support::fail(std::string(reader.end_of_stream_error()));
    if (ec) co_return support::fail(ec.message());
    std::span<const std::uint8_t> input(buffer.data(), n);
    for (;;) {
      auto frame = reader.next(input);
      if (!frame) co_return support::fail(frame.error());
      if (!*frame) break;
      if (!co_await incoming.send(std::move(**frame))) co_return support::ok();  // the session has ended
    }
  }
}

asio::awaitable<support::Status> bridge_writer(Socket& socket, PayloadReceiver outgoing) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  OutgoingQueue queue;
  for (;;) {
    if (queue.empty()) {
      auto next = co_await outgoing.recv();
      if (!next) co_return support::ok();
      enqueue_realtime_outgoing(queue, std::move(*next));
      take_waiting(queue, outgoing);
    }
    Payload payload = std::move(queue.front());
    queue.pop_front();
    auto frame = encode_frame(payload);
    if (!frame) {
      // Written, it would make the phone give up the link; it cannot be delivered either way.
      support::log_line(kTag, "dropping a " + std::to_string(payload.size()) +
                                  "-byte iOS cable payload: outside the cable frame limits");
      take_waiting(queue, outgoing);
      continue;
    }
    asio::steady_timer budget(executor, frame_write_budget(payload.size()));
    auto r = co_await (asio::async_write(socket, asio::buffer(*frame), kTuple) || budget.async_wait(asio::use_awaitable));
    if (r.index() == 1) co_return support::fail(std::string(kUsbWriteStalled));
    auto [ec, written] = std::get<0>(r);
    if (ec) co_return support::fail(ec.message());
    if (written == 0) co_return support::fail(std::string(kWriteZero));
    take_waiting(queue, outgoing);
  }
}

support::Status task_outcome(const std::exception_ptr& ex, support::Status result, std::string_view task) {
  if (ex) return support::fail("the " + std::string(task) + " task stopped abnormally");
  return result;
}

// Removes the UDID from the set when the device task ends, however it ends.
struct UdidRelease {
  std::shared_ptr<IosDevices> devices;
  std::string udid;
  ~UdidRelease() { devices->erase(udid); }
};

asio::awaitable<void> ios_device_task(server::CompanionState state, std::shared_ptr<IosDevices> devices, std::string udid,
                                      std::uint32_t device_id, IosLinkOptions options) {
  UdidRelease release{devices, udid};
  auto outcome = co_await connect_ios_device(std::move(state), udid, device_id, std::move(options));
  if (outcome) {
    support::log_line(kTag, "iOS cable disconnected: " + support::escape(udid));
  } else {
    support::log_line(kTag, "iOS " + support::escape(udid) + ": " + outcome.error());
    record_ios_error(outcome.error());
  }
}

}  // namespace

bool IosDevices::insert(const std::string& udid) {
  std::lock_guard lock(mutex_);
  return udids_.insert(udid).second;
}

void IosDevices::erase(const std::string& udid) {
  std::lock_guard lock(mutex_);
  udids_.erase(udid);
}

bool IosDevices::contains(const std::string& udid) const {
  std::lock_guard lock(mutex_);
  return udids_.contains(udid);
}

std::size_t IosDevices::size() const {
  std::lock_guard lock(mutex_);
  return udids_.size();
}

asio::awaitable<support::Status> run_stream_bridge(Socket stream, server::CompanionState state, std::string platform,
                                                   CableSessionOptions options) {
  const auto executor = co_await asio::this_coro::executor;
  auto [incoming_tx, incoming_rx] = payload_channel(kIncomingChannelCapacity);
  auto [outgoing_tx, outgoing_rx] = payload_channel(kIosOutgoingChannelCapacity);
  // The first to end decides; the group then cancels the other two and waits for them.
  auto [order, reader_ex, reader_result, writer_ex, writer_result, session_ex] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, bridge_reader(stream, std::move(incoming_tx)), asio::deferred),
          asio::co_spawn(executor, bridge_writer(stream, std::move(outgoing_rx)), asio::deferred),
          asio::co_spawn(executor,
                         run_cable_session(std::move(state), std::move(incoming_rx), std::move(outgoing_tx),
                                           std::move(platform), std::move(options)),
                         asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)session_ex;
  switch (order[0]) {
    case 0:
      co_return task_outcome(reader_ex, std::move(reader_result), "USB reader");
    case 1:
      co_return task_outcome(writer_ex, std::move(writer_result), "USB writer");
    default:
      co_return support::ok();
  }
}

asio::awaitable<support::Status> connect_ios_device(server::CompanionState state, std::string udid, std::uint32_t device_id,
                                                    IosLinkOptions options) {
  auto connected = co_await with_timeout(open_device_stream(device_id, "Orbalune-" + udid), options.timings.device_connect);
  if (!connected) co_return support::fail(std::string(kIosConnectTimedOut));
  if (!*connected) co_return support::fail(connected->error());
  support::log_line(kTag, "iOS cable transport opened: " + support::escape(udid));
  co_return co_await run_stream_bridge(std::move(***connected), std::move(state), "ios", std::move(options.session));
}

asio::awaitable<void> ios_device_pass(server::CompanionState state, std::shared_ptr<IosDevices> devices, IosLinkOptions options) {
  auto service = co_await with_timeout(open_service(), options.timings.service_connect);
  if (!service || !*service) {
    const std::string error = service ? service->error() : std::string(kIosServiceTimedOut);
    update_diagnostics([&](CableDiagnostics& d) {
      d.ios_backend_available = false;
      d.ios_devices = 0;
      d.ios_last_error = error;
    });
    co_return;
  }
  std::unique_ptr<Socket> socket = std::move(**service);  // closed at the end of the pass

  auto listed = co_await with_timeout(list_on(*socket), options.timings.list);
  if (!listed) {
    update_diagnostics([](CableDiagnostics& d) {
      d.ios_devices = 0;
      d.ios_last_error = std::string(kIosListTimedOut);
    });
    co_return;
  }
  if (!*listed) {
    update_diagnostics([&](CableDiagnostics& d) {
      d.ios_backend_available = true;
      d.ios_devices = 0;
      d.ios_last_error = listed->error();
    });
    co_return;
  }

  std::vector<usbmux::DeviceRecord> usb;
  for (auto& record : **listed)
    if (record.usb()) usb.push_back(std::move(record));
  update_diagnostics([n = usb.size()](CableDiagnostics& d) {
    d.ios_backend_available = true;
    d.ios_devices = n;
    if (n == 0) d.ios_last_error.reset();
  });

  const auto executor = co_await asio::this_coro::executor;
  for (auto& record : usb) {
    if (!devices->insert(record.udid)) continue;  // its task still runs
    asio::co_spawn(executor, ios_device_task(state, devices, record.udid, record.device_id, options), asio::detached);
  }
}

asio::awaitable<void> run_ios_usbmux(server::CompanionState state) { co_await run_ios_usbmux(std::move(state), {}); }

asio::awaitable<void> run_ios_usbmux(server::CompanionState state, IosLinkOptions options) {
  auto devices = std::make_shared<IosDevices>();
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    co_await ios_device_pass(state, devices, options);
    pause.expires_after(options.timings.pass_pause);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace cable_transport

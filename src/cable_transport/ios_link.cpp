#include "cable_transport/ios_link.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <utility>
#include <vector>

#include "cable_transport/cable_diagnostics.h"
#include "cable_transport/cable_frame.h"
#include "cable_transport/cable_stream.h"
#include "support/log.h"
#include "server/run_context.h"

namespace cable_transport {

namespace asio = boost::asio;
using Socket = usbmux::Socket;

namespace {

constexpr std::string_view kTag = "[orbalune-usb] ";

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

// Removes the UDID from the set when the device task ends, however it ends.
struct UdidRelease {
  std::shared_ptr<IosDevices> devices;
  std::string udid;
  ~UdidRelease() { devices->erase(udid); }
};

asio::awaitable<void> ios_device_task(server::RunContext ctx, std::shared_ptr<IosDevices> devices, std::string udid,
                                      std::uint32_t device_id, IosLinkOptions options) {
  UdidRelease release{devices, udid};
  auto outcome = co_await connect_ios_device(std::move(ctx), udid, device_id, std::move(options));
  if (outcome) {
    support::log_line(kTag, "iOS cable disconnected: " + support::escape(udid));
  } else {
    // Stored before it is logged: whoever reads the line finds the error in the diagnostics.
    record_ios_error(outcome.error());
    support::log_line(kTag, "iOS " + support::escape(udid) + ": " + outcome.error());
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

asio::awaitable<support::Status> run_stream_bridge(Socket stream, server::RunContext ctx, std::string platform,
                                                   CableSessionOptions options) {
  // The link drains what the session queued before it ends, so a last message (a revocation,
  // say) reaches the phone before the socket closes.
  StreamLinkOptions link;
  link.outgoing_capacity = kIosOutgoingChannelCapacity;
  link.invalid_length_error = std::string(kInvalidFrameLength);
  link.write_stalled_error = std::string(kUsbWriteStalled);
  link.session = std::move(options);
  co_return co_await run_stream_link(make_cable_stream(std::move(stream)), std::move(ctx), std::move(platform),
                                     std::move(link));
}

asio::awaitable<support::Status> connect_ios_device(server::RunContext ctx, std::string udid, std::uint32_t device_id,
                                                    IosLinkOptions options) {
  auto connected = co_await with_timeout(open_device_stream(device_id, "Orbalune-" + udid), options.timings.device_connect);
  if (!connected) co_return support::fail(std::string(kIosConnectTimedOut));
  if (!*connected) co_return support::fail(connected->error());
  support::log_line(kTag, "iOS cable transport opened: " + support::escape(udid));
  co_return co_await run_stream_bridge(std::move(***connected), std::move(ctx), "ios", std::move(options.session));
}

asio::awaitable<void> ios_device_pass(server::RunContext ctx, std::shared_ptr<IosDevices> devices, IosLinkOptions options) {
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
    asio::co_spawn(executor, ios_device_task(ctx, devices, record.udid, record.device_id, options), asio::detached);
  }
}

asio::awaitable<void> run_ios_usbmux(server::RunContext ctx) { co_await run_ios_usbmux(std::move(ctx), {}); }

asio::awaitable<void> run_ios_usbmux(server::RunContext ctx, IosLinkOptions options) {
  auto devices = std::make_shared<IosDevices>();
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    co_await ios_device_pass(ctx, devices, options);
    pause.expires_after(options.timings.pass_pause);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace cable_transport

#include "cable_transport/usb_transport.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "cable_transport/android_accessory.h"
#include "cable_transport/android_session.h"
#include "cable_transport/android_watcher.h"
#include "cable_transport/cable_diagnostics.h"
#include "cable_transport/ios_link.h"
#include "server/feature.h"
#include "server/run_context.h"
#include "server/input_activity.h"
#include "virtual_display/virtual_display.h"
#include "support/log.h"
#include "support/thread.h"

namespace cable_transport {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTag = "[orbalune-usb] ";

// The transport's two threads. Never freed: start() may be called by a process that never
// calls stop(), and a joinable thread must not be destroyed with the statics.
struct UsbThreads {
  std::mutex mutex;
  bool started = false;
  std::stop_source stop;
  std::shared_ptr<asio::io_context> ios_io;
  std::thread ios;
  std::thread android;
};

UsbThreads& usb_threads() {
  static UsbThreads* threads = new UsbThreads;
  return *threads;
}

}  // namespace

void run_android_aoa(const server::RunContext& ctx, std::stop_token stop) {
  const server::CompanionState& state = ctx.state;
  AndroidWatcherHooks hooks;
  hooks.prioritized = [state] { return should_prioritize_android_aoa(state); };
  hooks.trackpad_hot = [activity = state.features ? state.features->services().find<server::InputActivity>()
                                                  : nullptr] { return activity && activity->hot(); };
  hooks.display_count = [state] {
    return state.display_sessions ? state.display_sessions->active_count() : std::size_t{0};
  };
  hooks.record_error = [](const std::string& error) { record_android_error(error); };
  auto links = std::make_shared<AccessoryLinks>();
  hooks.launch = accessory_thread_launcher(AccessoryLinks::track(links, android_session_starter(ctx, ctx.executor)),
                                           [](const std::string& error) { record_android_error(error); });
  AndroidWatcher watcher(usb::libusb_backend(), std::move(hooks));
  watcher.run(stop);
  // Stopping: the accessory links end too, before the runtime their sessions run on goes.
  if (stop.stop_requested() && !end_accessory_links(*links, *watcher.accessory_devices(), std::chrono::seconds(5)))
    support::log_line(kTag, "Android accessory sessions still running at shutdown");
}

void start(const server::RunContext& ctx) {
  UsbThreads& t = usb_threads();
  std::lock_guard lock(t.mutex);
  if (t.started) return;
  t.started = true;
  try {
    auto io = std::make_shared<asio::io_context>(1);
    asio::co_spawn(*io, run_ios_usbmux(ctx), asio::detached);
    t.ios = std::thread([io] {
      support::set_current_thread_name("Orbalune-iOS-USB");
      io->run();
    });
    t.ios_io = std::move(io);
  } catch (const std::exception& e) {
    // That side of the transport stays absent.
    support::log_line(kTag, std::string("Could not start iOS USB runtime: ") + e.what());
  }
  try {
    t.android = std::thread([ctx, stop = t.stop.get_token()] {
      support::set_current_thread_name("Orbalune-Android-USB");
      run_android_aoa(ctx, stop);
    });
  } catch (const std::exception&) {
  }
}

void stop() {
  UsbThreads& t = usb_threads();
  std::lock_guard lock(t.mutex);
  if (!t.started) return;
  t.stop.request_stop();
  if (t.ios_io) t.ios_io->stop();
  if (t.ios.joinable()) t.ios.join();
  if (t.android.joinable()) t.android.join();
  // The iOS runtime's tasks are destroyed here, on the caller's thread.
  t.ios_io.reset();
  t.stop = std::stop_source();
  t.started = false;
}

namespace {

class CableTransportFeature final : public server::Feature {
 public:
  std::string_view name() const override { return "cable_transport"; }
  support::Result<server::RunHold> start(const server::RunContext& ctx, server::RunTasks&) override {
    cable_transport::start(ctx);
    struct Stop {
      ~Stop() { cable_transport::stop(); }
    };
    return server::RunHold(std::make_shared<Stop>());
  }
};

}  // namespace

std::shared_ptr<server::Feature> feature() { return std::make_shared<CableTransportFeature>(); }

}  // namespace cable_transport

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
#include "support/log.h"
#include "support/thread.h"

namespace cable_transport {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTag = "[orbalune-usb] ";

// The transport's two threads in one run; stopped and joined when it goes.
class UsbThreads {
 public:
  UsbThreads(const server::RunContext& ctx, std::shared_ptr<AccessoryModeWindow> window);
  UsbThreads(const UsbThreads&) = delete;
  UsbThreads& operator=(const UsbThreads&) = delete;
  ~UsbThreads();

 private:
  std::stop_source stop_;
  std::shared_ptr<asio::io_context> ios_io_;
  std::thread ios_;
  std::thread android_;
};

UsbThreads::UsbThreads(const server::RunContext& ctx, std::shared_ptr<AccessoryModeWindow> window) {
  try {
    auto io = std::make_shared<asio::io_context>(1);
    asio::co_spawn(*io, run_ios_usbmux(ctx), asio::detached);
    ios_ = std::thread([io] {
      support::set_current_thread_name("Orbalune-iOS-USB");
      io->run();
    });
    ios_io_ = std::move(io);
  } catch (const std::exception& e) {
    // That side of the transport stays absent.
    support::log_line(kTag, std::string("Could not start iOS USB runtime: ") + e.what());
  }
  try {
    android_ = std::thread([ctx, window = std::move(window), stop = stop_.get_token()] {
      support::set_current_thread_name("Orbalune-Android-USB");
      run_android_aoa(ctx, window, stop);
    });
  } catch (const std::exception&) {
  }
}

UsbThreads::~UsbThreads() {
  stop_.request_stop();
  if (ios_io_) ios_io_->stop();
  if (ios_.joinable()) ios_.join();
  if (android_.joinable()) android_.join();
  // The iOS runtime's tasks are destroyed here, on the caller's thread.
  ios_io_.reset();
}

class CableTransportFeature final : public server::Feature {
 public:
  std::string_view name() const override { return "cable_transport"; }

  void provide(server::ServiceRegistry& services) override { services.provide<AndroidAccessoryRequests>(window_); }

  support::Result<server::RunHold> start(const server::RunContext& ctx, server::RunTasks&) override {
    return server::RunHold(std::make_shared<UsbThreads>(ctx, window_));
  }

 private:
  std::shared_ptr<AccessoryModeWindow> window_ = std::make_shared<AccessoryModeWindow>();
};

}  // namespace

void run_android_aoa(const server::RunContext& ctx, std::shared_ptr<AccessoryModeWindow> window, std::stop_token stop) {
  const server::CompanionState& state = ctx.state;
  AndroidWatcherHooks hooks;
  hooks.prioritized = [window] { return window->prioritized(); };
  hooks.trackpad_hot = [activity = state.features ? state.features->services().find<server::InputActivity>()
                                                  : nullptr] { return activity && activity->hot(); };
  hooks.display_count = [window] { return window->display_count(); };
  hooks.record_error = [](const std::string& error) { record_android_error(error); };
  auto links = std::make_shared<AccessoryLinks>();
  auto threads = std::make_shared<AccessoryThreads>();
  hooks.launch = accessory_thread_launcher(threads, AccessoryLinks::track(links, android_session_starter(ctx, ctx.executor)),
                                           [](const std::string& error) { record_android_error(error); });
  AndroidWatcher watcher(usb::libusb_backend(), std::move(hooks));
  watcher.run(stop);
  // Stopping: the accessory links end too, before the runtime their sessions run on goes. A
  // link still running at the limit is waited for all the same: its reads end within 20 ms
  // once its session has gone.
  if (stop.stop_requested() && !end_accessory_links(*links, *watcher.accessory_devices(), std::chrono::seconds(5)))
    support::log_line(kTag, "Android accessory sessions still running at shutdown");
  threads->join_all();
}

std::shared_ptr<server::Feature> feature() { return std::make_shared<CableTransportFeature>(); }

}  // namespace cable_transport

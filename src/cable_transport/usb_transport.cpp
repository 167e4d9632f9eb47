#include "cable_transport/usb_transport.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <memory>
#include <thread>

#include "cable_transport/android_accessory.h"
#include "cable_transport/android_session.h"
#include "cable_transport/android_watcher.h"
#include "cable_transport/cable_diagnostics.h"
#include "cable_transport/ios_link.h"
#include "server/state.h"
#include "server_dispatch/input_session.h"
#include "server_dispatch/services.h"
#include "support/log.h"
#include "support/thread.h"

namespace cable_transport {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTag = "[orbalune-usb] ";

void run_ios_thread(server::CompanionState state) {
  std::unique_ptr<asio::io_context> io;
  try {
    io = std::make_unique<asio::io_context>(1);
  } catch (const std::exception& e) {
    support::log_line(kTag, std::string("Could not start iOS USB runtime: ") + e.what());
    return;
  }
  asio::co_spawn(*io, run_ios_usbmux(std::move(state)), asio::detached);
  io->run();
}

}  // namespace

void run_android_aoa(const server::CompanionState& state, const asio::any_io_executor& executor) {
  AndroidWatcherHooks hooks;
  hooks.prioritized = [state] { return should_prioritize_android_aoa(state); };
  hooks.trackpad_hot = [state] { return server::is_trackpad_input_hot(state); };
  hooks.display_count = [] {
    const auto services = server::dispatch_services();
    return services->display_sessions ? services->display_sessions->active_count() : std::size_t{0};
  };
  hooks.record_error = [](const std::string& error) { record_android_error(error); };
  hooks.launch = accessory_thread_launcher(android_session_starter(state, executor),
                                           [](const std::string& error) { record_android_error(error); });
  AndroidWatcher watcher(usb::libusb_backend(), std::move(hooks));
  watcher.run();
}

void start(const server::CompanionState& state, const asio::any_io_executor& server_executor) {
  try {
    std::thread([state] {
      support::set_current_thread_name("Orbalune-iOS-USB");
      run_ios_thread(state);
    }).detach();
  } catch (const std::exception&) {
    // That side of the transport stays absent.
  }
  try {
    std::thread([state, server_executor] {
      support::set_current_thread_name("Orbalune-Android-USB");
      run_android_aoa(state, server_executor);
    }).detach();
  } catch (const std::exception&) {
  }
}

}  // namespace cable_transport

// Unpairing a device ends its live sessions: a real WebSocket client (Python websockets) on the
// plain listener receives "device.revoked" and is closed, the registry file loses the device,
// and the token cannot open a new session.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "discovery/device_admin.h"
#include "fixtures/common.h"
#include "fixtures/dispatch_doubles.h"
#include "server_net/http_server.h"
#include "server_net/router.h"
#include "server_net/ws_session.h"
#include "fixtures/paired_state.h"
#include "fixtures/python_child.h"
#include "support/private_file.h"

namespace asio = boost::asio;

namespace {

// A Python WebSocket client as a child process; its printed lines are read one by one and it
// is stopped when the object goes.
class Phone {
 public:
  explicit Phone(const std::string& url)
      : child_(fixtures::test_source("discovery/ws_listen.py"), {url}, {.stop_signal = SIGTERM, .with_stderr = true}) {}
  // The next line the phone printed, without its line feed; empty at the end.
  std::string line() { return child_.line(); }

 private:
  fixtures::PythonChild child_;
};

TEST(RevocationNet, UnpairingClosesTheDevicesWebSocket) {
  if (std::system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "/usr/bin/python3 with python3-websockets is not installed";
  fixtures::TempConfigDir config;
  fixtures::PairedState t;
  const std::string phone_token(64, '5'), tablet_token(64, '6');
  t.pair(phone_token, "phone-1");
  t.pair(tablet_token, "tablet-1");
  ASSERT_TRUE(t.state.lock_model()->try_save_devices());

  asio::io_context io;
  auto bound = asio::co_spawn(io, server::TcpListener::bind("127.0.0.1:0"), asio::use_future);
  io.run();
  auto listener = bound.get();
  ASSERT_TRUE(listener) << listener.error();
  const auto port = listener->local_address()->port;
  const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/ws?token=";
  io.restart();
  server::Router router;
  router.add(server::ws_route(fixtures::run_context(t.state, server::PortPlan::for_port(port, "127.0.0.1")), false,
                              std::make_shared<server::SessionServices>()));
  auto routes = std::make_shared<const server::Router>(std::move(router));
  asio::co_spawn(io, server::serve_http(*listener, routes), asio::detached);
  std::thread runner([&io] { io.run(); });

  {
    Phone phone(url + phone_token);
    Phone tablet(url + tablet_token);
    EXPECT_NE(phone.line().find("\"type\":\"state.snapshot\""), std::string::npos);
    EXPECT_NE(tablet.line().find("\"type\":\"state.snapshot\""), std::string::npos);

    ASSERT_TRUE(server::revoke_device(t.state, "phone-1"));

    std::vector<std::string> seen;
    for (std::string l = phone.line(); !l.empty(); l = phone.line()) seen.push_back(l);
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::find(seen.begin(), seen.end(), R"({"type":"device.revoked"})") != seen.end())
        << testing::PrintToString(seen);
    EXPECT_TRUE(seen.back().starts_with("closed")) << testing::PrintToString(seen);

    // The other device stays connected and hears the device list without the phone (after the
    // pushes that announced the phone's connection).
    bool heard = false;
    while (!heard) {
      const std::string l = tablet.line();
      if (l.empty()) break;
      heard = l.find("\"type\":\"state.patch\"") != std::string::npos && l.find("\"devices\"") != std::string::npos &&
              l.find("phone-1") == std::string::npos && l.find("tablet-1") != std::string::npos;
    }
    EXPECT_TRUE(heard);

    // The revoked token cannot come back.
    Phone again(url + phone_token);
    EXPECT_EQ(again.line(), "refused 401");
  }

  auto stored = server::read_stored_devices(*support::read_file(config.path() / "paired-devices.json"));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].device.id, "tablet-1");

  listener->close();
  io.stop();
  runner.join();
}

}  // namespace

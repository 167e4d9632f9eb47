// The USB multiplexing client against the fake service on a Unix socket: the framing and the
// property-list fields on the wire, listing, Connect results and the spliced stream, and the
// texts of its failures.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <array>

#include "cable_transport/usbmux_client.h"
#include "fixtures/common.h"
#include "fixtures/usbmux_fake.h"

namespace {

namespace asio = boost::asio;
namespace usbmux = cable_transport::usbmux;
using namespace std::chrono_literals;

// Runs one coroutine to completion on a fresh io_context.
template <class T>
T run(std::function<asio::awaitable<T>(asio::any_io_executor)> body) {
  asio::io_context io;
  auto future = asio::co_spawn(io, body(io.get_executor()), asio::use_future);
  io.run();
  return future.get();
}

using fixtures::ios_device;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(UsbmuxMessages, HeaderIsLittleEndianAndChecked) {
  const auto request = usbmux::encode_request(0x01020304, {{"MessageType", "ListDevices", 0, false}});
  ASSERT_GE(request.size(), 16u);
  const auto total = static_cast<std::uint32_t>(request.size());
  EXPECT_EQ(request[0], static_cast<std::uint8_t>(total));
  EXPECT_EQ(request[1], static_cast<std::uint8_t>(total >> 8));
  EXPECT_EQ((std::array<std::uint8_t, 12>{request[4], request[5], request[6], request[7], request[8], request[9], request[10],
                                          request[11], request[12], request[13], request[14], request[15]}),
            (std::array<std::uint8_t, 12>{1, 0, 0, 0, 8, 0, 0, 0, 4, 3, 2, 1}));
  const std::string body(request.begin() + 16, request.end());
  EXPECT_NE(body.find("<key>MessageType</key>"), std::string::npos);
  EXPECT_NE(body.find("<string>ListDevices</string>"), std::string::npos);

  auto header = [](std::uint32_t length, std::uint32_t version, std::uint32_t message) {
    std::array<std::uint8_t, 16> h{};
    for (int i = 0; i < 4; ++i) {
      h[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
      h[static_cast<std::size_t>(4 + i)] = static_cast<std::uint8_t>(version >> (8 * i));
      h[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(message >> (8 * i));
    }
    return h;
  };
  EXPECT_TRUE(usbmux::parse_header(header(16, 1, 8)));
  EXPECT_TRUE(usbmux::parse_header(header(1 << 20, 1, 8)));
  EXPECT_FALSE(usbmux::parse_header(header(15, 1, 8)));
  EXPECT_FALSE(usbmux::parse_header(header((1 << 20) + 1, 1, 8)));
  EXPECT_FALSE(usbmux::parse_header(header(0xFFFFFFFF, 1, 8)));
  EXPECT_FALSE(usbmux::parse_header(header(100, 0, 8)));
  EXPECT_FALSE(usbmux::parse_header(header(100, 1, 1)));
}

TEST(UsbmuxMessages, RepliesThatAreNotWhatWasAskedAreRefused) {
  EXPECT_FALSE(usbmux::parse_device_list(bytes_of("not a plist")));
  EXPECT_FALSE(usbmux::parse_device_list({}));
  EXPECT_FALSE(usbmux::parse_device_list(bytes_of(
      R"(<?xml version="1.0"?><plist version="1.0"><dict><key>DeviceList</key><string>x</string></dict></plist>)")));
  auto refused = usbmux::parse_device_list(bytes_of(
      R"(<?xml version="1.0"?><plist version="1.0"><dict><key>MessageType</key><string>Result</string><key>Number</key><integer>1</integer></dict></plist>)"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the Apple USB service refused to list devices (result 1)");
  // Entries without an id or serial are skipped, the others kept in order.
  auto list = usbmux::parse_device_list(bytes_of(
      R"(<?xml version="1.0"?><plist version="1.0"><dict><key>DeviceList</key><array>)"
      R"(<dict><key>Properties</key><dict><key>DeviceID</key><integer>4</integer><key>SerialNumber</key><string>A</string><key>ConnectionType</key><string>USB</string></dict></dict>)"
      R"(<dict><key>Properties</key><dict><key>DeviceID</key><integer>5</integer></dict></dict>)"
      R"(<string>stray</string>)"
      R"(<dict><key>DeviceID</key><integer>6</integer><key>Properties</key><dict><key>SerialNumber</key><string>B</string><key>ConnectionType</key><string>Network</string></dict></dict>)"
      R"(</array></dict></plist>)"));
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(*list, (std::vector<usbmux::DeviceRecord>{{4, "A", "USB"}, {6, "B", "Network"}}));
  EXPECT_FALSE(usbmux::parse_result(bytes_of(
      R"(<?xml version="1.0"?><plist version="1.0"><dict><key>MessageType</key><string>Result</string></dict></plist>)")));
}

TEST(UsbmuxService, AddressFromTheEnvironment) {
  {
    fixtures::ScopedEnv env("USBMUXD_SOCKET_ADDRESS", std::nullopt);
    EXPECT_EQ(usbmux::service_socket_path().value(), "/var/run/usbmuxd");
  }
  {
    fixtures::ScopedEnv env("USBMUXD_SOCKET_ADDRESS", "UNIX:/tmp/x/usbmuxd");
    EXPECT_EQ(usbmux::service_socket_path().value(), "/tmp/x/usbmuxd");
  }
  for (const char* bad : {"127.0.0.1:27015", "UNIX:", "/tmp/usbmuxd"}) {
    fixtures::ScopedEnv env("USBMUXD_SOCKET_ADDRESS", bad);
    auto path = usbmux::service_socket_path();
    ASSERT_FALSE(path) << bad;
    EXPECT_EQ(path.error(), "USBMUXD_SOCKET_ADDRESS must read UNIX:<path>");
  }
}

TEST(UsbmuxService, MissingServiceIsReportedWithItsPath) {
  fixtures::TempDir dir;
  const std::string path = (dir.path() / "absent").string();
  fixtures::ScopedEnv env("USBMUXD_SOCKET_ADDRESS", "UNIX:" + path);
  auto r = run<support::Status>([](asio::any_io_executor ex) -> asio::awaitable<support::Status> {
    auto socket = co_await usbmux::connect_service(ex);
    if (!socket) co_return support::fail(socket.error());
    co_return support::ok();
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Apple USB service unavailable at " + path + ": No such file or directory");
}

TEST(UsbmuxService, ListsDevicesWithTheirConnectionType) {
  fixtures::FakeUsbmuxService service;
  service.set_devices({ios_device(7, "00008101-000A", "USB"), ios_device(8, "wifi-udid", "Network")});
  fixtures::ScopedEnv env("USBMUXD_SOCKET_ADDRESS", service.address());
  auto list = run<support::Result<std::vector<usbmux::DeviceRecord>>>(
      [](asio::any_io_executor ex) -> asio::awaitable<support::Result<std::vector<usbmux::DeviceRecord>>> {
        auto socket = co_await usbmux::connect_service(ex);
        if (!socket) co_return support::fail(socket.error());
        co_return co_await usbmux::list_devices(*socket);
      });
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(*list, (std::vector<usbmux::DeviceRecord>{{7, "00008101-000A", "USB"}, {8, "wifi-udid", "Network"}}));
  const auto requests = service.requests_of("ListDevices");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].version, 1u);
  EXPECT_EQ(requests[0].message, 8u);
  EXPECT_TRUE(requests[0].prog_name.has_value());
  EXPECT_TRUE(requests[0].client_version.has_value());
}

TEST(UsbmuxService, ConnectResultsAndTheSplicedStream) {
  struct Case {
    std::uint64_t result;
    std::optional<std::string> error;
  };
  for (const auto& c : std::vector<Case>{{0, std::nullopt},
                                         {2, "device not found by the Apple USB service"},
                                         {3, "device refused connection"},
                                         {6, "the Apple USB service could not connect to the device (result 6)"}}) {
    SCOPED_TRACE(c.result);
    fixtures::FakeUsbmuxService service;
    auto device = ios_device(42, "UDID-42", "USB", c.result);
    device.phone = [](fixtures::PhoneEnd& phone) {
      phone.send_raw(std::vector<std::uint8_t>{'h', 'i'});
      (void)phone.wait_closed(5s);
    };
    service.set_devices({device});
    fixtures::ScopedEnv env("USBMUXD_SOCKET_ADDRESS", service.address());
    auto outcome = run<support::Result<std::string>>([](asio::any_io_executor ex) -> asio::awaitable<support::Result<std::string>> {
      auto socket = co_await usbmux::connect_service(ex);
      if (!socket) co_return support::fail(socket.error());
      auto connected = co_await usbmux::connect_device(*socket, 42, 4179, "Orbalune-UDID-42");
      if (!connected) co_return support::fail(connected.error());
      std::array<char, 2> got{};
      co_await asio::async_read(*socket, asio::buffer(got), asio::use_awaitable);
      co_return std::string(got.begin(), got.end());
    });
    if (c.error) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), *c.error);
    } else {
      ASSERT_TRUE(outcome) << outcome.error();
      EXPECT_EQ(*outcome, "hi") << "the phone's bytes follow the result on the same socket";
    }
    const auto requests = service.requests_of("Connect");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].prog_name, "Orbalune-UDID-42");
    EXPECT_EQ(requests[0].device_id, 42u);
    EXPECT_EQ(requests[0].port_number, 0x5310u) << "port 4179 (0x1053) in network byte order";
  }
}

}  // namespace

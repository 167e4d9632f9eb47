// A client of the USB multiplexing service (usbmuxd on Linux, the daemon behind
// /var/run/usbmuxd on macOS), on Asio. The service lists the iPhones and iPads attached to the
// computer and opens TCP connections to ports on them; after a successful Connect the very
// socket that asked becomes the byte stream to the phone.
//
// Wire format, both directions: a 16-byte header of four unsigned 32-bit little-endian numbers
// (total length including the header, protocol version 1, message type 8 = property list, tag),
// then an XML property list. Requests carry "MessageType", "ProgName", "ClientVersionString" and
// "kLibUSBMuxVersion"; a Connect adds "DeviceID" and "PortNumber" (the port in network byte
// order, read as a number). The service answers a Connect with {"MessageType":"Result",
// "Number":n}: 0 connected, 2 no such device, 3 the device refused the connection.
//
// The service address is /var/run/usbmuxd, or USBMUXD_SOCKET_ADDRESS when it reads
// "UNIX:<path>".
//
// Include only where the service is spoken to: this header brings in Asio.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace cable_transport::usbmux {

inline constexpr std::string_view kDefaultSocketPath = "/var/run/usbmuxd";
inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::uint32_t kProtocolVersion = 1;
inline constexpr std::uint32_t kMessagePlist = 8;
// A reply larger than this is refused (a device list is a few kilobytes).
inline constexpr std::uint32_t kMaxMessageSize = 1 << 20;

inline constexpr std::uint64_t kResultOk = 0;
inline constexpr std::uint64_t kResultBadDevice = 2;
inline constexpr std::uint64_t kResultConnectionRefused = 3;

inline constexpr std::string_view kConnectionRefused = "device refused connection";

using Socket = boost::asio::local::stream_protocol::socket;

// One device as the service lists it.
struct DeviceRecord {
  std::uint32_t device_id = 0;
  std::string udid;             // "SerialNumber"
  std::string connection_type;  // "USB", "Network", ...
  bool usb() const { return connection_type == "USB"; }
  bool operator==(const DeviceRecord&) const = default;
};

struct Header {
  std::uint32_t length = 0;  // including the header
  std::uint32_t version = 0;
  std::uint32_t message = 0;
  std::uint32_t tag = 0;
};

// The path of the service socket: USBMUXD_SOCKET_ADDRESS "UNIX:<path>" when set, else the
// default. Any other form of the variable is refused with a sentence saying so.
support::Result<std::string> service_socket_path();

// ---- Messages (pure; no I/O) ----

// A request: header and XML property list of `fields` (string or unsigned values).
struct Field {
  std::string key;
  std::string text;          // used when !is_number
  std::uint64_t number = 0;  // used when is_number
  bool is_number = false;
};
std::vector<std::uint8_t> encode_request(std::uint32_t tag, const std::vector<Field>& fields);
// Reads a header; refuses a length below 16 or above kMaxMessageSize, or a version or
// message type other than property-list version 1.
support::Result<Header> parse_header(std::span<const std::uint8_t, kHeaderSize> bytes);
// The devices of a ListDevices reply body, in the service's order. Entries without a device id
// or serial number are skipped; a body that is not a property list with a "DeviceList" array
// is refused.
support::Result<std::vector<DeviceRecord>> parse_device_list(std::span<const std::uint8_t> body);
// The "Number" of a Result reply body.
support::Result<std::uint64_t> parse_result(std::span<const std::uint8_t> body);
// The text for a Connect result other than 0.
std::string connect_result_text(std::uint64_t number);

// ---- Talking to the service ----

// Opens a connection to the service.
boost::asio::awaitable<support::Result<Socket>> connect_service(boost::asio::any_io_executor executor);

// Asks for the attached devices on an open connection.
boost::asio::awaitable<support::Result<std::vector<DeviceRecord>>> list_devices(Socket& socket);

// Asks the service to connect `socket` to TCP `port` of the device, under the program label
// `prog_name`. On success the socket carries the device's stream from the next byte on.
boost::asio::awaitable<support::Status> connect_device(Socket& socket, std::uint32_t device_id, std::uint16_t port,
                                                       std::string_view prog_name);

}  // namespace cable_transport::usbmux

#include "cable_transport/usbmux_client.h"

#include <plist/plist.h>

#include <array>
#include <atomic>
#include <bit>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <memory>
#include <optional>

namespace cable_transport::usbmux {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kClientVersion = "orbalune-desktop";
constexpr std::string_view kListProgName = "Orbalune";
constexpr std::uint64_t kLibUsbMuxVersion = 3;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::atomic<std::uint32_t> next_tag{1};

struct PlistFree {
  void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

void put_le32(std::uint8_t* out, std::uint32_t v) {
  out[0] = static_cast<std::uint8_t>(v);
  out[1] = static_cast<std::uint8_t>(v >> 8);
  out[2] = static_cast<std::uint8_t>(v >> 16);
  out[3] = static_cast<std::uint8_t>(v >> 24);
}

std::uint32_t get_le32(const std::uint8_t* in) {
  return std::uint32_t{in[0]} | (std::uint32_t{in[1]} << 8) | (std::uint32_t{in[2]} << 16) | (std::uint32_t{in[3]} << 24);
}

// Parses a reply body that must be an XML (or binary) property list dictionary.
support::Result<PlistPtr> parse_dict(std::span<const std::uint8_t> body) {
  if (body.empty() || body.size() > kMaxMessageSize) return support::fail("empty or oversized reply");
  plist_t root = nullptr;
  plist_from_memory(reinterpret_cast<const char*>(body.data()), static_cast<std::uint32_t>(body.size()), &root);
  PlistPtr owned(root);
  if (!root || plist_get_node_type(root) != PLIST_DICT) return support::fail("reply is not a property list dictionary");
  return owned;
}

std::optional<std::string> string_item(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  std::uint64_t length = 0;
  const char* p = plist_get_string_ptr(node, &length);
  if (!p) return std::nullopt;
  return std::string(p, static_cast<std::size_t>(length));
}

std::optional<std::uint64_t> uint_item(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (!node || plist_get_node_type(node) != PLIST_UINT) return std::nullopt;
  std::uint64_t v = 0;
  plist_get_uint_val(node, &v);
  return v;
}

std::string io_text(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return "the Apple USB service closed the connection";
  return ec.message();
}

// Sends one request and reads one reply body.
asio::awaitable<support::Result<std::vector<std::uint8_t>>> round_trip(Socket& socket, const std::vector<Field>& fields) {
  const std::uint32_t tag = next_tag.fetch_add(1);
  const auto request = encode_request(tag, fields);
  auto [wec, written] = co_await asio::async_write(socket, asio::buffer(request), kTuple);
  if (wec) co_return support::fail("sending to the Apple USB service failed: " + io_text(wec));

  std::array<std::uint8_t, kHeaderSize> raw{};
  auto [hec, got] = co_await asio::async_read(socket, asio::buffer(raw), kTuple);
  if (hec) co_return support::fail("reading from the Apple USB service failed: " + io_text(hec));
  auto header = parse_header(raw);
  if (!header) co_return support::fail("the Apple USB service sent " + header.error());

  std::vector<std::uint8_t> body(header->length - kHeaderSize);
  auto [bec, n] = co_await asio::async_read(socket, asio::buffer(body), kTuple);
  if (bec) co_return support::fail("reading from the Apple USB service failed: " + io_text(bec));
  co_return body;
}

std::vector<Field> base_fields(std::string_view message_type, std::string_view prog_name) {
  std::vector<Field> fields;
  fields.push_back(Field{"ClientVersionString", std::string(kClientVersion), 0, false});
  fields.push_back(Field{"MessageType", std::string(message_type), 0, false});
  fields.push_back(Field{"ProgName", std::string(prog_name), 0, false});
  fields.push_back(Field{"kLibUSBMuxVersion", {}, kLibUsbMuxVersion, true});
  return fields;
}

}  // namespace

support::Result<std::string> service_socket_path() {
  const char* env = std::getenv("USBMUXD_SOCKET_ADDRESS");
  if (!env || !*env) return std::string(kDefaultSocketPath);
  const std::string_view value(env);
  constexpr std::string_view prefix = "UNIX:";
  if (value.starts_with(prefix) && value.size() > prefix.size()) return std::string(value.substr(prefix.size()));
  return support::fail("USBMUXD_SOCKET_ADDRESS must read UNIX:<path>");
}

std::vector<std::uint8_t> encode_request(std::uint32_t tag, const std::vector<Field>& fields) {
  PlistPtr dict(plist_new_dict());
  for (const auto& f : fields) {
    plist_dict_set_item(dict.get(), f.key.c_str(), f.is_number ? plist_new_uint(f.number) : plist_new_string(f.text.c_str()));
  }
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(dict.get(), &xml, &length);
  std::vector<std::uint8_t> out(kHeaderSize + length);
  put_le32(out.data(), static_cast<std::uint32_t>(out.size()));
  put_le32(out.data() + 4, kProtocolVersion);
  put_le32(out.data() + 8, kMessagePlist);
  put_le32(out.data() + 12, tag);
  if (xml) {
    std::copy_n(xml, length, out.begin() + kHeaderSize);
    plist_to_xml_free(xml);
  }
  return out;
}

support::Result<Header> parse_header(std::span<const std::uint8_t, kHeaderSize> bytes) {
  Header h{get_le32(bytes.data()), get_le32(bytes.data() + 4), get_le32(bytes.data() + 8), get_le32(bytes.data() + 12)};
  if (h.length < kHeaderSize || h.length > kMaxMessageSize)
    return support::fail("a message length of " + std::to_string(h.length) + " bytes");
  if (h.version != kProtocolVersion || h.message != kMessagePlist)
    return support::fail("a message of version " + std::to_string(h.version) + " and type " + std::to_string(h.message));
  return h;
}

support::Result<std::vector<DeviceRecord>> parse_device_list(std::span<const std::uint8_t> body) {
  auto dict = parse_dict(body);
  if (!dict) return support::fail("the Apple USB service sent an unreadable device list: " + dict.error());
  plist_t list = plist_dict_get_item(dict->get(), "DeviceList");
  if (!list || plist_get_node_type(list) != PLIST_ARRAY) {
    if (auto number = uint_item(dict->get(), "Number"))
      return support::fail("the Apple USB service refused to list devices (result " + std::to_string(*number) + ")");
    return support::fail("the Apple USB service sent no device list");
  }
  std::vector<DeviceRecord> out;
  const std::uint32_t n = plist_array_get_size(list);
  for (std::uint32_t i = 0; i < n; ++i) {
    plist_t entry = plist_array_get_item(list, i);
    if (!entry || plist_get_node_type(entry) != PLIST_DICT) continue;
    plist_t props = plist_dict_get_item(entry, "Properties");
    if (!props || plist_get_node_type(props) != PLIST_DICT) continue;
    auto id = uint_item(props, "DeviceID");
    if (!id) id = uint_item(entry, "DeviceID");
    auto udid = string_item(props, "SerialNumber");
    if (!id || *id > 0xFFFFFFFFu || !udid || udid->empty()) continue;
    out.push_back(DeviceRecord{static_cast<std::uint32_t>(*id), std::move(*udid),
                               string_item(props, "ConnectionType").value_or("")});
  }
  return out;
}

support::Result<std::uint64_t> parse_result(std::span<const std::uint8_t> body) {
  auto dict = parse_dict(body);
  if (!dict) return support::fail("the Apple USB service sent an unreadable reply: " + dict.error());
  if (string_item(dict->get(), "MessageType") != "Result") return support::fail("the Apple USB service sent no result");
  auto number = uint_item(dict->get(), "Number");
  if (!number) return support::fail("the Apple USB service sent a result without a number");
  return *number;
}

std::string connect_result_text(std::uint64_t number) {
  switch (number) {
    case kResultConnectionRefused:
      return std::string(kConnectionRefused);
    case kResultBadDevice:
      return "device not found by the Apple USB service";
    default:
      return "the Apple USB service could not connect to the device (result " + std::to_string(number) + ")";
  }
}

asio::awaitable<support::Result<Socket>> connect_service(asio::any_io_executor executor) {
  auto path = service_socket_path();
  if (!path) co_return support::fail(path.error());
  Socket socket(executor);
  auto [ec] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(*path), kTuple);
  if (ec) co_return support::fail("Apple USB service unavailable at " + *path + ": " + ec.message());
  co_return std::move(socket);
}

asio::awaitable<support::Result<std::vector<DeviceRecord>>> list_devices(Socket& socket) {
  auto body = co_await round_trip(socket, base_fields("ListDevices", kListProgName));
  if (!body) co_return support::fail(body.error());
  co_return parse_device_list(*body);
}

asio::awaitable<support::Status> connect_device(Socket& socket, std::uint32_t device_id, std::uint16_t port,
                                                std::string_view prog_name) {
  auto fields = base_fields("Connect", prog_name);
  fields.push_back(Field{"DeviceID", {}, device_id, true});
  // The port travels in network byte order read as a host number (htons), as the service
  // converts it back with ntohs.
  const auto wire_port =
      std::endian::native == std::endian::little ? static_cast<std::uint16_t>((port >> 8) | (port << 8)) : port;
  fields.push_back(Field{"PortNumber", {}, wire_port, true});
  auto body = co_await round_trip(socket, fields);
  if (!body) co_return support::fail(body.error());
  auto number = parse_result(*body);
  if (!number) co_return support::fail(number.error());
  if (*number != kResultOk) co_return support::fail(connect_result_text(*number));
  co_return support::ok();
}

}  // namespace cable_transport::usbmux

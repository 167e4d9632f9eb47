// Pairing with another computer, and asking a linked one to forget this computer. Pairing uses
// the other computer's pairing window like a phone does: GET /pair over plain HTTP for its
// public data, then POST /pair/confirm with the PIN over TLS pinned to the fingerprint that the
// user's security code vouched for.
#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "computer_control/records.h"
#include "server/config.h"
#include "support/blocking_pool.h"
#include "support/json.h"
#include "support/random.h"
#include "support/utf8.h"

namespace computer_control {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kMetadataRecord = "struct PairingMetadata";
constexpr std::string_view kConfirmationRecord = "struct PairingConfirmation";
constexpr std::string_view kDeviceRecord = "struct ConfirmedDevice";

std::string limit_text(std::string_view text) {
  std::string out(text);
  const auto at = out.find("{}");
  if (at != std::string::npos) out.replace(at, 2, std::to_string(kMaxLinks));
  return out;
}

// An unsigned 8-bit member: a JSON integer from 0 to 255.
support::Result<std::uint8_t> u8_value(const nlohmann::json& v, std::string_view key, std::string_view record) {
  if (v.is_number_unsigned() || v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 255) return static_cast<std::uint8_t>(v.get<std::uint64_t>());
    return support::fail("invalid value: integer `" + v.dump() + "`, expected u8 for `" + std::string(key) + "` in " +
                         std::string(record));
  }
  return support::fail("invalid type: " + std::string(v.type_name()) + ", expected u8 for `" + std::string(key) +
                       "` in " + std::string(record));
}

bool all_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

support::Result<PairingMetadata> read_pairing_metadata(std::string_view body) {
  auto parsed = support::parse_json_strict(body);
  if (!parsed) return support::fail(parsed.error());
  const nlohmann::json& j = *parsed;
  if (auto ok = detail::expect_object(j, kMetadataRecord); !ok) return support::fail(ok.error());
  PairingMetadata m;
  std::pair<const char*, std::string*> texts[] = {{"id", &m.id},
                                                  {"desktopId", &m.desktop_id},
                                                  {"desktopName", &m.desktop_name},
                                                  {"certificateSha256", &m.certificate_sha256}};
  for (auto& [key, out] : texts) {
    auto value = detail::string_field(j, key, kMetadataRecord);
    if (!value) return support::fail(value.error());
    *out = std::move(*value);
  }
  auto tpv = j.find("transportProtocolVersion");
  if (tpv == j.end()) return support::fail("missing field `transportProtocolVersion` in " + std::string(kMetadataRecord));
  auto transport = u8_value(*tpv, "transportProtocolVersion", kMetadataRecord);
  if (!transport) return support::fail(transport.error());
  m.transport_protocol_version = *transport;
  if (auto ccv = j.find("computerControlVersion"); ccv != j.end()) {
    auto control = u8_value(*ccv, "computerControlVersion", kMetadataRecord);
    if (!control) return support::fail(control.error());
    m.computer_control_version = *control;
  }
  if (auto addresses = j.find("connectionAddresses"); addresses != j.end()) {
    if (!addresses->is_array())
      return support::fail("invalid type: " + std::string(addresses->type_name()) +
                           ", expected a sequence for `connectionAddresses` in " + std::string(kMetadataRecord));
    for (const auto& a : *addresses) {
      if (!a.is_string())
        return support::fail("invalid type: " + std::string(a.type_name()) +
                             ", expected a string in `connectionAddresses` in " + std::string(kMetadataRecord));
      m.connection_addresses.push_back(a.get<std::string>());
    }
  }
  return m;
}

bool metadata_usable(const PairingMetadata& m) {
  return !m.id.empty() && !m.desktop_id.empty() && m.desktop_id.size() <= 128 && !support::is_blank(m.desktop_name) &&
         m.desktop_name.size() <= 120 && m.certificate_sha256.size() == 64 && all_hex(m.certificate_sha256) &&
         m.transport_protocol_version >= 3 && m.computer_control_version == 1;
}

support::Result<PairingConfirmation> read_pairing_confirmation(std::string_view body) {
  auto parsed = support::parse_json_strict(body);
  if (!parsed) return support::fail(parsed.error());
  const nlohmann::json& j = *parsed;
  if (auto ok = detail::expect_object(j, kConfirmationRecord); !ok) return support::fail(ok.error());
  PairingConfirmation c;
  auto token = detail::string_field(j, "token", kConfirmationRecord);
  if (!token) return support::fail(token.error());
  c.token = std::move(*token);
  auto device = j.find("device");
  if (device == j.end()) return support::fail("missing field `device` in " + std::string(kConfirmationRecord));
  if (auto ok = detail::expect_object(*device, kDeviceRecord); !ok) return support::fail(ok.error());
  auto platform = detail::string_field(*device, "platform", kDeviceRecord);
  if (!platform) return support::fail(platform.error());
  c.platform = std::move(*platform);
  return c;
}

std::string confirmation_body(std::string_view name, std::string_view pin, std::string_view request_id,
                              std::string_view session_id) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = name;
  j["pin"] = pin;
  j["platform"] = "computer";
  j["requestId"] = request_id;
  j["sessionId"] = session_id;
  return support::dump_compact(j);
}

asio::awaitable<support::Result<LinkedComputer>> ComputerLinkStore::pair(PairingTools tools, std::string address_text,
                                                                        std::string pin,
                                                                        std::string security_code) const {
  // 1-5: what the user typed, before any traffic.
  if (auto error = load_error()) co_return support::fail(*error);
  auto address = parse_ip_address(support::trim_unicode_space(address_text));
  if (!address) co_return support::fail("Enter the other computer's local IP address");
  if (pin.size() != 6 || !std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; }))
    co_return support::fail("Enter the six-digit code shown on the other computer");
  auto code = normalize_security_code(security_code);
  if (!code) co_return support::fail(code.error());

  // 6: the other computer's public pairing data.
  HttpCall get;
  get.method = "GET";
  get.host = host_text(*address);
  get.port = kPeerHttpPort;
  get.target = "/pair";
  get.headers = {{"Accept", "application/json"}};
  const HttpClient plain(std::nullopt, kPlainLimit);
  auto fetched = co_await plain.send(get);
  if (!fetched) co_return support::fail("Could not reach Orbalune on the other computer: " + fetched.error());
  if (fetched->status >= 400) co_return support::fail("Open pairing on the other computer, then try again");
  auto metadata = read_pairing_metadata(fetched->body);
  if (!metadata) co_return support::fail("Invalid pairing response: " + metadata.error());

  // 7-9: another computer, of a version with computer control, whose certificate the code names.
  if (metadata->desktop_id == server::desktop_id()) co_return support::fail("This is the current computer");
  if (!metadata_usable(*metadata))
    co_return support::fail("The other computer needs a Orbalune version with computer control");
  if (!security_code_matches(metadata->certificate_sha256, *code))
    co_return support::fail("Security code does not match the other computer. Do not pair until both codes match");

  // 10: the fastest of its IPv4 addresses on the TLS port.
  boost::asio::ip::address chosen = *address;
  if (address->is_v4() && tools.blocking && tools.connector) {
    std::vector<asio::ip::address_v4> candidates{address->to_v4()};
    for (const auto& text : metadata->connection_addresses) {
      auto other = parse_ip_address(text);
      if (other && other->is_v4() &&
          std::find(candidates.begin(), candidates.end(), other->to_v4()) == candidates.end())
        candidates.push_back(other->to_v4());
    }
    auto work = [connector = tools.connector, candidates] { return choose_address(*connector, candidates); };
    auto best = co_await support::run_blocking(*tools.blocking, work);
    if (best && *best) chosen = asio::ip::address(**best);
  }

  // 11: the limit, before the PIN costs an attempt on the other computer.
  auto over_limit = [&](const std::vector<StoredComputerLink>& links) {
    return links.size() >= kMaxLinks &&
           std::none_of(links.begin(), links.end(), [&](const auto& l) { return l.id == metadata->desktop_id; });
  };
  {
    std::lock_guard lock(shared_->links_mutex);
    if (over_limit(shared_->links)) co_return support::fail(limit_text("You can link up to {} computers"));
  }

  // 12-13: the confirmation with the PIN, pinned to the certificate.
  auto client = pinned_client(metadata->certificate_sha256);
  if (!client) co_return support::fail(client.error());
  HttpCall confirm;
  confirm.method = "POST";
  confirm.host = host_text(chosen);
  confirm.port = kPeerTlsPort;
  confirm.target = "/pair/confirm";
  confirm.headers = {{"Accept", "application/json"}};
  confirm.json_body = confirmation_body(server::desktop_name(), pin, support::uuid_v4(), metadata->id);
  auto confirmed = co_await client->send(confirm);
  if (!confirmed) co_return support::fail("Secure pairing failed: " + confirmed.error());
  if (confirmed->status == 409) co_return support::fail(limit_text("The other computer already has {} linked computers"));
  if (confirmed->status >= 400) co_return support::fail("The code was rejected or expired");
  auto confirmation = read_pairing_confirmation(confirmed->body);
  if (!confirmation) co_return support::fail("Invalid pairing confirmation: " + confirmation.error());
  if (confirmation->token.size() < 32 || confirmation->platform != "computer")
    co_return support::fail("The other computer returned an invalid credential");

  // 14-15: stored; the limit is checked again under the lock that covers the write.
  StoredComputerLink link{metadata->desktop_id, metadata->desktop_name, chosen.to_string(),
                          lower(metadata->certificate_sha256), std::move(confirmation->token)};
  {
    std::lock_guard lock(shared_->links_mutex);
    std::vector<StoredComputerLink> next = shared_->links;
    auto same = std::find_if(next.begin(), next.end(), [&](const auto& l) { return l.id == link.id; });
    if (same != next.end()) {
      *same = link;
    } else {
      if (next.size() >= kMaxLinks) co_return support::fail(limit_text("You can link up to {} computers"));
      next.push_back(link);
    }
    if (auto written = persist_links(shared_->path, next); !written) co_return support::fail(written.error());
    shared_->links = std::move(next);
  }
  co_return link.public_view();
}

asio::awaitable<support::Status> ComputerLinkStore::revoke_remote(std::string id) const {
  if (auto error = load_error()) co_return support::fail(*error);
  auto link = get(id);
  if (!link) co_return support::fail("Linked computer not found");
  auto address = parse_ip_address(link->address);
  if (!address) co_return support::fail("Saved computer address is invalid");
  auto client = pinned_client(link->fingerprint);
  if (!client) co_return support::fail(client.error());
  HttpCall call;
  call.method = "POST";
  call.host = host_text(*address);
  call.port = kPeerTlsPort;
  call.target = "/computer/revoke-self";
  call.headers = {{"Authorization", "Bearer " + link->token}};
  auto answered = co_await client->send(call);
  if (!answered)
    co_return support::fail(
        "The other computer is offline. Try again when it is online, or forget it locally and revoke this computer "
        "there later");
  // Only a 2xx says the other computer forgot this one: redirects are not followed, so a 1xx or
  // 3xx came from something else, and removing the link here would leave it paired there.
  if (answered->status < 200 || answered->status >= 300)
    co_return support::fail(
        "The other computer could not revoke the link. You can forget it locally and revoke this computer there "
        "later");
  co_return support::Status{};
}

}  // namespace computer_control

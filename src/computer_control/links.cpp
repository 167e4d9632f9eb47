// The link store: computer-links.json read and checked at start, and the operations that
// read, remove and reset the links. Memory follows the file: a list changes only after its file
// was written.
#include <arpa/inet.h>

#include <algorithm>
#include <system_error>

#include "computer_control/records.h"
#include "server/config.h"
#include "support/json.h"
#include "support/private_file.h"

namespace computer_control {

namespace detail {

support::Status expect_object(const nlohmann::json& value, std::string_view record) {
  if (value.is_object()) return {};
  return support::fail("invalid type: " + std::string(value.type_name()) + ", expected " + std::string(record));
}

support::Result<std::string> string_field(const nlohmann::json& object, std::string_view key, std::string_view record) {
  auto it = object.find(key);
  if (it == object.end()) return support::fail("missing field `" + std::string(key) + "` in " + std::string(record));
  if (!it->is_string())
    return support::fail("invalid type: " + std::string(it->type_name()) + ", expected a string for `" +
                         std::string(key) + "` in " + std::string(record));
  return it->get<std::string>();
}

}  // namespace detail

namespace {

constexpr std::string_view kLinkRecord = "struct StoredComputerLink";
constexpr std::string_view kInvalidRecords = "Saved computer links contain invalid records";
constexpr std::string_view kCannotRead = "Saved computer links cannot be read: ";

}  // namespace

nlohmann::ordered_json to_json(const LinkedComputer& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = c.id;
  j["name"] = c.name;
  j["address"] = c.address;
  j["fingerprint"] = c.fingerprint;
  return j;
}

std::optional<boost::asio::ip::address> parse_ip_address(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string copy(text);
  unsigned char buf[16];
  if (::inet_pton(AF_INET, copy.c_str(), buf) == 1) {
    boost::asio::ip::address_v4::bytes_type b;
    std::copy_n(buf, 4, b.begin());
    return boost::asio::ip::address(boost::asio::ip::address_v4(b));
  }
  if (::inet_pton(AF_INET6, copy.c_str(), buf) == 1) {
    boost::asio::ip::address_v6::bytes_type b;
    std::copy_n(buf, 16, b.begin());
    return boost::asio::ip::address(boost::asio::ip::address_v6(b));
  }
  return std::nullopt;
}

std::string host_text(const boost::asio::ip::address& address) {
  if (address.is_v6()) return "[" + address.to_string() + "]";
  return address.to_string();
}

std::string links_file_text(std::span<const StoredComputerLink> links) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& l : links) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = l.id;
    j["name"] = l.name;
    j["address"] = l.address;
    j["fingerprint"] = l.fingerprint;
    j["token"] = l.token;
    array.push_back(std::move(j));
  }
  // Names are stored as received: bytes that are not UTF-8 are replaced rather than refused.
  return array.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

support::Result<std::vector<StoredComputerLink>> parse_links_file(std::string_view bytes) {
  auto parsed = support::parse_json_strict(bytes);
  if (!parsed) return support::fail(parsed.error());
  if (!parsed->is_array())
    return support::fail("invalid type: " + std::string(parsed->type_name()) + ", expected a sequence");
  std::vector<StoredComputerLink> links;
  for (const auto& item : *parsed) {
    if (auto ok = detail::expect_object(item, kLinkRecord); !ok) return support::fail(ok.error());
    StoredComputerLink link;
    std::pair<const char*, std::string*> fields[] = {{"id", &link.id},
                                                     {"name", &link.name},
                                                     {"address", &link.address},
                                                     {"fingerprint", &link.fingerprint},
                                                     {"token", &link.token}};
    for (auto& [key, out] : fields) {
      auto value = detail::string_field(item, key, kLinkRecord);
      if (!value) return support::fail(value.error());
      *out = std::move(*value);
    }
    links.push_back(std::move(link));
  }
  return links;
}

support::Status validate_links(std::span<const StoredComputerLink> links) {
  if (links.size() > kMaxLinks) return support::fail(std::string(kInvalidRecords));
  for (std::size_t i = 0; i < links.size(); ++i) {
    const auto& l = links[i];
    const bool repeated =
        std::any_of(links.begin(), links.begin() + static_cast<std::ptrdiff_t>(i), [&](const auto& e) { return e.id == l.id; });
    if (l.id.empty() || repeated || l.token.size() < 32 || l.fingerprint.size() != 64 || !parse_ip_address(l.address))
      return support::fail(std::string(kInvalidRecords));
  }
  return {};
}

support::Status persist_links(const std::optional<std::filesystem::path>& path,
                              std::span<const StoredComputerLink> links) {
  if (!path) return support::fail("configuration directory unavailable");
  const auto parent = path->parent_path();
  if (parent.empty()) return support::fail("invalid computer links path");
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return support::fail(ec.message());
  std::string text;
  try {
    text = links_file_text(links);
  } catch (const std::exception& e) {
    return support::fail(e.what());
  }
  return support::write_private_file(*path, text);
}

// ---- The store ---------------------------------------------------------------------------------

ComputerLinkStore::ComputerLinkStore(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

ComputerLinkStore ComputerLinkStore::load() {
  auto dir = server::config_dir();
  if (!dir) {
    auto shared = std::make_shared<Shared>();
    shared->load_error = "Configuration directory unavailable";
    return ComputerLinkStore(std::move(shared));
  }
  return load_from(*dir / kLinksFile);
}

ComputerLinkStore ComputerLinkStore::load_from(std::optional<std::filesystem::path> path) {
  auto shared = std::make_shared<Shared>();
  shared->path = std::move(path);
  if (!shared->path) {
    shared->load_error = "Configuration directory unavailable";
    return ComputerLinkStore(std::move(shared));
  }
  auto bytes = support::read_file(*shared->path);
  if (!bytes) {
    if (!bytes.error().missing) shared->load_error = std::string(kCannotRead) + bytes.error().reason;
    return ComputerLinkStore(std::move(shared));
  }
  auto links = parse_links_file(*bytes);
  if (!links) {
    shared->load_error = std::string(kCannotRead) + links.error();
    return ComputerLinkStore(std::move(shared));
  }
  if (auto valid = validate_links(*links); !valid) {
    shared->load_error = valid.error();
    return ComputerLinkStore(std::move(shared));
  }
  shared->links = std::move(*links);
  return ComputerLinkStore(std::move(shared));
}

std::optional<std::string> ComputerLinkStore::load_error() const {
  std::lock_guard lock(shared_->error_mutex);
  return shared_->load_error;
}

const std::optional<std::filesystem::path>& ComputerLinkStore::path() const { return shared_->path; }

support::Result<std::vector<LinkedComputer>> ComputerLinkStore::read() const {
  if (auto error = load_error()) return support::fail(*error);
  return list();
}

std::vector<LinkedComputer> ComputerLinkStore::list() const {
  std::lock_guard lock(shared_->links_mutex);
  std::vector<LinkedComputer> out;
  out.reserve(shared_->links.size());
  for (const auto& l : shared_->links) out.push_back(l.public_view());
  return out;
}

std::optional<StoredComputerLink> ComputerLinkStore::get(std::string_view id) const {
  std::lock_guard lock(shared_->links_mutex);
  for (const auto& l : shared_->links)
    if (l.id == id) return l;
  return std::nullopt;
}

bool ComputerLinkStore::contains_all(std::span<const std::string> ids) const {
  std::lock_guard lock(shared_->links_mutex);
  return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
    return std::any_of(shared_->links.begin(), shared_->links.end(), [&](const auto& l) { return l.id == id; });
  });
}

support::Status ComputerLinkStore::unlink(std::string_view id) const {
  if (auto error = load_error()) return support::fail(*error);
  std::lock_guard lock(shared_->links_mutex);
  auto& links = shared_->links;
  auto it = std::find_if(links.begin(), links.end(), [&](const auto& l) { return l.id == id; });
  if (it == links.end()) return support::fail("Linked computer not found");
  std::vector<StoredComputerLink> next;
  for (const auto& l : links)
    if (l.id != id) next.push_back(l);
  if (auto written = persist_links(shared_->path, next); !written) return written;
  links = std::move(next);
  return {};
}

support::Status ComputerLinkStore::reset() const {
  std::lock_guard error_lock(shared_->error_mutex);
  std::lock_guard links_lock(shared_->links_mutex);
  if (auto written = persist_links(shared_->path, {}); !written) return written;
  shared_->links.clear();
  shared_->load_error.reset();
  return {};
}

}  // namespace computer_control

// Nearby discovery: the TXT and name rules over resolved services as a table, and the real
// Avahi browser inside tests/discovery/avahi_namespace.sh against services that avahi-publish
// announces for addresses on the namespace's link, some with listeners on 4177.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <thread>

#include "computer_control/computer_control.h"
#include "fixtures/common.h"
#include "net_helpers.h"

namespace computer_control {
namespace {

using boost::asio::ip::make_address_v4;
using namespace std::chrono_literals;

constexpr const char* kOwnId = "local-desktop-0000-aaaa";
const std::string kFp = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

ResolvedService service(std::string name, std::string id, std::string fp = kFp, std::string version = "3",
                        std::uint16_t port = 4177) {
  ResolvedService s;
  s.full_name = std::move(name) + "._brisquell._tcp.local";
  s.port = port;
  s.txt = {{"id", std::move(id)}, {"version", std::move(version)}, {"tls", "4180"}, {"fp", std::move(fp)}};
  s.ipv4 = {make_address_v4("10.0.0.5")};
  return s;
}

TEST(NearbyEntry, Rules) {
  struct Case {
    const char* what;
    ResolvedService s;
    bool kept;
  };
  auto without = [](ResolvedService s, std::string_view key) {
    std::erase_if(s.txt, [&](const auto& kv) { return kv.first == key; });
    return s;
  };
  auto valueless = [](ResolvedService s, std::string_view key) {
    for (auto& kv : s.txt)
      if (kv.first == key) kv.second.reset();
    return s;
  };
  auto no_addresses = [](ResolvedService s) {
    s.ipv4.clear();
    return s;
  };
  std::string upper = kFp;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<Case> cases = {
      {"a good one", service("Desk", "peer-1"), true},
      {"upper-case fp", service("Desk", "peer-1", upper), true},
      {"no tls key is fine", without(service("Desk", "peer-1"), "tls"), true},
      {"no id", without(service("Desk", "peer-1"), "id"), false},
      {"an id without a value", valueless(service("Desk", "peer-1"), "id"), false},
      {"no fp", without(service("Desk", "peer-1"), "fp"), false},
      {"our own id", service("Desk", kOwnId), false},
      {"an empty id", service("Desk", ""), false},
      {"a 129-byte id", service("Desk", std::string(129, 'i')), false},
      {"a 128-byte id", service("Desk", std::string(128, 'i')), true},
      {"version 2", service("Desk", "peer-1", kFp, "2"), false},
      {"no version", without(service("Desk", "peer-1"), "version"), false},
      {"port 4180", service("Desk", "peer-1", kFp, "3", 4180), false},
      {"a 63-character fp", service("Desk", "peer-1", kFp.substr(1)), false},
      {"a non-hex fp", service("Desk", "peer-1", "g" + kFp.substr(1)), false},
      {"no IPv4 address", no_addresses(service("Desk", "peer-1")), false},
  };
  for (const auto& c : cases) EXPECT_EQ(nearby_entry(c.s, kOwnId).has_value(), c.kept) << c.what;

  auto entry = nearby_entry(service("  Studio Mac ", "peer-1", upper), kOwnId);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, "Studio Mac");
  EXPECT_EQ(entry->fingerprint, upper);  // as received
  EXPECT_EQ(entry->id, "peer-1");
}

// A browser that hands out a fixed list of services, then nothing until the deadline.
class ListBrowser final : public ServiceBrowser {
 public:
  ListBrowser(std::vector<ResolvedService> list, std::string& browsed) : list_(std::move(list)), browsed_(browsed) {}
  support::Status browse(std::string_view type) override {
    browsed_ = std::string(type);
    return {};
  }
  std::optional<ResolvedService> next(std::chrono::steady_clock::time_point deadline, bool&) override {
    if (next_ < list_.size()) return list_[next_++];
    std::this_thread::sleep_until(deadline);
    return std::nullopt;
  }
  void stop() override {}

 private:
  std::vector<ResolvedService> list_;
  std::string& browsed_;
  std::size_t next_ = 0;
};

class AddressConnector final : public Connector {
 public:
  std::optional<std::chrono::nanoseconds> attempt(const boost::asio::ip::address_v4& a, std::uint16_t port,
                                                  std::chrono::milliseconds) const override {
    EXPECT_EQ(port, 4177);
    if (a == make_address_v4("10.0.0.66")) return std::nullopt;  // refuses
    if (a == make_address_v4("10.0.0.7")) return 20ms;
    return 5ms;
  }
};

TEST(DiscoverNearby, OneEntryPerIdFirstSightingWins) {
  fixtures::TempConfigDir config;
  std::ofstream(config.path() / "desktop-id") << kOwnId;
  auto with_address = [](ResolvedService s, const char* a) {
    s.ipv4 = {make_address_v4(a)};
    return s;
  };
  std::string upper = kFp;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::vector<ResolvedService> list = {
      with_address(service("beta", "id-b"), "10.0.0.7"),
      with_address(service("Beta 2", "id-b", upper), "10.0.0.8"),  // same id, same fp in capitals: joins
      with_address(service("Impostor", "id-b", std::string(64, 'e')), "10.0.0.9"),  // same id, another cert
      with_address(service("Beta", "id-c"), "10.0.0.20"),
      with_address(service("Zed", "id-z"), "10.0.0.66"),  // refuses: left out
      with_address(service("Be", "id-d"), "10.0.0.30"),
  };
  DiscoveryTools tools;
  std::string browsed;
  tools.browser = [&]() -> support::Result<std::unique_ptr<ServiceBrowser>> {
    return std::unique_ptr<ServiceBrowser>(std::make_unique<ListBrowser>(list, browsed));
  };
  tools.connector = std::make_shared<AddressConnector>();
  tools.browse_time = 50ms;
  auto found = discover_nearby_computers(tools);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(browsed, "_brisquell._tcp");
  const std::vector<NearbyComputer> expected = {
      {"id-d", "Be", "10.0.0.30", kFp},
      {"id-c", "Beta", "10.0.0.20", kFp},
      {"id-b", "beta", "10.0.0.8", kFp},
  };
  EXPECT_EQ(*found, expected);

  tools.browser = []() -> support::Result<std::unique_ptr<ServiceBrowser>> { return support::fail("no daemon"); };
  EXPECT_EQ(discover_nearby_computers(tools).error(), "no daemon");
}

// ---- The real browser ----------------------------------------------------------------------

constexpr const char* kInside = "ORBALUNE_AVAHI_NS_INNER";

TEST(AvahiDiscovery, InANamespaceOfItsOwn) {
  if (std::getenv(kInside)) GTEST_SKIP() << "already inside the namespace";
  fixtures::TempDir work;
  std::array<char, 4096> self{};
  ASSERT_GT(::readlink("/proc/self/exe", self.data(), self.size() - 1), 0);
  const std::string script = fixtures::test_source("discovery/avahi_namespace.sh").string();
  auto out = fixtures::run_command("sh '" + script + "' '" + work.path().string() + "' '" + self.data() +
                                   "' --gtest_filter=AvahiInNamespace.* --gtest_brief=0 2>&1");
  if (out.status == 77) GTEST_SKIP() << out.output;
  EXPECT_EQ(out.status, 0) << out.output;
  EXPECT_NE(out.output.find("[       OK ] AvahiInNamespace.BrowsesPublishedComputers"), std::string::npos) << out.output;
}

// A listener on address:4177 that never accepts (connects complete in its backlog).
class Listener {
 public:
  explicit Listener(const char* address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(4177);
    sa.sin_addr.s_addr = htonl(make_address_v4(address).to_uint());
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd_, 128) == 0;
  }
  ~Listener() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

TEST(AvahiInNamespace, BrowsesPublishedComputers) {
  if (!std::getenv(kInside)) GTEST_SKIP() << "runs inside the namespace that AvahiDiscovery builds";
  fixtures::TempConfigDir config;
  std::ofstream(config.path() / "desktop-id") << kOwnId;
  fixtures::TempDir work;

  struct Published {
    const char* name;
    const char* address;  // on lan0
    bool listening;
    std::string txt;
    int port = 4177;
  };
  const std::string good = "version=3 tls=4180 fp=" + kFp;
  std::string upper = kFp;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<Published> published = {
      {"Beta", "10.213.0.11", true, "id=id-beta " + good},
      {"alpha", "10.213.0.12", true, "id=id-alpha " + good},
      {"Beta 2", "10.213.0.13", true, "id=id-beta2 " + good},
      {"Old", "10.213.0.14", true, "id=id-old version=2 tls=4180 fp=" + kFp},
      {"Wrong Port", "10.213.0.15", true, "id=id-port " + good, 4180},
      {"Short", "10.213.0.16", true, "id=id-short version=3 fp=" + kFp.substr(1)},
      {"Not Hex", "10.213.0.17", true, "id=id-hex version=3 fp=" + std::string(63, 'a') + "x"},
      {"Myself", "10.213.0.18", true, std::string("id=") + kOwnId + " " + good},
      {"Refusing", "10.213.0.19", false, "id=id-refusing " + good},
      {"Gamma slow", "10.213.0.21", false, "id=id-gamma version=3 fp=" + kFp},
      {"Gamma fast", "10.213.0.22", true, "id=id-gamma version=3 fp=" + upper},
  };
  std::vector<std::unique_ptr<Listener>> listeners;
  std::vector<std::unique_ptr<testing::Background>> publishers;
  for (std::size_t i = 0; i < published.size(); ++i) {
    const auto& p = published[i];
    ASSERT_EQ(fixtures::run_command(std::string("ip addr add ") + p.address + "/24 dev lan0 2>&1").status, 0);
    if (p.listening) {
      listeners.push_back(std::make_unique<Listener>(p.address));
      ASSERT_TRUE(listeners.back()->ok()) << p.address;
    }
    const std::string host = "peer" + std::to_string(i) + ".local";
    const std::string log = (work.path() / ("publish" + std::to_string(i))).string();
    publishers.push_back(std::make_unique<testing::Background>(
        "avahi-publish -a -R " + host + " " + p.address + " >" + log + ".a 2>&1 & avahi-publish -s -H " + host + " '" +
        p.name + "' _brisquell._tcp " + std::to_string(p.port) + " " + p.txt + " >" + log + ".s 2>&1; wait"));
  }
  // Every service established before browsing.
  for (std::size_t i = 0; i < published.size(); ++i) {
    const std::string log = (work.path() / ("publish" + std::to_string(i) + ".s")).string();
    ASSERT_TRUE(fixtures::eventually([&] {
      std::ifstream in(log);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      return text.find("Established") != std::string::npos;
    }, 20s))
        << published[i].name;
  }

  const auto start = std::chrono::steady_clock::now();
  auto found = discover_nearby_computers();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(found) << found.error();
  EXPECT_GE(took, 3s);
  std::vector<std::string> names;
  for (const auto& c : *found) names.push_back(c.name);
  ASSERT_EQ(names.size(), 4u) << ::testing::PrintToString(names);
  // Upper-case names first, a name before the longer names it begins; id-gamma's name is that
  // of its first sighting, either of its two services.
  EXPECT_EQ(names[0], "Beta");
  EXPECT_EQ(names[1], "Beta 2");
  EXPECT_TRUE(names[2] == "Gamma slow" || names[2] == "Gamma fast") << names[2];
  EXPECT_EQ(names[3], "alpha");
  EXPECT_EQ((*found)[0], (NearbyComputer{"id-beta", "Beta", "10.213.0.11", kFp}));
  EXPECT_EQ((*found)[3], (NearbyComputer{"id-alpha", "alpha", "10.213.0.12", kFp}));
  EXPECT_EQ((*found)[2].id, "id-gamma");
  EXPECT_EQ((*found)[2].address, "10.213.0.22");
}

}  // namespace
}  // namespace computer_control

// The DNS service advertisement: what is announced and where, the refusal when no daemon runs,
// and the announcement as the real avahi-browse sees it, with dbus-daemon and avahi-daemon
// started inside private network and mount namespaces (avahi_namespace.sh).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "discovery/dns_sd.h"
#include "platform/sim.h"
#include "server/config.h"
#include "fixtures/paired_state.h"
#include "transport_security/identity.h"

namespace {

server::ConnectionEndpoint endpoint(std::string interface, std::string address) {
  server::ConnectionEndpoint e;
  e.interface = std::move(interface);
  e.address = std::move(address);
  return e;
}

struct Output {
  int status = -1;
  std::string text;
};

Output run(const std::string& command) {
  Output out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.text.append(buf.data(), n);
  const int status = ::pclose(p);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

TEST(DnsServiceDescription, NamesPropertiesAndInterfaces) {
  const std::vector<server::ConnectionEndpoint> endpoints = {
      endpoint("en0", "192.168.1.20"), endpoint("en0", "10.0.0.3"), endpoint("utun3", "10.8.0.2"),
      endpoint("en7", "192.168.2.3")};
  auto d = server::discovery_service_description("3f2a9c1d0b1e4f5a6b7c", "Studio Mac", std::string(64, 'f'), endpoints,
                                                 server::PortPlan{});
  EXPECT_EQ(d.instance_name, "Studio Mac");
  EXPECT_EQ(d.host_name, "brisquell-3f2a9c1d.local");
  EXPECT_EQ(d.port, 4177);
  using Txt = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(d.txt, (Txt{{"id", "3f2a9c1d0b1e4f5a6b7c"}, {"version", "3"}, {"tls", "4180"}, {"fp", std::string(64, 'f')}}));
  EXPECT_EQ(d.interfaces, (std::vector<std::string>{"en0", "en0", "en7"}));
  using Addresses = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(d.addresses, (Addresses{{"en0", "192.168.1.20"}, {"en0", "10.0.0.3"}, {"en7", "192.168.2.3"}}));

  // A Mac whose only IPv4 interface is a tunnel announces on the tunnel.
  EXPECT_EQ(server::advertised_interfaces({endpoint("utun3", "10.8.0.2"), endpoint("utun4", "10.9.0.2")}),
            std::vector<std::string>{"utun3"});
  // Without any endpoint the announcement is not limited to interfaces.
  auto none = server::discovery_service_description("3f2a9c1d0b1e4f5a6b7c", "Mac", "", {}, server::PortPlan{});
  EXPECT_TRUE(none.interfaces.empty());
  EXPECT_TRUE(none.addresses.empty());
  EXPECT_EQ(none.txt.back(), (std::pair<std::string, std::string>{"fp", ""}));
}

TEST(DnsServiceDescription, PortAndTlsKeyFollowTheListenersPort) {
  const std::vector<server::ConnectionEndpoint> endpoints = {endpoint("en0", "192.168.1.20")};
  const std::pair<std::uint16_t, const char*> cases[] = {{5000, "5003"}, {65531, "65534"}, {4177, "4180"}};
  for (const auto& [p, tls] : cases) {
    auto d = server::discovery_service_description("3f2a9c1d0b1e4f5a6b7c", "Studio Mac", "", endpoints,
                                                   server::PortPlan::for_port(p));
    EXPECT_EQ(d.port, p);
    ASSERT_EQ(d.txt.size(), 4u);
    EXPECT_EQ(d.txt[2], (std::pair<std::string, std::string>{"tls", tls})) << p;
  }
}

TEST(DnsServiceAdvertisement, NoDaemonMeansNoAdvertisementAndOneLine) {
  fixtures::TempConfigDir config;
  fixtures::TempDir nowhere;
  fixtures::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (nowhere.path() / "no_bus").string());
  fixtures::LogCapture logs;
  fixtures::PairedState t;
  EXPECT_FALSE(server::advertise_discovery_service(t.state, server::PortPlan{}));
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("[brisquell] nearby discovery unavailable: ")) << lines[0];
}

// ---- A real browser ---------------------------------------------------------------------------

// avahi-browse -p escapes characters of names as \DDD (decimal).
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 3)))));
      i += 3;
    } else if (s[i] == '\\' && i + 1 < s.size()) {
      out.push_back(s[++i]);
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto end = line.find(sep, start);
    parts.push_back(line.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

constexpr const char* kInsideVariable = "ORBALUNE_AVAHI_NS_INNER";
constexpr const char* kDeskName = "Orbalune Test Desk";

TEST(DnsServiceAdvertisement, SeenByAvahiBrowse) {
  if (std::getenv(kInsideVariable)) GTEST_SKIP() << "already inside the namespace";
  fixtures::TempDir work;
  std::array<char, 4096> self{};
  ASSERT_GT(::readlink("/proc/self/exe", self.data(), self.size() - 1), 0);
  const std::string script = fixtures::test_source("discovery/avahi_namespace.sh").string();
  auto out = run("sh '" + script + "' '" + work.path().string() + "' '" + self.data() +
                 "' --gtest_filter=AvahiInNamespace.* --gtest_brief=0");
  if (out.status == 77) GTEST_SKIP() << out.text;
  EXPECT_EQ(out.status, 0) << out.text;
  // The inner test ran rather than skipped.
  EXPECT_NE(out.text.find("[       OK ] AvahiInNamespace.ServiceTypePortAndTxtKeys"), std::string::npos) << out.text;
  std::printf("%s\n", out.text.c_str());
}

TEST(AvahiInNamespace, ServiceTypePortAndTxtKeys) {
  if (!std::getenv(kInsideVariable))
    GTEST_SKIP() << "runs inside the namespace that DnsServiceAdvertisement.SeenByAvahiBrowse builds";
  fixtures::TempConfigDir config;
  platform::sim_set("computerName", kDeskName);
  fixtures::LogCapture logs;
  auto state = server::make_bare_state(std::string(64, 'd'));
  auto identity = transport_security::TransportIdentity::load_or_create(server::config_dir());
  ASSERT_TRUE(identity) << identity.error();
  state.transport_identity = *identity;
  const std::string id = server::desktop_id();

  auto advertisement = server::advertise_discovery_service(state, server::PortPlan{});
  ASSERT_TRUE(advertisement) << testing::PrintToString(logs.lines());
  EXPECT_TRUE(logs.contains(std::string("[brisquell] advertised nearby desktop as ") + kDeskName))
      << testing::PrintToString(logs.lines());
  EXPECT_EQ(advertisement->description().interfaces, std::vector<std::string>{"lan0"});

  std::vector<std::string> resolved;
  std::string last;
  for (int attempt = 0; attempt < 40 && resolved.empty(); ++attempt) {
    auto browse = run("avahi-browse -rpt _brisquell._tcp");
    last = browse.text;
    for (const auto& line : split(browse.text, '\n')) {
      auto fields = split(line, ';');
      if (fields.size() >= 10 && fields[0] == "=" && unescape(fields[3]) == kDeskName) resolved = fields;
    }
    if (resolved.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_FALSE(resolved.empty()) << last;
  EXPECT_EQ(resolved[1], "lan0");
  EXPECT_EQ(resolved[2], "IPv4");
  EXPECT_EQ(resolved[4], "_brisquell._tcp");
  EXPECT_EQ(resolved[5], "local");
  EXPECT_EQ(resolved[6], "brisquell-" + id.substr(0, 8) + ".local");
  EXPECT_EQ(resolved[7], "10.213.0.1");
  EXPECT_EQ(resolved[8], "4177");
  const std::string& txt = resolved[9];
  EXPECT_NE(txt.find("\"id=" + id + "\""), std::string::npos) << txt;
  EXPECT_NE(txt.find("\"version=3\""), std::string::npos) << txt;
  EXPECT_NE(txt.find("\"tls=4180\""), std::string::npos) << txt;
  EXPECT_NE(txt.find("\"fp=" + *identity->fingerprint + "\""), std::string::npos) << txt;

  // Dropping the handle withdraws the service.
  advertisement.reset();
  bool gone = false;
  for (int attempt = 0; attempt < 40 && !gone; ++attempt) {
    auto browse = run("avahi-browse -pt _brisquell._tcp");
    last = browse.text;
    gone = browse.text.find("_brisquell._tcp") == std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_TRUE(gone) << last;
  platform::sim_reset();
}

}  // namespace

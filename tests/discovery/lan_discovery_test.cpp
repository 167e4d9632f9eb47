// The discovery request and reply texts.
#include <gtest/gtest.h>

#include "discovery/lan_discovery.h"

namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(LanDiscoveryRequest, OnlyTheExactTwentyBytes) {
  EXPECT_TRUE(server::is_lan_discovery_request(bytes("ORBALUNE_DISCOVER_V1")));
  EXPECT_FALSE(server::is_lan_discovery_request(bytes("ORBALUNE_DISCOVER_V1\n")));
  EXPECT_FALSE(server::is_lan_discovery_request(bytes(std::string("ORBALUNE_DISCOVER_V1\0", 21))));
  EXPECT_FALSE(server::is_lan_discovery_request(bytes("ORBALUNE_DISCOVER_V")));
  EXPECT_FALSE(server::is_lan_discovery_request(bytes("orbalune_discover_v1")));
  EXPECT_FALSE(server::is_lan_discovery_request(bytes("")));
  EXPECT_FALSE(server::is_lan_discovery_request(bytes("ORBALUNE_HERE_V1\nid\nname\n4177")));
}

TEST(LanDiscoveryReply, FourLinesWithoutTrailingLineFeed) {
  EXPECT_EQ(server::lan_discovery_response("3f2a9c1d0b1e4f5a", "Studio Mac", 4177),
            "ORBALUNE_HERE_V1\n3f2a9c1d0b1e4f5a\nStudio Mac\n4177");
  EXPECT_EQ(server::lan_discovery_response("id", "n", 0), "ORBALUNE_HERE_V1\nid\nn\n0");
  EXPECT_EQ(server::lan_discovery_response("id", "n", 65535), "ORBALUNE_HERE_V1\nid\nn\n65535");
}

TEST(LanDiscoveryReply, FieldsCleanedOfControlsAndCutToEightyCharacters) {
  struct Case {
    std::string name;
    std::string announced;
  };
  const std::string hundred(100, 'n');
  // 100 two-byte characters: cut after 80 characters, i.e. 160 bytes.
  std::string umlauts;
  for (int i = 0; i < 100; ++i) umlauts += "\xC3\xA4";
  const Case cases[] = {
      {"Studio\tMac", "StudioMac"},
      {"Studio\nMac\r", "StudioMac"},
      {std::string("Nul\0l", 5), "Null"},
      {"Del\x7F" "ete", "Delete"},
      {"C1\xC2\x85" "next\xC2\x9F" "end", "C1nextend"},   // U+0085 and U+009F are controls
      {"keep\xC2\xA0space", "keep\xC2\xA0space"},          // U+00A0 is not
      {hundred, std::string(80, 'n')},
      {umlauts, umlauts.substr(0, 160)},
      // Controls are removed before the cut: 80 letters remain after 10 tabs.
      {std::string(10, '\t') + hundred, std::string(80, 'n')},
      {"bad\xFF" "byte", "bad\xEF\xBF\xBD" "byte"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server::lan_discovery_response("id", c.name, 4177), "ORBALUNE_HERE_V1\nid\n" + c.announced + "\n4177")
        << testing::PrintToString(c.name);
  }
  // The id is cleaned the same way.
  EXPECT_EQ(server::lan_discovery_response("a\nb" + std::string(100, 'i'), "n", 1),
            "ORBALUNE_HERE_V1\nab" + std::string(78, 'i') + "\nn\n1");
}

TEST(LanDiscoveryReply, NeverLongerThan664Bytes) {
  std::string widest;
  for (int i = 0; i < 200; ++i) widest += "\xF0\x9F\x98\x80";  // four bytes each
  const std::string reply = server::lan_discovery_response(widest, widest, 65535);
  EXPECT_EQ(reply.size(), 664u);
  EXPECT_EQ(std::count(reply.begin(), reply.end(), '\n'), 3);
}

}  // namespace

// The address check of "open_url" actions: known cases, and the same answers as Node's URL
// (a WHATWG parser) over a generated corpus.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "deck_actions/url.h"
#include "fixtures/common.h"

using nlohmann::json;

namespace {

std::string scheme_or_failure(std::string_view text) {
  auto scheme = deck_actions::absolute_url_scheme(text);
  return scheme ? *scheme : "FAIL";
}

// Pieces the corpus is assembled from.
const std::vector<std::string> kSchemes = {"http", "HTTPS", "https", "ftp", "file", "ws", "mailto", "foo", "h+t.p-",
                                           "1http", "", "ht tp", "javascript"};
const std::vector<std::string> kSeparators = {":", "://", ":/", ":\\\\", ":///", ":/\\", "://\t"};
const std::vector<std::string> kUserinfo = {"", "user@", "user:pw@", "@", "a@b@", ":@", "us er@"};
const std::vector<std::string> kHosts = {
    "example.com", "EXAMPLE.com", "exa mple.com", "ex%41mple.com", "ex%2541.com", "1.2.3.4", "1.2.3.256",
    "0x7f.1", "999999999999", "4294967295", "4294967296", "0300.0250.1", "09.1", "[::1]", "[::1", "[1:2:3:4:5:6:7:8:9]",
    "[::ffff:1.2.3.4]", "[1::2::3]", "[::1.2.3.256]", "[0:0:0:0:0:0:0:0]", "[::01.2.3.4]", "b\xC3\xBC" "cher.de",
    "\xE4\xBE\x8B\xE3\x81\x88.\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88", "xn--bcher-kva.de", "xn--abc", "a..b", "",
    "host.", "[::1]x", "a<b", "a^b", "a|b", "%", "ex%00.com", "-.com", "a_b.com", "\xEF\xBC\x91.\xEF\xBC\x92",
    "1.2.3.4.5", "1.2.3.", "0x", "0xg.com", "ex\xC2\xA0" "ample.com", "a%zz.com", "x.1", "x.09", "EXAMPLE.XN--P1AI"};
const std::vector<std::string> kPorts = {"", ":", ":80", ":65535", ":65536", ":8a", ":0080", "::80", ":99999999999999"};
const std::vector<std::string> kTails = {"", "/", "/path?q#f", "?q", "#f", "\\x", "/a b", "/%zz", " "};

std::vector<std::string> corpus() {
  std::vector<std::string> out;
  std::mt19937 random(20261217);
  auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
  for (int i = 0; i < 6000; ++i)
    out.push_back(pick(kSchemes) + pick(kSeparators) + pick(kUserinfo) + pick(kHosts) + pick(kPorts) + pick(kTails));
  // Every host with the common form, so none is left to chance.
  for (const auto& host : kHosts)
    for (const char* scheme : {"https://", "foo://", "file://"}) out.push_back(scheme + host + "/x");
  for (const char* text : {"  https://example.com  ", "\x01https://example.com\x1f", "https://ex\tam\nple.com",
                           "http:example.com", "http:", "https://", "mailto:x", "file:", "file:C:/x", "file://C|/x",
                           "file://localhost/x", "file://host:80/", "foo:", "foo://", "foo://@x", "foo://:80"})
    out.push_back(text);
  return out;
}

}  // namespace

TEST(UrlCheck, KnownAddresses) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://example.com/path?q=1#top", "https"},
      {"HTTP://EXAMPLE.COM", "http"},
      {"http://user:pw@example.com:8080/", "http"},
      {"http://[::1]:80/", "http"},
      {"http://b\xC3\xBC" "cher.de/", "http"},
      {"http:example.com", "http"},
      {"ftp://example.com", "ftp"},
      {"mailto:someone@example.com", "mailto"},
      {"example.com", "FAIL"},
      {"/relative/path", "FAIL"},
      {"http://", "FAIL"},
      {"http://exa mple.com", "FAIL"},
      {"http://example.com:65536", "FAIL"},
      {"http://example.com:8a", "FAIL"},
      {"http://1.2.3.256", "FAIL"},
      {"http://[::1", "FAIL"},
      {"http://user@", "FAIL"},
      {"http://ex%2541.com", "FAIL"},
      {"http://xn--abc", "FAIL"},
      {"", "FAIL"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(scheme_or_failure(text), expected) << text;
}

// Node's URL is the oracle. Hosts made of symbols (such as a snowman) are left out of the
// corpus: IDNA 2008, which libidn2 applies after UTS #46 mapping, refuses them while browsers
// accept them.
TEST(UrlCheck, AgreesWithNodeOverAGeneratedCorpus) {
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed: no oracle to compare with";
  fixtures::TempDir dir;
  const auto input = dir.path() / "urls.jsonl";
  const auto output = dir.path() / "schemes.jsonl";
  const auto texts = corpus();
  {
    std::ofstream out(input);
    for (const auto& t : texts) out << json(t).dump(-1, ' ', true) << "\n";
  }
  const std::string script =
      "const fs=require('fs');"
      "const lines=fs.readFileSync(process.argv[2],'utf8').split('\\n').filter(l=>l.length);"
      "const out=lines.map(l=>{try{return JSON.stringify(new URL(JSON.parse(l)).protocol.slice(0,-1))}"
      "catch(e){return JSON.stringify('FAIL')}});"
      "fs.writeFileSync(process.argv[3],out.join('\\n')+'\\n');";
  const auto script_path = dir.path() / "oracle.js";
  std::ofstream(script_path) << script;
  const std::string command = "node " + script_path.string() + " " + input.string() + " " + output.string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(output);
  std::string line;
  std::size_t i = 0, mismatches = 0, http = 0, failures = 0;
  while (std::getline(in, line) && i < texts.size()) {
    const std::string oracle = json::parse(line).get<std::string>();
    const std::string ours = scheme_or_failure(texts[i]);
    http += oracle.starts_with("http");
    failures += oracle == "FAIL";
    if (oracle != ours && ++mismatches <= 20)
      ADD_FAILURE() << json(texts[i]).dump(-1, ' ', true) << ": node " << oracle << ", ours " << ours;
    ++i;
  }
  EXPECT_EQ(i, texts.size());
  EXPECT_EQ(mismatches, 0u);
  // The corpus reaches both answers often.
  EXPECT_GT(http, 200u);
  EXPECT_GT(failures, 500u);
  EXPECT_GT(texts.size() - failures - http, 500u);
}

// The link store against real files in a temporary configuration directory: what load makes of
// each kind of file, what the writers refuse while a load error is kept, the file they write,
// and a store whose file cannot be written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "computer_control/computer_control.h"
#include "fixtures/common.h"
#include "support/private_file.h"

namespace computer_control {
namespace {

namespace fs = std::filesystem;

const std::string kFp(64, 'a');
const std::string kToken(32, 't');

StoredComputerLink link(const std::string& id, const std::string& address = "192.168.1.20") {
  return {id, "Desk " + id, address, kFp, kToken};
}

std::string record(std::string_view id, std::string_view address, std::string_view fp = kFp,
                   std::string_view token = kToken) {
  std::ostringstream o;
  o << R"({"id":")" << id << R"(","name":"N","address":")" << address << R"(","fingerprint":")" << fp
    << R"(","token":")" << token << R"("})";
  return o.str();
}

std::string array(std::initializer_list<std::string> items) {
  std::string out = "[";
  for (const auto& i : items) out += (out.size() > 1 ? "," : "") + i;
  return out + "]";
}

void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

constexpr std::string_view kInvalid = "Saved computer links contain invalid records";
constexpr std::string_view kUnreadable = "Saved computer links cannot be read: ";

struct LoadCase {
  const char* what;
  std::optional<std::string> file;  // none: no file
  std::string error_prefix;         // empty: loads without an error
  std::size_t links = 0;
};

TEST(ComputerLinkStoreLoad, Table) {
  const std::vector<LoadCase> cases = {
      {"no file", std::nullopt, "", 0},
      {"empty array", "[]", "", 0},
      {"five records, IPv4 and IPv6",
       array({record("a", "10.0.0.1"), record("b", "fe80::1"), record("c", "::ffff:10.0.0.3"), record("d", "192.168.1.4"),
              record("e", "2001:db8::5")}),
       "", 5},
      {"extra keys are ignored", R"([{"id":"a","name":"N","address":"10.0.0.1","fingerprint":")" + kFp +
                                     R"(","token":")" + kToken + R"(","extra":1}])",
       "", 1},
      {"six records",
       array({record("a", "10.0.0.1"), record("b", "10.0.0.2"), record("c", "10.0.0.3"), record("d", "10.0.0.4"),
              record("e", "10.0.0.5"), record("f", "10.0.0.6")}),
       std::string(kInvalid)},
      {"the same id twice", array({record("a", "10.0.0.1"), record("a", "10.0.0.2")}), std::string(kInvalid)},
      {"an empty id", array({record("", "10.0.0.1")}), std::string(kInvalid)},
      {"a 31-character token", array({record("a", "10.0.0.1", kFp, std::string(31, 't'))}), std::string(kInvalid)},
      {"a 63-character fingerprint", array({record("a", "10.0.0.1", std::string(63, 'a'))}), std::string(kInvalid)},
      {"a 65-character fingerprint", array({record("a", "10.0.0.1", std::string(65, 'a'))}), std::string(kInvalid)},
      {"no IP address", array({record("a", "192.168.1.300")}), std::string(kInvalid)},
      {"a host name", array({record("a", "desk.local")}), std::string(kInvalid)},
      {"a leading zero", array({record("a", "010.0.0.1")}), std::string(kInvalid)},
      {"white space around", array({record("a", " 1.2.3.4")}), std::string(kInvalid)},
      {"an IPv6 scope id", array({record("a", "fe80::1%eth0")}), std::string(kInvalid)},
      {"a good record before a bad one", array({record("a", "10.0.0.1"), record("b", "nope")}), std::string(kInvalid)},
      {"not JSON", "not json", std::string(kUnreadable)},
      {"an object", R"({"id":"a"})", std::string(kUnreadable) + "invalid type: object"},
      {"a missing token", R"([{"id":"a","name":"N","address":"10.0.0.1","fingerprint":")" + kFp + R"("}])",
       std::string(kUnreadable) + "missing field `token` in struct StoredComputerLink"},
      {"a number for a name", R"([{"id":"a","name":5,"address":"10.0.0.1","fingerprint":")" + kFp +
                                  R"(","token":")" + kToken + R"("}])",
       std::string(kUnreadable) + "invalid type: number, expected a string for `name` in struct StoredComputerLink"},
      {"a key given twice", R"([{"id":"a","id":"b","name":"N","address":"10.0.0.1","fingerprint":")" + kFp +
                                R"(","token":")" + kToken + R"("}])",
       std::string(kUnreadable) + "duplicate key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fixtures::TempConfigDir dir;
    const fs::path file = dir.path() / kLinksFile;
    if (c.file) write(file, *c.file);
    const std::string before = c.file ? *c.file : "";

    auto store = ComputerLinkStore::load();
    EXPECT_EQ(store.path(), file);
    auto read = store.read();
    if (c.error_prefix.empty()) {
      EXPECT_FALSE(store.load_error());
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->size(), c.links);
      continue;
    }
    ASSERT_TRUE(store.load_error());
    EXPECT_TRUE(store.load_error()->starts_with(c.error_prefix)) << *store.load_error();
    EXPECT_TRUE(store.list().empty());
    EXPECT_FALSE(store.get("a"));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), *store.load_error());
    // The writers refuse with the kept text and leave the file as it is.
    auto unlinked = store.unlink("a");
    ASSERT_FALSE(unlinked);
    EXPECT_EQ(unlinked.error(), *store.load_error());
    EXPECT_EQ(slurp(file), before);
    // Reset writes an empty list and clears the error.
    ASSERT_TRUE(store.reset());
    EXPECT_EQ(slurp(file), "[]");
    EXPECT_FALSE(store.load_error());
    EXPECT_TRUE(store.read().has_value());
  }
}

TEST(ComputerLinkStoreLoad, UnreadableFileAndNoConfigurationFolder) {
  fixtures::TempConfigDir dir;
  fs::create_directory(dir.path() / kLinksFile);
  auto store = ComputerLinkStore::load();
  ASSERT_TRUE(store.load_error());
  EXPECT_TRUE(store.load_error()->starts_with(kUnreadable)) << *store.load_error();

  auto none = ComputerLinkStore::load_from(std::nullopt);
  EXPECT_EQ(none.load_error(), "Configuration directory unavailable");
  EXPECT_EQ(none.read().error(), "Configuration directory unavailable");
  // The writer's own text has a lower-case first letter.
  auto reset = none.reset();
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error(), "configuration directory unavailable");
}

TEST(PersistLinks, FileFormatModeAndFolders) {
  fixtures::TempDir dir;
  const fs::path file = dir.path() / "a" / "b" / kLinksFile;
  const std::vector<StoredComputerLink> links{link("one"), link("two", "fe80::2")};
  ASSERT_TRUE(persist_links(file, links));
  EXPECT_EQ(slurp(file), "[\n"
                         "  {\n"
                         "    \"id\": \"one\",\n"
                         "    \"name\": \"Desk one\",\n"
                         "    \"address\": \"192.168.1.20\",\n"
                         "    \"fingerprint\": \"" + kFp + "\",\n"
                         "    \"token\": \"" + kToken + "\"\n"
                         "  },\n"
                         "  {\n"
                         "    \"id\": \"two\",\n"
                         "    \"name\": \"Desk two\",\n"
                         "    \"address\": \"fe80::2\",\n"
                         "    \"fingerprint\": \"" + kFp + "\",\n"
                         "    \"token\": \"" + kToken + "\"\n"
                         "  }\n"
                         "]");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // What was written loads back unchanged.
  auto parsed = parse_links_file(slurp(file));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, links);

  EXPECT_EQ(persist_links(std::nullopt, links).error(), "configuration directory unavailable");
  EXPECT_EQ(persist_links(fs::path(kLinksFile), links).error(), "invalid computer links path");
}

TEST(ComputerLinkStore, UnlinkKeepsOrderAndRefusesUnknownIds) {
  fixtures::TempConfigDir dir;
  const fs::path file = dir.path() / kLinksFile;
  ASSERT_TRUE(persist_links(file, std::vector{link("a"), link("b"), link("c")}));
  auto store = ComputerLinkStore::load();
  ASSERT_FALSE(store.load_error());
  auto copy = store;  // copies share the list

  const std::string before = slurp(file);
  EXPECT_EQ(store.unlink("zz").error(), "Linked computer not found");
  EXPECT_EQ(slurp(file), before);

  ASSERT_TRUE(store.unlink("b"));
  std::vector<LinkedComputer> expected{link("a").public_view(), link("c").public_view()};
  EXPECT_EQ(copy.list(), expected);
  EXPECT_EQ(*parse_links_file(slurp(file)), (std::vector{link("a"), link("c")}));

  const std::vector<std::string> none, known{"a", "c"}, unknown{"a", "b"};
  EXPECT_TRUE(store.contains_all(none));
  EXPECT_TRUE(store.contains_all(known));
  EXPECT_FALSE(store.contains_all(unknown));
  EXPECT_EQ(store.get("c"), link("c"));
}

// Run as root, a read-only folder does not stop a write: a regular file where the folder
// should be does.
TEST(ComputerLinkStore, FailedWritesLeaveMemoryAsItWas) {
  fixtures::TempDir dir;
  const fs::path folder = dir.path() / "config";
  const fs::path file = folder / kLinksFile;
  ASSERT_TRUE(persist_links(file, std::vector{link("a"), link("b")}));
  auto store = ComputerLinkStore::load_from(file);
  ASSERT_FALSE(store.load_error());

  fs::remove_all(folder);
  write(folder, "in the way");
  auto unlinked = store.unlink("a");
  ASSERT_FALSE(unlinked);
  EXPECT_FALSE(unlinked.error().empty());
  EXPECT_EQ(store.list().size(), 2u);
  auto reset = store.reset();
  ASSERT_FALSE(reset);
  EXPECT_EQ(store.list().size(), 2u);
  EXPECT_EQ(slurp(folder), "in the way");

  // Once the folder can be made again, the same store writes.
  fs::remove(folder);
  ASSERT_TRUE(store.unlink("a"));
  EXPECT_EQ(*parse_links_file(slurp(file)), std::vector{link("b")});
}

TEST(IpAddresses, InetPtonRules) {
  for (const char* good : {"1.2.3.4", "255.255.255.255", "::1", "fe80::1", "::ffff:1.2.3.4"})
    EXPECT_TRUE(parse_ip_address(good)) << good;
  for (const char* bad : {"010.0.0.1", " 1.2.3.4", "1.2.3.4 ", "1.2.3", "256.1.1.1", "fe80::1%eth0", "[::1]", "",
                          "1.2.3.4:80", "0x1.2.3.4"})
    EXPECT_FALSE(parse_ip_address(bad)) << bad;
  EXPECT_FALSE(parse_ip_address(std::string_view("1.2.3.4\0", 8)));
  EXPECT_EQ(host_text(*parse_ip_address("fe80::1")), "[fe80::1]");
  EXPECT_EQ(host_text(*parse_ip_address("10.0.0.1")), "10.0.0.1");
}

}  // namespace
}  // namespace computer_control

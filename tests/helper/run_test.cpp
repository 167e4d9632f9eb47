// The helper's start-up and command loop run in this process against the simulated Mac's
// recording sink: both device layers, every mode, failure lines and the line reader.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "fixtures/common.h"
#include "helper/devices.h"
#include "helper/keelhid.h"
#include "helper/recording_sink.h"
#include "platform/journal.h"
#include "platform/sim.h"

using namespace keelhid;
using nlohmann::json;

namespace {

// An in-memory file holding `content`, positioned at its start.
int memory_file(const std::string& content) {
  int fd = ::memfd_create("keelhid-test", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

std::string read_all(int fd) {
  ::lseek(fd, 0, SEEK_SET);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
  std::vector<std::string> reports;  // hex of every "hid.report", in order
  std::vector<json> created;         // every "hid.create"

  std::vector<std::string> err_lines() const {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = err.find('\n', start)) != std::string::npos; start = nl + 1)
      lines.push_back(err.substr(start, nl - start));
    if (start < err.size()) lines.push_back(err.substr(start));
    return lines;
  }
};

class KeelhidRun : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::sim_reset();
    platform::journal_clear();
  }
  void TearDown() override { platform::sim_reset(); }

  Outcome run(std::vector<std::string> args, Layer layer, const std::string& input) {
    platform::journal_clear();
    Streams io{memory_file(input), memory_file(""), memory_file("")};
    RecordingSink sink;
    Outcome o;
    o.status = keelhid::run(args, layer, sink, io);
    o.out = read_all(io.out);
    o.err = read_all(io.err);
    for (int fd : {io.in, io.out, io.err}) ::close(fd);
    for (const auto& e : platform::journal_entries("hid.report")) o.reports.push_back(e["hex"]);
    o.created = platform::journal_entries("hid.create");
    return o;
  }
};

using Strings = std::vector<std::string>;

}  // namespace

TEST_F(KeelhidRun, ModeComesFromExactArgumentsAnywhereInTheList) {
  struct Case {
    Strings args;
    Mode mode;
  };
  const Case cases[] = {
      {{"keelhid"}, Mode::Pointer},
      {{"keelhid", "--keyboard"}, Mode::Keyboard},
      {{"keelhid", "--gamepad"}, Mode::Gamepad},
      {{"keelhid", "--keyboard", "--gamepad"}, Mode::Gamepad},
      {{"keelhid", "--gamepad", "--keyboard"}, Mode::Gamepad},
      {{"--keyboard"}, Mode::Keyboard},  // the program's own path counts too
      {{"keelhid", "--KEYBOARD", "-keyboard", "--keyboard=1", "keyboard"}, Mode::Pointer},
      {{}, Mode::Pointer},
  };
  for (const auto& c : cases) EXPECT_EQ(mode_from_arguments(c.args), c.mode);
}

TEST_F(KeelhidRun, LayerComesFromTheSystemVersion) {
  struct Case {
    support::Result<std::string> version;
    Layer layer;
  };
  const Case cases[] = {
      {std::string("15.0"), Layer::VirtualDevice},   {std::string("15"), Layer::VirtualDevice},
      {std::string("15.4.1"), Layer::VirtualDevice}, {std::string("26.0"), Layer::VirtualDevice},
      {std::string("14.7.2"), Layer::UserSpaceDevice}, {std::string("12.0"), Layer::UserSpaceDevice},
      {std::string(""), Layer::UserSpaceDevice},     {std::string("fifteen"), Layer::UserSpaceDevice},
      {std::string("15a"), Layer::UserSpaceDevice},  {support::fail("sw_vers failed"), Layer::UserSpaceDevice},
  };
  for (const auto& c : cases) EXPECT_EQ(layer_for_system_version(c.version), c.layer) << c.version.value_or("(error)");
}

TEST_F(KeelhidRun, AnnouncesReadyOnceAndExitsAtTheEndOfInput) {
  for (Layer layer : {Layer::VirtualDevice, Layer::UserSpaceDevice}) {
    for (const Strings& args : {Strings{"keelhid"}, Strings{"keelhid", "--keyboard"}, Strings{"keelhid", "--gamepad"}}) {
      auto o = run(args, layer, "");
      EXPECT_EQ(o.status, 0);
      EXPECT_EQ(o.out, "ready\n");
      EXPECT_EQ(o.err, "");
      EXPECT_TRUE(o.reports.empty());
      ASSERT_EQ(o.created.size(), 1u);
      auto all = platform::journal_entries();
      ASSERT_FALSE(all.empty());
      EXPECT_EQ(all.back()["api"], "hid.destroy");  // released at the end of input
      bool activated = !platform::journal_entries("hid.activate").empty();
      EXPECT_EQ(activated, layer == Layer::VirtualDevice);
    }
  }
}

TEST_F(KeelhidRun, DevicePropertiesPerLayerAndMode) {
  auto props = [&](const Strings& args, Layer layer) {
    auto o = run(args, layer, "");
    EXPECT_EQ(o.created.size(), 1u);
    return o.created.empty() ? json() : o.created[0];
  };
  auto vm = props({"keelhid"}, Layer::VirtualDevice);
  EXPECT_EQ(vm["layer"], "HIDVirtualDevice");
  const json& p = vm["properties"];
  EXPECT_EQ(p["descriptor"].get<std::string>().size(), 134u);
  EXPECT_EQ(p["vendorID"], 16977);
  EXPECT_EQ(p["productID"], 2);
  EXPECT_EQ(p["transport"], "virtual");
  EXPECT_EQ(p["product"], "Orbalune Virtual Trackpad");
  EXPECT_EQ(p["manufacturer"], "Orbalune");
  EXPECT_EQ(p["serialNumber"], "brisquell-corehid-trackpad");
  EXPECT_TRUE(p["uniqueID"].get<std::string>().ends_with(".virtual-trackpad"));
  EXPECT_FALSE(p.contains("locationID"));
  for (const char* k : {"HIDScrollResolution", "HIDScrollResolutionX", "HIDScrollResolutionY", "HIDScrollResolutionZ"})
    EXPECT_EQ(p["extraProperties"][k], 26214400) << k;

  auto vk = props({"keelhid", "--keyboard"}, Layer::VirtualDevice)["properties"];
  EXPECT_EQ(vk["productID"], 4);
  EXPECT_EQ(vk["descriptor"].get<std::string>().size(), 144u);
  EXPECT_EQ(vk["serialNumber"], "orbalune-corehid-keyboard");
  EXPECT_TRUE(vk["uniqueID"].get<std::string>().ends_with(".virtual-keyboard"));
  EXPECT_FALSE(vk.contains("extraProperties"));

  auto vg = props({"keelhid", "--gamepad"}, Layer::VirtualDevice)["properties"];
  EXPECT_EQ(vg["productID"], 3);
  EXPECT_EQ(vg["locationID"], 0x4F4C4750);
  EXPECT_EQ(vg["product"], "Orbalune Virtual Controller");
  EXPECT_EQ(vg["serialNumber"], "orbalune-corehid-controller");
  EXPECT_TRUE(vg["uniqueID"].get<std::string>().ends_with(".virtual-controller"));

  struct Legacy {
    Strings args;
    int product_id;
    const char* product;
    const char* serial;
    bool location;
  };
  for (const auto& l : {Legacy{{"keelhid"}, 2, "Orbalune Virtual Trackpad", "orbalune-iohid-trackpad", false},
                        Legacy{{"keelhid", "--keyboard"}, 4, "Orbalune Virtual Keyboard", "orbalune-iohid-keyboard", false},
                        Legacy{{"keelhid", "--gamepad"}, 3, "Orbalune Virtual Controller", "orbalune-iohid-controller", true}}) {
    auto entry = props(l.args, Layer::UserSpaceDevice);
    EXPECT_EQ(entry["layer"], "IOHIDUserDevice");
    const json& d = entry["properties"];
    std::vector<std::string> keys;
    for (auto& [k, v] : d.items()) keys.push_back(k);
    Strings expected = {"Manufacturer", "Product", "ProductID", "ReportDescriptor", "SerialNumber", "Transport", "VendorID"};
    if (l.location) expected.insert(expected.begin(), "LocationID");
    EXPECT_EQ(keys, expected) << l.product;
    EXPECT_EQ(d["VendorID"], 16977);
    EXPECT_EQ(d["ProductID"], l.product_id);
    EXPECT_EQ(d["Transport"], "Virtual");
    EXPECT_EQ(d["Product"], l.product);
    EXPECT_EQ(d["SerialNumber"], l.serial);
    if (l.location) {
      EXPECT_EQ(d["LocationID"], 0x4F4C4750);
    }
  }
}

TEST_F(KeelhidRun, CommandsBecomeReportsPerModeAndLayer) {
  struct Case {
    const char* what;
    Strings args;
    Layer layer;
    std::string input;
    Strings reports;
  };
  const Layer V = Layer::VirtualDevice, U = Layer::UserSpaceDevice;
  const Case cases[] = {
      {"move", {"k"}, V, "{\"type\":\"move\",\"dx\":300,\"dy\":-5}\n", {"007ffb0000", "007f000000", "002e000000"}},
      {"empty move sends nothing", {"k"}, V, "{\"type\":\"move\"}\n", {}},
      {"half moves accumulate", {"k"}, V, "{\"type\":\"move\",\"dx\":0.5}\n{\"type\":\"move\",\"dx\":0.5}\n", {"0001000000"}},
      {"scroll without division", {"k"}, V, "{\"type\":\"scroll\",\"dy\":-120}\n", {"0000007800"}},
      {"scroll divided by 48", {"k"}, U, "{\"type\":\"scroll\",\"dy\":-120}\n{\"type\":\"scroll\",\"dy\":-120}\n",
       {"0000000200", "0000000300"}},
      {"small legacy scroll carries", {"k"}, U, "{\"type\":\"scroll\",\"dy\":24}\n{\"type\":\"scroll\",\"dy\":24}\n",
       {"000000ff00"}},
      {"held right button drags", {"k"}, V,
       "{\"type\":\"button\",\"button\":\"right\",\"active\":true}\n{\"type\":\"move\",\"dx\":2}\n"
       "{\"type\":\"button\",\"button\":\"right\"}\n",
       {"0200000000", "0202000000", "0000000000"}},
      {"click", {"k"}, U, "{\"type\":\"click\"}\n", {"0100000000", "0000000000"}},
      {"pointer ignores other modes' types", {"k"}, V,
       "{\"type\":\"jump\"}\n{\"type\":\"keyboard\",\"keys\":[4]}\n{\"type\":\"gamepad\"}\n", {}},
      {"unknown keys are ignored", {"k"}, V, "{\"type\":\"move\",\"dx\":1,\"extra\":{\"a\":1}}\n", {"0001000000"}},
      {"keyboard", {"k", "--keyboard"}, V, "{\"type\":\"keyboard\",\"modifiers\":2,\"keys\":[4,5]}\n",
       {"010200040500000000"}},
      {"consumer", {"k", "--keyboard"}, U, "{\"type\":\"consumer\",\"usage\":233}\n{\"type\":\"consumer\"}\n",
       {"02e900", "020000"}},
      {"consumer above the declared maximum", {"k", "--keyboard"}, V, "{\"type\":\"consumer\",\"usage\":4096}\n",
       {"020010"}},
      {"keyboard ignores pointer types", {"k", "--keyboard"}, U, "{\"type\":\"move\",\"dx\":5}\n", {}},
      {"gamepad", {"k", "--gamepad"}, V,
       "{\"type\":\"gamepad\",\"buttons\":[\"a\",\"dpad_up\"],\"leftX\":0.5,\"leftY\":-1,\"leftTrigger\":0.25}\n",
       {"4110000040ff7f0000000000200000"}},
      {"gamepad ignores other types", {"k", "--gamepad"}, V, "{\"type\":\"move\"}\n{\"type\":\"jump\"}\n", {}},
      {"legacy gamepad applies every line", {"k", "--gamepad"}, U,
       "{\"type\":\"move\"}\n{\"type\":\"jump\",\"buttons\":[\"b\"]}\n", {"000000000000000000000000000000", "020000000000000000000000000000"}},
  };
  for (const auto& c : cases) {
    auto o = run(c.args, c.layer, c.input);
    EXPECT_EQ(o.status, 0) << c.what;
    EXPECT_EQ(o.out, "ready\n") << c.what;
    EXPECT_EQ(o.err, "") << c.what;
    EXPECT_EQ(o.reports, c.reports) << c.what;
  }
}

TEST_F(KeelhidRun, BadLinesGiveOneFailureLineWithTheModesPrefixAndTheLoopGoesOn) {
  struct Case {
    Strings args;
    Layer layer;
    const char* prefix;
  };
  const Case cases[] = {
      {{"k"}, Layer::VirtualDevice, "command failed: "},
      {{"k", "--keyboard"}, Layer::VirtualDevice, "keyboard command failed: "},
      {{"k", "--gamepad"}, Layer::VirtualDevice, "gamepad command failed: "},
      {{"k"}, Layer::UserSpaceDevice, "legacy mouse command failed: "},
      {{"k", "--keyboard"}, Layer::UserSpaceDevice, "legacy keyboard command failed: "},
      {{"k", "--gamepad"}, Layer::UserSpaceDevice, "legacy gamepad command failed: "},
  };
  const std::string bad =
      "\n"                                             // empty line
      "[1]\n"                                          // not an object
      "{\"type\":\"move\",\"dx\":1,\"keys\":[300]}\n"  // out-of-range key, although move ignores keys
      "{\"type\":\"keyboard\",\"modifiers\":1.5}\n"    // fractional integer
      "{\"type\":\"move\",\"dx\":\"1\"}\n"             // wrong type
      "{\"type\":\"move\",\"dx\":1000001}\n"           // too far
      "{\"dx\":1}\n"                                   // no type
      "{\"type\":\"x\n\x01\\u0000\"}\n";               // broken JSON with control bytes
  for (const auto& c : cases) {
    auto o = run(c.args, c.layer, bad + "{\"type\":\"jump\"}\n");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "ready\n");
    auto lines = o.err_lines();
    bool pointer = c.args.size() == 1;
    bool legacy_gamepad = c.layer == Layer::UserSpaceDevice && !pointer && c.args[1] == "--gamepad";
    // The broken JSON line is two lines; the too-far move fails only where "move" means motion.
    EXPECT_EQ(lines.size(), pointer ? 9u : 8u) << o.err;
    for (const auto& l : lines) {
      EXPECT_TRUE(l.starts_with(c.prefix)) << l;
      EXPECT_GT(l.size(), std::string_view(c.prefix).size()) << "a description follows the prefix";
      for (char ch : l) EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << "control byte in " << l;
    }
    // Only the legacy controller applies the trailing {"type":"jump"} (and the too-far move).
    EXPECT_EQ(o.reports.size(), legacy_gamepad ? 2u : 0u);
  }
}

TEST_F(KeelhidRun, RefusedReportsDropTheRestOfTheCommandOnly) {
  platform::sim_fail("hid.report", "device busy", 1);
  auto o = run({"k"}, Layer::VirtualDevice,
               "{\"type\":\"click\"}\n{\"type\":\"move\",\"dx\":3}\n{\"type\":\"button\",\"active\":false}\n");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "command failed: device busy\n");
  // The refused press left the primary bit set: the move carries it until the release.
  EXPECT_EQ(o.reports, (Strings{"0103000000", "0000000000"}));

  platform::sim_fail("hid.report", "gone", 0);
  auto k = run({"k", "--keyboard"}, Layer::UserSpaceDevice, "{\"type\":\"keyboard\"}\n{\"type\":\"consumer\"}\n");
  EXPECT_EQ(k.status, 0);
  EXPECT_EQ(k.err, "legacy keyboard command failed: gone\nlegacy keyboard command failed: gone\n");
  platform::sim_clear_failures();
}

TEST_F(KeelhidRun, RefusedDeviceExitsWithStatus2AndTheCreationFailureLine) {
  struct Case {
    Strings args;
    Layer layer;
    const char* line;
  };
  const Case cases[] = {
      {{"k"}, Layer::VirtualDevice,
       "HIDVirtualDevice init returned nil. Missing approved virtual HID entitlement/profile.\n"},
      {{"k", "--keyboard"}, Layer::VirtualDevice,
       "HIDVirtualDevice keyboard init returned nil. Missing approved virtual HID entitlement/profile.\n"},
      {{"k", "--gamepad"}, Layer::VirtualDevice,
       "HIDVirtualDevice gamepad init returned nil. Missing approved virtual HID entitlement/profile.\n"},
      {{"k"}, Layer::UserSpaceDevice,
       "IOHIDUserDevice mouse init returned nil. Missing approved virtual HID entitlement/profile.\n"},
      {{"k", "--keyboard"}, Layer::UserSpaceDevice,
       "IOHIDUserDevice keyboard init returned nil. Missing approved virtual HID entitlement/profile.\n"},
      {{"k", "--gamepad"}, Layer::UserSpaceDevice,
       "IOHIDUserDevice init returned nil. Missing approved virtual HID entitlement/profile.\n"},
  };
  for (const auto& c : cases) {
    platform::sim_fail("hid.create", "no entitlement", 1);
    auto o = run(c.args, c.layer, "{\"type\":\"move\",\"dx\":5}\n");
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.line);
    EXPECT_TRUE(o.reports.empty());
  }
}

TEST_F(KeelhidRun, LineBreaksAndTheLastLine) {
  auto crlf = run({"k"}, Layer::VirtualDevice, "{\"type\":\"move\",\"dx\":1}\r\n{\"type\":\"move\",\"dx\":2}");
  EXPECT_EQ(crlf.err, "");
  EXPECT_EQ(crlf.reports, (Strings{"0001000000", "0002000000"}));

  auto blank = run({"k"}, Layer::VirtualDevice, "\r\n");
  EXPECT_EQ(blank.err_lines().size(), 1u);
}

TEST_F(KeelhidRun, OverLongLinesAreRefusedAndSkipped) {
  std::string huge = "{\"type\":\"move\",\"dx\":1,\"pad\":\"" + std::string(kMaxLineBytes, 'x') + "\"}";
  auto o = run({"k"}, Layer::VirtualDevice, huge + "\n{\"type\":\"move\",\"dx\":2}\n" + huge);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "command failed: command line longer than 1048576 bytes\n"
                   "command failed: command line longer than 1048576 bytes\n");
  EXPECT_EQ(o.reports, (Strings{"0002000000"}));
}

TEST_F(KeelhidRun, LineReaderAcrossReadBoundaries) {
  // Lines that straddle the reader's 64 KiB reads, a line exactly at the limit, and one past it.
  std::string input;
  std::vector<std::string> expected;
  for (std::size_t len : {std::size_t{1}, std::size_t{65535}, std::size_t{65536}, std::size_t{70000}, std::size_t{16}}) {
    std::string l(len, 'a');
    expected.push_back(l);
    input += l + (len % 2 ? "\r\n" : "\n");
  }
  int fd = memory_file(input + std::string(100, 'z') + "\n" + std::string(101, 'y'));
  LineReader reader(fd, 70000);
  std::string line;
  for (const auto& e : expected) {
    ASSERT_EQ(reader.next(line), LineReader::Next::Line);
    EXPECT_EQ(line, e);
  }
  ASSERT_EQ(reader.next(line), LineReader::Next::Line);
  EXPECT_EQ(line, std::string(100, 'z'));
  ASSERT_EQ(reader.next(line), LineReader::Next::Line);
  EXPECT_EQ(line, std::string(101, 'y'));
  EXPECT_EQ(reader.next(line), LineReader::Next::End);
  EXPECT_EQ(reader.next(line), LineReader::Next::End);
  ::close(fd);

  int small = memory_file("123456\n1234567\n12345678");
  LineReader limited(small, 7);
  EXPECT_EQ(limited.next(line), LineReader::Next::Line);
  EXPECT_EQ(line, "123456");
  EXPECT_EQ(limited.next(line), LineReader::Next::Line);
  EXPECT_EQ(line, "1234567");
  EXPECT_EQ(limited.next(line), LineReader::Next::TooLong);
  EXPECT_EQ(limited.next(line), LineReader::Next::End);
  ::close(small);
}

TEST_F(KeelhidRun, EveryReportCarriesTheMonotonicInstantTakenBeforeSending) {
  fixtures::ScopedManualClock clock;
  auto sink = std::make_unique<RecordingSink>();
  auto mouse = VirtualMouse::create(*sink);
  ASSERT_TRUE(mouse);
  platform::journal_clear();
  ASSERT_TRUE((*mouse)->move(200, 0));
  clock->advance(std::chrono::milliseconds(4));
  ASSERT_TRUE((*mouse)->click("right"));
  auto reports = platform::journal_entries("hid.report");
  ASSERT_EQ(reports.size(), 4u);
  auto now = [&] { return std::chrono::duration_cast<std::chrono::nanoseconds>(clock->steady_now().time_since_epoch()).count(); };
  EXPECT_EQ(reports[0]["timestamp"], now() - 4'000'000);
  EXPECT_EQ(reports[1]["timestamp"], now() - 4'000'000);
  EXPECT_EQ(reports[2]["timestamp"], now());
  EXPECT_EQ(reports[3]["timestamp"], now());
}

TEST_F(KeelhidRun, DelegateAcceptsSetReportsAndAnswersGetReportsEmpty) {
  Delegate d;
  for (ReportType t : {ReportType::Input, ReportType::Output, ReportType::Feature}) {
    for (std::uint8_t id : {0, 1, 2, 255}) {
      auto got = d.get_report(t, id, 64);
      ASSERT_TRUE(got);
      EXPECT_TRUE(got->empty());
      const std::uint8_t data[] = {1, 2, 3};
      EXPECT_TRUE(d.set_report(t, id, data));
    }
  }
}

// The /dev/uhid device code, driven through a sequenced-packet socket pair whose far end plays
// the kernel: it reads the events the device writes and sends it the kernel's requests.
#include <gtest/gtest.h>
#include <linux/input.h>
#include <linux/uhid.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "helper/devices.h"
#include "helper/keelhid.h"
#include "helper/uhid_sink.h"

using namespace keelhid;

namespace {

constexpr std::size_t header = offsetof(struct uhid_event, u);

// The kernel's end of the pair.
class Kernel {
 public:
  explicit Kernel(int fd) : fd_(fd) {}
  ~Kernel() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // The next event the device wrote, or nothing within the time or at the end.
  std::optional<std::pair<std::unique_ptr<struct uhid_event>, std::size_t>> next(int timeout_ms = 10000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
    auto ev = std::make_unique<struct uhid_event>();
    std::memset(ev.get(), 0, sizeof *ev);
    ssize_t n = ::recv(fd_, ev.get(), sizeof *ev, 0);
    if (n <= 0) return std::nullopt;
    return std::make_pair(std::move(ev), static_cast<std::size_t>(n));
  }

  void send_event(const struct uhid_event& ev, std::size_t length) {
    ASSERT_EQ(::send(fd_, &ev, length, MSG_NOSIGNAL), static_cast<ssize_t>(length));
  }

  void get_report(std::uint32_t id, std::uint8_t rnum, std::uint8_t rtype) {
    struct uhid_event ev {};
    ev.type = UHID_GET_REPORT;
    ev.u.get_report = {id, rnum, rtype};
    send_event(ev, header + sizeof(struct uhid_get_report_req));
  }

  void set_report(std::uint32_t id, std::uint8_t rnum, std::initializer_list<std::uint8_t> data) {
    auto ev = std::make_unique<struct uhid_event>();
    std::memset(ev.get(), 0, sizeof *ev);
    ev->type = UHID_SET_REPORT;
    ev->u.set_report.id = id;
    ev->u.set_report.rnum = rnum;
    ev->u.set_report.rtype = UHID_FEATURE_REPORT;
    ev->u.set_report.size = static_cast<__u16>(data.size());
    std::copy(data.begin(), data.end(), ev->u.set_report.data);
    send_event(*ev, header + offsetof(struct uhid_set_report_req, data) + data.size());
  }

  void plain(std::uint32_t type) {
    struct uhid_event ev {};
    ev.type = type;
    send_event(ev, header + 8);
  }

  // The next INPUT2 report as hex.
  std::string input() {
    auto e = next();
    if (!e) return "(nothing)";
    if (e->first->type != UHID_INPUT2) return "(event " + std::to_string(e->first->type) + ")";
    EXPECT_EQ(e->second, header + 2 + e->first->u.input2.size);
    std::string hex;
    static const char* digits = "0123456789abcdef";
    for (std::size_t i = 0; i < e->first->u.input2.size; ++i) {
      hex.push_back(digits[e->first->u.input2.data[i] >> 4]);
      hex.push_back(digits[e->first->u.input2.data[i] & 15]);
    }
    return hex;
  }

  int fd() const { return fd_; }

 private:
  int fd_;
};

struct Pair {
  std::unique_ptr<HidDevice> device;
  std::unique_ptr<Kernel> kernel;
};

Pair make_device(const DeviceProperties& properties) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  Pair p;
  p.kernel = std::make_unique<Kernel>(sv[1]);
  auto d = create_uhid_device(sv[0], properties);
  EXPECT_TRUE(d) << d.error();
  if (d) p.device = std::move(*d);
  return p;
}

class KeelhidUhid : public ::testing::Test {
 protected:
  void SetUp() override { old_ = ::signal(SIGPIPE, SIG_IGN); }
  void TearDown() override { ::signal(SIGPIPE, old_); }
  sighandler_t old_{};
};

}  // namespace

TEST_F(KeelhidUhid, CreatesTheDeviceFromItsPropertiesAndDestroysItOnRelease) {
  for (Layer layer : {Layer::VirtualDevice, Layer::UserSpaceDevice}) {
    DeviceProperties props = gamepad_properties(layer);
    auto p = make_device(props);
    ASSERT_TRUE(p.device);
    auto created = p.kernel->next();
    ASSERT_TRUE(created);
    const auto& ev = *created->first;
    ASSERT_EQ(ev.type, UHID_CREATE2);
    EXPECT_EQ(created->second, header + offsetof(struct uhid_create2_req, rd_data) + kGamepadDescriptor.size());
    const auto& req = ev.u.create2;
    EXPECT_STREQ(reinterpret_cast<const char*>(req.name), "Orbalune Virtual Controller");
    std::string uniq = props.unique_id.value_or(props.serial_number);
    EXPECT_STREQ(reinterpret_cast<const char*>(req.uniq), uniq.c_str());
    EXPECT_EQ(req.rd_size, kGamepadDescriptor.size());
    EXPECT_EQ(0, std::memcmp(req.rd_data, kGamepadDescriptor.data(), kGamepadDescriptor.size()));
    EXPECT_EQ(req.bus, BUS_VIRTUAL);
    EXPECT_EQ(req.vendor, 0x4251u);
    EXPECT_EQ(req.product, 3u);

    p.device.reset();
    auto destroyed = p.kernel->next();
    ASSERT_TRUE(destroyed);
    EXPECT_EQ(destroyed->first->type, UHID_DESTROY);
    EXPECT_FALSE(p.kernel->next(2000)) << "the device file is closed after the destroy event";
  }
}

TEST_F(KeelhidUhid, LongNamesAreCutToTheirFields) {
  DeviceProperties props = mouse_properties(Layer::VirtualDevice);
  props.product = std::string(300, 'n');
  props.unique_id = std::string(300, 'u');
  auto p = make_device(props);
  auto created = p.kernel->next();
  ASSERT_TRUE(created);
  EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(created->first->u.create2.name)), 127u);
  EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(created->first->u.create2.uniq)), 63u);
}

TEST_F(KeelhidUhid, ReportsBecomeInputEvents) {
  auto p = make_device(keyboard_properties(Layer::VirtualDevice));
  ASSERT_TRUE(p.kernel->next());  // create
  const std::uint8_t keyboard[] = {1, 2, 0, 4, 5, 0, 0, 0, 0};
  const std::uint8_t consumer[] = {2, 0xE9, 0};
  ASSERT_TRUE(p.device->dispatch(keyboard, std::chrono::nanoseconds(1)));
  ASSERT_TRUE(p.device->dispatch(consumer, std::chrono::nanoseconds(2)));
  EXPECT_EQ(p.kernel->input(), "010200040500000000");
  EXPECT_EQ(p.kernel->input(), "02e900");

  std::vector<std::uint8_t> too_long(UHID_DATA_MAX + 1);
  EXPECT_FALSE(p.device->dispatch(too_long, std::chrono::nanoseconds(3)));
}

TEST_F(KeelhidUhid, ReportRequestsAreAnsweredByTheActivatedHandler) {
  auto p = make_device(mouse_properties(Layer::VirtualDevice));
  ASSERT_TRUE(p.kernel->next());  // create

  // Not activated: requests are refused at once instead of leaving the kernel waiting.
  p.kernel->get_report(7, 1, UHID_FEATURE_REPORT);
  auto refused = p.kernel->next();
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->first->type, UHID_GET_REPORT_REPLY);
  EXPECT_EQ(refused->first->u.get_report_reply.id, 7u);
  EXPECT_EQ(refused->first->u.get_report_reply.err, EIO);

  p.device->activate(std::make_shared<Delegate>());
  // Events that need no answer are drained without a reply.
  p.kernel->plain(UHID_START);
  p.kernel->plain(UHID_OPEN);
  p.kernel->plain(UHID_OUTPUT);
  p.kernel->plain(99);

  p.kernel->get_report(8, 0, UHID_INPUT_REPORT);
  auto got = p.kernel->next();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->first->type, UHID_GET_REPORT_REPLY);
  EXPECT_EQ(got->first->u.get_report_reply.id, 8u);
  EXPECT_EQ(got->first->u.get_report_reply.err, 0);
  EXPECT_EQ(got->first->u.get_report_reply.size, 0);

  p.kernel->set_report(9, 2, {1, 2, 3});
  auto set = p.kernel->next();
  ASSERT_TRUE(set);
  ASSERT_EQ(set->first->type, UHID_SET_REPORT_REPLY);
  EXPECT_EQ(set->first->u.set_report_reply.id, 9u);
  EXPECT_EQ(set->first->u.set_report_reply.err, 0);

  // Reports still flow while requests are served.
  const std::uint8_t report[] = {0, 1, 0, 0, 0};
  ASSERT_TRUE(p.device->dispatch(report, std::chrono::nanoseconds(0)));
  EXPECT_EQ(p.kernel->input(), "0001000000");
}

TEST_F(KeelhidUhid, AGoneDeviceFileRefusesCreationAndReports) {
  {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    ::close(sv[1]);
    auto d = create_uhid_device(sv[0], mouse_properties(Layer::VirtualDevice));
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().starts_with("uhid create failed: ")) << d.error();
  }
  auto p = make_device(mouse_properties(Layer::VirtualDevice));
  ASSERT_TRUE(p.kernel->next());
  p.kernel->close();
  const std::uint8_t report[] = {0, 1, 0, 0, 0};
  auto s = p.device->dispatch(report, std::chrono::nanoseconds(0));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().starts_with("uhid input failed: ")) << s.error();
  p.device.reset();  // the reader has seen the end and the destroy write fails quietly
}

TEST_F(KeelhidUhid, MissingNodeIsNotAvailable) {
  EXPECT_FALSE(uhid_available("/nonexistent/uhid"));
  UhidSink sink("/nonexistent/uhid");
  auto d = sink.create(mouse_properties(Layer::VirtualDevice));
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().find("/nonexistent/uhid"), std::string::npos);
}

TEST_F(KeelhidUhid, TheCommandLoopDrivesAUhidDevice) {
  // A sink that hands every device one end of a fresh pair and keeps the other.
  struct PairSink : HidDeviceSink {
    std::unique_ptr<Kernel> kernel;
    support::Result<std::unique_ptr<HidDevice>> create(const DeviceProperties& properties) override {
      int sv[2];
      if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return support::fail("socketpair");
      kernel = std::make_unique<Kernel>(sv[1]);
      return create_uhid_device(sv[0], properties);
    }
  } sink;
  std::string input = "{\"type\":\"move\",\"dx\":130}\n{\"type\":\"click\",\"button\":\"right\"}\n";
  int in = ::memfd_create("in", MFD_CLOEXEC), out = ::memfd_create("out", MFD_CLOEXEC),
      err = ::memfd_create("err", MFD_CLOEXEC);
  ASSERT_EQ(::write(in, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::lseek(in, 0, SEEK_SET);
  EXPECT_EQ(run(std::vector<std::string>{"keelhid"}, Layer::UserSpaceDevice, sink, Streams{in, out, err}), 0);
  ASSERT_TRUE(sink.kernel);
  auto created = sink.kernel->next();
  ASSERT_TRUE(created);
  EXPECT_EQ(created->first->type, UHID_CREATE2);
  EXPECT_EQ(sink.kernel->input(), "007f000000");
  EXPECT_EQ(sink.kernel->input(), "0003000000");
  EXPECT_EQ(sink.kernel->input(), "0200000000");
  EXPECT_EQ(sink.kernel->input(), "0000000000");
  auto destroyed = sink.kernel->next();
  ASSERT_TRUE(destroyed);
  EXPECT_EQ(destroyed->first->type, UHID_DESTROY);
  for (int fd : {in, out, err}) ::close(fd);
}

// The Android accessory link against a scripted device: finding the accessory interface,
// reassembling frames from bulk reads of any size, the writer's chunks, partial transfers and
// time budget, and the whole link from claim to the joined writer with a stand-in session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "cable_transport/android_accessory.h"
#include "cable_transport/cable_frame.h"
#include "fixtures/common.h"
#include "fixtures/usb_fake.h"
#include "media_transport/media_transport.h"

namespace {

using namespace std::chrono_literals;
using cable_transport::Payload;
using fixtures::Bytes;
using fixtures::FakeUsbDevice;
namespace usb = cable_transport::usb;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes frames_of(const std::vector<Payload>& payloads) {
  Bytes out;
  for (const auto& p : payloads) EXPECT_TRUE(cable_transport::append_frame(out, p));
  return out;
}

Bytes length_prefix(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}

// A bounded blocking queue standing in for a channel between the link and a session.
class TestChannel {
 public:
  explicit TestChannel(std::size_t capacity) : capacity_(capacity) {}
  bool push(Payload p) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(p));
    cv_.notify_all();
    return true;
  }
  std::optional<Payload> pop() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return take();
  }
  std::optional<Payload> try_pop() {
    std::lock_guard lock(mutex_);
    return take();
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::optional<Payload> take() {
    if (items_.empty()) return std::nullopt;
    Payload p = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return p;
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Payload> items_;
  std::size_t capacity_;
  bool closed_ = false;
};

cable_transport::OutgoingSource source_of(const std::shared_ptr<TestChannel>& ch) {
  return {[ch] { return ch->pop(); }, [ch] { return ch->try_pop(); }, [ch] { ch->close(); }};
}

// A stand-in session: records what arrives, ends when the incoming channel closes (or when
// told to), and then closes the outgoing channel, as a cable session does.
class StandInSession {
 public:
  std::shared_ptr<TestChannel> incoming = std::make_shared<TestChannel>(128);
  std::shared_ptr<TestChannel> outgoing = std::make_shared<TestChannel>(128);

  cable_transport::AndroidSessionStarter starter() {
    return [this] {
      ++starts;
      thread_ = std::thread([this] {
        while (auto p = incoming->pop()) {
          std::lock_guard lock(mutex_);
          received_.push_back(std::move(*p));
          cv_.notify_all();
        }
        outgoing->close();
      });
      return cable_transport::AndroidSessionChannels{[in = incoming](Payload p) { return in->push(std::move(p)); },
                                                      [in = incoming] { in->close(); }, source_of(outgoing)};
    };
  }
  ~StandInSession() {
    incoming->close();
    if (thread_.joinable()) thread_.join();
  }
  bool wait_received(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
  }
  std::vector<Payload> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  int starts = 0;

 private:
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Payload> received_;
};

std::unique_ptr<usb::DeviceHandle> open(const std::shared_ptr<FakeUsbDevice>& d) {
  auto h = fixtures::device_ref(d)->open();
  EXPECT_TRUE(h);
  return std::move(*h);
}

// ---- The accessory interface ----

TEST(AccessoryInterface, FirstVendorSettingWithBulkInAndOut) {
  auto alt = [](std::uint8_t number, std::uint8_t cls, std::uint8_t sub, std::uint8_t proto, std::vector<usb::Endpoint> eps) {
    usb::AltSetting s;
    s.interface_number = number;
    s.interface_class = cls;
    s.interface_subclass = sub;
    s.interface_protocol = proto;
    s.endpoints = std::move(eps);
    return s;
  };
  const usb::Endpoint bulk_in{0x81, 2}, bulk_in2{0x83, 2}, bulk_out{0x02, 2}, int_in{0x84, 3}, int_out{0x05, 3};
  auto one = [](std::vector<usb::AltSetting> alts) {
    usb::ConfigDescriptor c;
    for (auto& a : alts) c.interfaces.push_back(usb::Interface{{a}});
    return c;
  };
  struct Case {
    const char* name;
    std::vector<std::optional<usb::ConfigDescriptor>> configs;
    support::Result<cable_transport::AccessoryInterface> expected;
  };
  const std::vector<Case> cases = {
      {"plain", {fixtures::accessory_config(0x81, 0x01)}, cable_transport::AccessoryInterface{0, 0x81, 0x01}},
      {"interrupt endpoints ignored", {one({alt(0, 0xFF, 0xFF, 0, {int_in, int_out, bulk_in, bulk_in2, bulk_out})})},
       cable_transport::AccessoryInterface{0, 0x81, 0x02}},
      {"second interface (adb first)", {one({alt(0, 0xFF, 0x42, 1, {bulk_in, bulk_out}), alt(1, 0xFF, 0xFF, 0, {bulk_in2, bulk_out})})},
       cable_transport::AccessoryInterface{1, 0x83, 0x02}},
      {"bulk IN only", {one({alt(0, 0xFF, 0xFF, 0, {bulk_in, int_out})})}, support::fail("AOA interface unavailable")},
      {"wrong protocol", {one({alt(0, 0xFF, 0xFF, 1, {bulk_in, bulk_out})})}, support::fail("AOA interface unavailable")},
      {"unreadable configuration", {std::nullopt}, support::fail("Entity not found")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = std::make_shared<FakeUsbDevice>();
    d->configs = c.configs;
    usb::DeviceDescriptor desc{0, 0x18D1, 0x2D01, static_cast<std::uint8_t>(c.configs.size())};
    EXPECT_EQ(cable_transport::find_accessory_interface(*fixtures::device_ref(d), desc), c.expected);
  }
  // A later configuration is searched when the first has no accessory interface.
  auto d = std::make_shared<FakeUsbDevice>();
  d->configs = {fixtures::still_image_config(), fixtures::accessory_config(0x82, 0x03)};
  EXPECT_EQ(cable_transport::find_accessory_interface(*fixtures::device_ref(d), usb::DeviceDescriptor{0, 0x18D1, 0x2D01, 2}),
            (cable_transport::AccessoryInterface{0, 0x82, 0x03}));
}

// ---- Reader ----

struct ReadOutcome {
  support::Status status;
  std::vector<Payload> payloads;
};

ReadOutcome read_until_end(const std::shared_ptr<FakeUsbDevice>& d, bool sink_open = true) {
  auto handle = open(d);
  ReadOutcome out{support::ok(), {}};
  std::atomic<bool> writer_done{false};
  out.status = cable_transport::read_android_input(
      *handle, 0x81,
      [&](Payload p) {
        out.payloads.push_back(std::move(p));
        return sink_open;
      },
      writer_done);
  return out;
}

TEST(AndroidReader, ReassemblesFramesAcrossAnyChunking) {
  std::vector<Payload> payloads = {text(R"({"type":"client.hello"})"), Bytes(70'000, 0x5A), text("x")};
  payloads.push_back(media_transport::MediaPacket::encode(media_transport::MediaPacket::make(4, 0, 0, 1, 0, text("{}"))));
  const Bytes stream = frames_of(payloads);
  std::mt19937 rng(7);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    auto d = fixtures::make_accessory(1, 2);
    std::size_t at = 0;
    while (at < stream.size()) {
      std::size_t n = round == 0 ? 1 : round == 1 ? stream.size() : std::uniform_int_distribution<std::size_t>(1, 9000)(rng);
      n = std::min(n, stream.size() - at);
      // A read that timed out after delivering bytes counts as a read of them.
      d->push_in(fixtures::InStep{round == 3 ? usb::kErrorTimeout : usb::kSuccess, Bytes(stream.begin() + at, stream.begin() + at + n)});
      at += n;
    }
    d->push_in(fixtures::InStep{usb::kErrorNoDevice, {}});
    auto out = read_until_end(d);
    EXPECT_EQ(out.payloads, payloads);
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error(), "reading Android USB input endpoint 0x81 failed: No such device (it may have been disconnected)");
  }
}

TEST(AndroidReader, QuietReadsAreNotErrors) {
  auto d = fixtures::make_accessory(1, 2);
  auto handle = open(d);
  std::atomic<bool> writer_done{false};
  std::atomic<bool> late_arrived{false};
  std::vector<Payload> got;
  auto reads_reach = [&](std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (d->in_endpoints_read().size() < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    return d->in_endpoints_read().size() >= n;
  };
  std::thread feeder([&] {
    // Three reads that time out without data before anything comes.
    if (!reads_reach(3)) ADD_FAILURE() << "the reader stopped reading";
    d->push_in_bytes(frames_of({text("late")}));
    d->push_in(fixtures::InStep{usb::kSuccess, {}});  // a read of 0 bytes
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!late_arrived && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // The read of 0 bytes and one more after it: the reader went on past both.
    const std::size_t after_late = d->in_endpoints_read().size();
    if (!reads_reach(after_late + 2)) ADD_FAILURE() << "the reader stopped after a read of 0 bytes";
    writer_done = true;
  });
  auto s = cable_transport::read_android_input(
      *handle, 0x81,
      [&](Payload p) {
        got.push_back(std::move(p));
        late_arrived = true;
        return true;
      },
      writer_done);
  feeder.join();
  EXPECT_TRUE(s) << s.error();
  EXPECT_EQ(got, std::vector<Payload>{text("late")});
}

TEST(AndroidReader, LinkEndingReads) {
  struct Case {
    const char* name;
    std::vector<fixtures::InStep> steps;
    std::string error;
    std::size_t delivered;
    bool sink_open = true;
  };
  Bytes big = length_prefix(12'582'912);
  const std::vector<Case> cases = {
      {"length 0", {{0, frames_of({text("a")})}, {0, length_prefix(0)}}, "invalid Android USB frame length", 1},
      {"length above the limit", {{0, length_prefix(12'582'913)}}, "invalid Android USB frame length", 0},
      {"interrupted without data", {{usb::kErrorInterrupted, {}}},
       "reading Android USB input endpoint 0x81 failed: System call interrupted (perhaps due to signal)", 0},
      {"pipe error", {{usb::kErrorPipe, {}}}, "reading Android USB input endpoint 0x81 failed: Pipe error", 0},
      {"session gone", {{0, frames_of({text("a"), text("b")})}}, "Android cable session stopped", 1, false},
      {"largest frame accepted, then a bad one", {{0, big}, {0, Bytes(12'582'912, 1)}, {0, length_prefix(0)}},
       "invalid Android USB frame length", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = fixtures::make_accessory(1, 2);
    for (const auto& s : c.steps) d->push_in(s);
    auto out = read_until_end(d, c.sink_open);
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error(), c.error);
    EXPECT_EQ(out.payloads.size(), c.delivered);
  }
}

// ---- Writer ----

TEST(AndroidWriter, FrameGoesOutInChunksOf16KiB) {
  auto d = fixtures::make_accessory(1, 2);
  auto handle = open(d);
  Bytes payload(40'000);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
  ASSERT_TRUE(cable_transport::write_android_frame(*handle, 0x01, payload));
  EXPECT_EQ(d->written(), frames_of({payload}));
  EXPECT_EQ(d->out_transfer_sizes(), (std::vector<std::size_t>{16'384, 16'384, 40'004 - 32'768}));
  for (unsigned t : d->out_timeouts()) {
    EXPECT_LE(t, 2000u + 40'000u * 1000 / 2'097'152);
    EXPECT_GT(t, 1000u);
  }
}

TEST(AndroidWriter, PartialTransfersContinueWhereTheyStopped) {
  auto d = fixtures::make_accessory(1, 2);
  auto handle = open(d);
  const Bytes payload(20'000, 0x33);
  d->push_out_step({usb::kSuccess, 100, {}});
  d->push_out_step({usb::kErrorTimeout, 5000, {}});  // a time-out that moved bytes counts
  d->push_out_step({usb::kErrorInterrupted, 1, {}});
  ASSERT_TRUE(cable_transport::write_android_frame(*handle, 0x01, payload));
  EXPECT_EQ(d->written(), frames_of({payload}));
  const auto sizes = d->out_transfer_sizes();
  ASSERT_GE(sizes.size(), 4u);
  EXPECT_EQ(sizes[0], 16'384u);
  EXPECT_EQ(sizes[1], 16'384u);  // from offset 100
  EXPECT_EQ(sizes[2], 20'004u - 5100u);
}

TEST(AndroidWriter, TransferFailures) {
  struct Case {
    const char* name;
    fixtures::OutStep step;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"moved nothing", {usb::kSuccess, 0, {}}, "Input/Output Error"},
      {"timed out without data", {usb::kErrorTimeout, 0, {}}, "Operation timed out"},
      {"unplugged", {usb::kErrorNoDevice, std::nullopt, {}}, "No such device (it may have been disconnected)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = fixtures::make_accessory(1, 2);
    auto handle = open(d);
    d->push_out_step(c.step);
    auto s = cable_transport::write_android_frame(*handle, 0x01, text("hello"));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), c.error);
  }
}

TEST(AndroidWriter, BudgetRunsOutAcrossSlowChunks) {
  fixtures::ScopedManualClock clock;
  auto d = fixtures::make_accessory(1, 2);
  auto handle = open(d);
  const Bytes payload(100'000, 1);  // budget 2000 + 47 ms
  // Every chunk is accepted but takes 600 ms: the fourth chunk finds the budget used up.
  for (int i = 0; i < 10; ++i) d->push_out_step({usb::kSuccess, std::nullopt, [&](unsigned) { clock->advance(600ms); }});
  auto s = cable_transport::write_android_frame(*handle, 0x01, payload);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "Operation timed out");
  EXPECT_EQ(d->out_timeouts(), (std::vector<unsigned>{2047, 1447, 847, 247}));
}

TEST(AndroidWriter, DrainsTheChannelThroughTheQueueRulesAndEndsWhenClosed) {
  auto d = fixtures::make_accessory(1, 2);
  auto claimed = std::make_shared<cable_transport::ClaimedAccessory>(open(d), 0);
  auto ch = std::make_shared<TestChannel>(128);
  namespace mt = media_transport;
  const Payload old_key = mt::MediaPacket::encode(mt::MediaPacket::screen_video(true, 1, 0, {1}));
  const Payload old_delta = mt::MediaPacket::encode(mt::MediaPacket::screen_video(false, 2, 0, {2}));
  const Payload new_key = mt::MediaPacket::encode(mt::MediaPacket::screen_video(true, 3, 0, {3}));
  const Payload cursor = mt::MediaPacket::encode(mt::MediaPacket::cursor(0, 4, 0, {4}));
  for (const auto& p : std::vector<Payload>{text("a"), old_key, old_delta, text("b"), new_key, cursor}) ch->push(p);
  ch->close();  // the session has ended; what it queued is still written
  auto s = cable_transport::run_android_writer(claimed, 0x01, source_of(ch));
  EXPECT_TRUE(s) << s.error();
  EXPECT_EQ(d->written(), frames_of({cursor, text("a"), text("b"), new_key}));
}

TEST(AndroidWriter, FailureNamesTheFrameAndDropsTheRest) {
  auto d = fixtures::make_accessory(1, 2);
  auto claimed = std::make_shared<cable_transport::ClaimedAccessory>(open(d), 0);
  auto ch = std::make_shared<TestChannel>(128);
  ch->push(text("first"));
  ch->push(text("second"));
  d->push_out_step({usb::kErrorNoDevice, std::nullopt, {}});
  auto s = cable_transport::run_android_writer(claimed, 0x01, source_of(ch));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "writing 5-byte Android USB frame to endpoint 0x01 failed: No such device (it may have been disconnected)");
  EXPECT_EQ(d->out_transfer_sizes().size(), 1u);
}

TEST(AndroidWriter, PayloadOutsideTheFrameLimitsIsDroppedNotWritten) {
  fixtures::LogCapture log;
  auto d = fixtures::make_accessory(1, 2);
  auto claimed = std::make_shared<cable_transport::ClaimedAccessory>(open(d), 0);
  auto ch = std::make_shared<TestChannel>(128);
  ch->push(Payload{});
  ch->push(Payload(12'582'913, 7));
  ch->push(text("after"));
  ch->close();
  EXPECT_TRUE(cable_transport::run_android_writer(claimed, 0x01, source_of(ch)));
  EXPECT_EQ(d->written(), frames_of({text("after")}));
  EXPECT_TRUE(log.contains("dropping a 12582913-byte Android cable payload"));
}

// ---- The whole link ----

TEST(AndroidLink, OpenFailuresEndTheLinkBeforeAnySession) {
  struct Case {
    const char* name;
    std::function<void(FakeUsbDevice&)> setup;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no permission", [](FakeUsbDevice& d) { d.open_error = usb::kErrorAccess; }, "Access denied (insufficient permissions)"},
      {"descriptor", [](FakeUsbDevice& d) { d.descriptor.reset(); }, "Input/Output Error"},
      {"no interface", [](FakeUsbDevice& d) { d.configs = {fixtures::still_image_config()}; }, "AOA interface unavailable"},
      {"claim", [](FakeUsbDevice& d) { d.claim_error = usb::kErrorBusy; }, "claiming AOA interface 0 failed: Resource busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::LogCapture log;
    auto d = fixtures::make_accessory(1, 2);
    c.setup(*d);
    StandInSession session;
    auto ref = fixtures::device_ref(d);
    auto s = cable_transport::run_android_accessory(*ref, session.starter());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), c.error);
    EXPECT_EQ(session.starts, 0);
    EXPECT_EQ(d->open_handles(), 0);
    EXPECT_TRUE(d->released().empty()) << "nothing was claimed";
  }
}

TEST(AndroidLink, CarriesFramesBothWaysUntilTheDeviceIsUnplugged) {
  fixtures::LogCapture log;
  auto d = fixtures::make_accessory(4, 2);
  d->kernel_driver = 1;
  StandInSession session;
  auto ref = fixtures::device_ref(d);
  support::Status outcome = support::ok();
  std::thread link([&] { outcome = cable_transport::run_android_accessory(*ref, session.starter()); });

  const Bytes hello = text(R"({"type":"client.hello","token":"t"})");
  const Bytes stream = frames_of({hello, text("second")});
  d->push_in_bytes(Bytes(stream.begin(), stream.begin() + 7));
  d->push_in_bytes(Bytes(stream.begin() + 7, stream.end()));
  ASSERT_TRUE(session.wait_received(2, 20s));
  EXPECT_EQ(session.received(), (std::vector<Payload>{hello, text("second")}));

  ASSERT_TRUE(session.outgoing->push(text(R"({"type":"transport.keepalive"})")));
  ASSERT_TRUE(d->wait_written(4 + 30, 20s));
  EXPECT_EQ(d->written(), frames_of({text(R"({"type":"transport.keepalive"})")}));

  d->push_in(fixtures::InStep{usb::kErrorNoDevice, {}});
  link.join();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "reading Android USB input endpoint 0x81 failed: No such device (it may have been disconnected)");
  EXPECT_TRUE(log.contains("[orbalune-usb] Android cable transport opened: interface=0 in=0x81 out=0x01"));
  EXPECT_EQ(d->detached(), std::vector<int>{0});
  EXPECT_EQ(d->claimed(), std::vector<int>{0});
  EXPECT_EQ(d->released(), std::vector<int>{0});
  EXPECT_EQ(d->open_handles(), 0);
  EXPECT_EQ(session.starts, 1);
}

TEST(AndroidLink, SessionEndLetsTheWriterFinishAndTheLinkEndsCleanly) {
  fixtures::LogCapture log;
  auto d = fixtures::make_accessory(1, 2);
  StandInSession session;
  auto ref = fixtures::device_ref(d);
  support::Status outcome = support::fail("not run");
  std::thread link([&] { outcome = cable_transport::run_android_accessory(*ref, session.starter()); });
  // The session sends a last message and ends (its outgoing channel closes): the writer writes
  // it, finishes, and the reader notices within a read time-out.
  ASSERT_TRUE(session.outgoing->push(text("bye")));
  session.outgoing->close();
  link.join();
  EXPECT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(d->written(), frames_of({text("bye")}));
}

TEST(AndroidLink, WriterFailureIsTheOutcomeWhenTheReaderEndedQuietly) {
  fixtures::LogCapture log;
  auto d = fixtures::make_accessory(1, 2);
  d->push_out_step({usb::kErrorPipe, std::nullopt, {}});
  StandInSession session;
  auto ref = fixtures::device_ref(d);
  support::Status outcome = support::ok();
  std::thread link([&] { outcome = cable_transport::run_android_accessory(*ref, session.starter()); });
  ASSERT_TRUE(session.outgoing->push(text("x")));
  link.join();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "writing 1-byte Android USB frame to endpoint 0x01 failed: Pipe error");
}

TEST(AndroidLink, WriterThatStopsAbnormallyTakesPrecedence) {
  fixtures::LogCapture log;
  auto d = fixtures::make_accessory(1, 2);
  d->push_in(fixtures::InStep{usb::kErrorNoDevice, {}});
  auto incoming = std::make_shared<TestChannel>(128);
  auto ref = fixtures::device_ref(d);
  auto outcome = cable_transport::run_android_accessory(*ref, [&] {
    return cable_transport::AndroidSessionChannels{
        [incoming](Payload p) { return incoming->push(std::move(p)); }, [incoming] { incoming->close(); },
        cable_transport::OutgoingSource{[]() -> std::optional<Payload> { throw std::runtime_error("boom"); },
                                        []() -> std::optional<Payload> { return std::nullopt; }, {}}};
  });
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Android USB writer panicked");
}

TEST(AndroidLink, WriterEndFreesASessionBlockedOnAFullChannel) {
  // Small channels make the jam easy: the session takes one payload, then blocks sending three
  // answers; the reader blocks on the full incoming channel behind it; the first write fails.
  fixtures::LogCapture log;
  auto d = fixtures::make_accessory(1, 2);
  d->push_out_step({usb::kErrorPipe, std::nullopt, {}});
  d->push_in_bytes(frames_of({text("1"), text("2"), text("3"), text("4")}));
  auto incoming = std::make_shared<TestChannel>(1);
  auto outgoing = std::make_shared<TestChannel>(1);
  std::thread session;
  auto starter = [&] {
    session = std::thread([incoming, outgoing] {
      if (!incoming->pop()) return;
      for (int i = 0; i < 3; ++i) {
        if (!outgoing->push(text("answer"))) break;
      }
      incoming->close();  // the session ends: its receiver is gone
    });
    return cable_transport::AndroidSessionChannels{[incoming](Payload p) { return incoming->push(std::move(p)); },
                                                    [incoming] { incoming->close(); }, source_of(outgoing)};
  };
  auto done = std::make_shared<std::promise<support::Status>>();
  auto result = done->get_future();
  auto ref = fixtures::device_ref(d);
  std::thread link([&, done] { done->set_value(cable_transport::run_android_accessory(*ref, starter)); });
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready) << "the link hung";
  link.join();
  session.join();
  auto outcome = result.get();
  ASSERT_FALSE(outcome);
  // Whether the session saw the writer go or ended first on its own, the writer's failure is
  // what the link reports.
  EXPECT_EQ(outcome.error(), "writing 6-byte Android USB frame to endpoint 0x01 failed: Pipe error");
}

TEST(AndroidLink, SessionThreadLogsRecordsAndFreesItsKey) {
  fixtures::LogCapture log;
  auto d = fixtures::make_accessory(3, 5);
  d->open_error = usb::kErrorAccess;
  auto devices = std::make_shared<cable_transport::AccessoryDevices>();
  ASSERT_TRUE(devices->insert("3:5"));
  std::vector<std::string> recorded;
  StandInSession session;
  cable_transport::run_accessory_session(fixtures::device_ref(d), "3:5", devices, session.starter(),
                                         [&](const std::string& e) { recorded.push_back(e); });
  EXPECT_TRUE(log.contains("[orbalune-usb] Android 3:5: Access denied (insufficient permissions)"));
  EXPECT_EQ(recorded, std::vector<std::string>{"Access denied (insufficient permissions)"});
  EXPECT_FALSE(devices->contains("3:5"));
  EXPECT_EQ(d->live_refs(), 0);
}

TEST(AccessoryThreads, EveryThreadIsJoinedNoneLeftBehind) {
  auto threads = std::make_shared<cable_transport::AccessoryThreads>();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> waiting_done{0};
  std::atomic<int> quick_done{0};
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(threads->launch([&, released] {
    released.wait();
    ++waiting_done;
  }));
  // Threads that have ended are joined at later launches: the set does not grow with them.
  for (int i = 1; i <= 50; ++i) {
    ASSERT_TRUE(threads->launch([&] { ++quick_done; }));
    ASSERT_TRUE(fixtures::eventually([&] { return quick_done.load() == i; }));
  }
  EXPECT_LT(threads->count(), 25u);
  EXPECT_GE(threads->count(), 2u) << "a running thread was let go";
  release.set_value();
  threads->join_all();
  EXPECT_EQ(waiting_done.load(), 2) << "join_all returned before a thread had finished";
  EXPECT_EQ(threads->count(), 0u);
}

TEST(AccessoryThreads, TheLauncherRunsTheSessionOnAKeptThread) {
  auto threads = std::make_shared<cable_transport::AccessoryThreads>();
  auto devices = std::make_shared<cable_transport::AccessoryDevices>();
  ASSERT_TRUE(devices->insert("1:9"));
  std::vector<std::string> errors;
  StandInSession session;
  auto launch = cable_transport::accessory_thread_launcher(threads, session.starter(),
                                                           [&](const std::string& e) { errors.push_back(e); });
  auto phone = fixtures::make_accessory(1, 9);
  phone->open_error = usb::kErrorAccess;
  ASSERT_TRUE(launch(fixtures::device_ref(phone), "1:9", devices));
  threads->join_all();
  EXPECT_FALSE(devices->contains("1:9")) << "the session's end frees its key";
  EXPECT_EQ(errors, std::vector<std::string>{"Access denied (insufficient permissions)"});
  EXPECT_EQ(phone->live_refs(), 0);
  EXPECT_EQ(threads->count(), 0u);
}

}  // namespace

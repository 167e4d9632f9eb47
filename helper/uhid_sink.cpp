#include "helper/uhid_sink.h"

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uhid.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <thread>

#include "support/thread.h"

namespace keelhid {
namespace {

constexpr std::size_t kEventHeader = offsetof(struct uhid_event, u);

std::string system_error(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

// Copies `text` into a fixed, zero-terminated field, cut at its capacity.
template <std::size_t N>
void copy_name(__u8 (&field)[N], const std::string& text) {
  std::size_t n = std::min(text.size(), N - 1);
  std::memcpy(field, text.data(), n);
  field[n] = 0;
}

class UhidDevice final : public HidDevice {
 public:
  UhidDevice(int fd, int wake) : fd_(fd), wake_(wake) {}

  ~UhidDevice() override {
    if (reader_.joinable()) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
      reader_.join();
    }
    if (created_) {
      struct uhid_event ev {};
      ev.type = UHID_DESTROY;
      write_event(ev, kEventHeader);
    }
    ::close(fd_);
    ::close(wake_);
  }

  support::Status create(const DeviceProperties& p) {
    if (p.descriptor.size() > HID_MAX_DESCRIPTOR_SIZE)
      return support::fail("uhid create failed: report descriptor longer than " +
                           std::to_string(HID_MAX_DESCRIPTOR_SIZE) + " bytes");
    auto ev = std::make_unique<struct uhid_event>();
    std::memset(ev.get(), 0, sizeof *ev);
    ev->type = UHID_CREATE2;
    auto& req = ev->u.create2;
    copy_name(req.name, p.product);
    copy_name(req.phys, "keelhid");
    copy_name(req.uniq, p.unique_id.value_or(p.serial_number));
    req.rd_size = static_cast<__u16>(p.descriptor.size());
    req.bus = BUS_VIRTUAL;
    req.vendor = p.vendor_id;
    req.product = p.product_id;
    if (!p.descriptor.empty()) std::memcpy(req.rd_data, p.descriptor.data(), p.descriptor.size());
    if (auto s = write_event(*ev, kEventHeader + offsetof(struct uhid_create2_req, rd_data) + p.descriptor.size()); !s)
      return support::fail("uhid create failed: " + s.error());
    created_ = true;
    reader_ = std::thread([this] { read_loop(); });
    return support::ok();
  }

  void activate(std::shared_ptr<ReportRequestHandler> handler) override {
    std::lock_guard lock(handler_mutex_);
    handler_ = std::move(handler);
  }

  support::Status dispatch(std::span<const std::uint8_t> report, std::chrono::nanoseconds) override {
    if (report.size() > UHID_DATA_MAX) return support::fail("uhid input failed: report longer than 4096 bytes");
    struct uhid_event ev;
    ev.type = UHID_INPUT2;
    ev.u.input2.size = static_cast<__u16>(report.size());
    if (!report.empty()) std::memcpy(ev.u.input2.data, report.data(), report.size());
    if (auto s = write_event(ev, kEventHeader + offsetof(struct uhid_input2_req, data) + report.size()); !s)
      return support::fail("uhid input failed: " + s.error());
    return support::ok();
  }

 private:
  support::Status write_event(const struct uhid_event& ev, std::size_t length) {
    std::lock_guard lock(write_mutex_);
    for (;;) {
      ssize_t n = ::write(fd_, &ev, length);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return support::fail(std::strerror(errno));
      if (static_cast<std::size_t>(n) != length) return support::fail("short write");
      return support::ok();
    }
  }

  std::shared_ptr<ReportRequestHandler> handler() {
    std::lock_guard lock(handler_mutex_);
    return handler_;
  }

  static ReportType report_type(__u8 rtype) {
    switch (rtype) {
      case UHID_FEATURE_REPORT: return ReportType::Feature;
      case UHID_OUTPUT_REPORT: return ReportType::Output;
      default: return ReportType::Input;
    }
  }

  void answer_get_report(const struct uhid_get_report_req& req) {
    auto reply = std::make_unique<struct uhid_event>();
    std::memset(reply.get(), 0, sizeof *reply);
    reply->type = UHID_GET_REPORT_REPLY;
    reply->u.get_report_reply.id = req.id;
    std::size_t size = 0;
    auto h = handler();
    support::Result<std::vector<std::uint8_t>> data =
        h ? h->get_report(report_type(req.rtype), req.rnum, UHID_DATA_MAX) : support::fail("no handler");
    if (data) {
      size = std::min<std::size_t>(data->size(), UHID_DATA_MAX);
      if (size > 0) std::memcpy(reply->u.get_report_reply.data, data->data(), size);
      reply->u.get_report_reply.size = static_cast<__u16>(size);
    } else {
      reply->u.get_report_reply.err = EIO;
    }
    write_event(*reply, kEventHeader + offsetof(struct uhid_get_report_reply_req, data) + size);
  }

  void answer_set_report(const struct uhid_set_report_req& req) {
    struct uhid_event reply {};
    reply.type = UHID_SET_REPORT_REPLY;
    reply.u.set_report_reply.id = req.id;
    auto h = handler();
    std::size_t size = std::min<std::size_t>(req.size, UHID_DATA_MAX);
    bool accepted = h && h->set_report(report_type(req.rtype), req.rnum, {req.data, size});
    reply.u.set_report_reply.err = accepted ? 0 : EIO;
    write_event(reply, kEventHeader + sizeof(struct uhid_set_report_reply_req));
  }

  void read_loop() {
    support::set_current_thread_name("keelhid-uhid");
    auto ev = std::make_unique<struct uhid_event>();
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || (fds[1].revents & POLLIN)) return;
      if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      std::memset(ev.get(), 0, sizeof *ev);
      ssize_t n = ::read(fd_, ev.get(), sizeof *ev);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return;  // the device file is gone
      if (static_cast<std::size_t>(n) < kEventHeader) continue;
      switch (ev->type) {
        case UHID_GET_REPORT: answer_get_report(ev->u.get_report); break;
        case UHID_SET_REPORT: answer_set_report(ev->u.set_report); break;
        default: break;  // start, stop, open, close and output reports need nothing
      }
    }
  }

  int fd_;
  int wake_;
  bool created_ = false;
  std::thread reader_;
  std::mutex write_mutex_;
  std::mutex handler_mutex_;
  std::shared_ptr<ReportRequestHandler> handler_;
};

}  // namespace

bool uhid_available(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

support::Result<std::unique_ptr<HidDevice>> create_uhid_device(int fd, const DeviceProperties& properties) {
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    return support::fail(system_error("uhid create failed", err));
  }
  auto device = std::make_unique<UhidDevice>(fd, wake);
  if (auto s = device->create(properties); !s) return support::fail(s.error());
  return std::unique_ptr<HidDevice>(std::move(device));
}

support::Result<std::unique_ptr<HidDevice>> UhidSink::create(const DeviceProperties& properties) {
  int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    return support::fail(system_error(("cannot open " + path_).c_str(), err));
  }
  return create_uhid_device(fd, properties);
}

}  // namespace keelhid

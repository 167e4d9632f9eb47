// Which of a computer's addresses to use: three timed TCP connects per address, the slowest of
// them counting, the fastest address winning.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "computer_control/computer_control.h"

namespace computer_control {

namespace {

class SystemConnector final : public Connector {
 public:
  std::optional<std::chrono::nanoseconds> attempt(const boost::asio::ip::address_v4& address, std::uint16_t port,
                                                  std::chrono::milliseconds limit) const override {
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(address.to_uint());
    bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
    if (!connected && errno == EINPROGRESS) {
      const auto deadline = start + limit;
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLOUT, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n == 1) {
          int err = 0;
          socklen_t len = sizeof err;
          connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
        break;
      }
    }
    const auto took = std::chrono::steady_clock::now() - start;
    ::close(fd);
    if (!connected || took > limit) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(took);
  }
};

}  // namespace

std::shared_ptr<const Connector> system_connector() { return std::make_shared<SystemConnector>(); }

std::optional<std::chrono::nanoseconds> connection_latency(const Connector& connector,
                                                           const boost::asio::ip::address_v4& address,
                                                           std::uint16_t port) {
  std::chrono::nanoseconds slowest{0};
  bool any = false;
  for (int i = 0; i < 3; ++i) {
    auto took = connector.attempt(address, port, kProbeLimit);
    if (took) any = true;
    slowest = std::max(slowest, took ? *took : std::chrono::nanoseconds(kProbeLimit));
  }
  if (!any) return std::nullopt;
  return slowest;
}

void order_candidates(std::vector<MeasuredAddress>& candidates) {
  std::stable_sort(candidates.begin(), candidates.end(), [](const MeasuredAddress& a, const MeasuredAddress& b) {
    if (a.second.has_value() != b.second.has_value()) return a.second.has_value();
    if (a.second && *a.second != *b.second) return *a.second < *b.second;
    return a.first.to_uint() < b.first.to_uint();
  });
}

std::optional<boost::asio::ip::address_v4> choose_address(const Connector& connector,
                                                          std::span<const boost::asio::ip::address_v4> addresses) {
  std::vector<MeasuredAddress> measured;
  for (const auto& a : addresses) measured.emplace_back(a, connection_latency(connector, a, kPeerTlsPort));
  order_candidates(measured);
  if (measured.empty() || !measured.front().second) return std::nullopt;
  return measured.front().first;
}

}  // namespace computer_control

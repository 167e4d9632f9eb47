// The Avahi daemon's service browser through avahi-client: a threaded poll delivers the
// browse and resolve events on its own worker; resolved services wait in a queue for the
// caller. The instance name is taken from the browse event, which Avahi hands over unescaped.
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "computer_control/computer_control.h"

namespace computer_control {

namespace {

class AvahiBrowser final : public ServiceBrowser {
 public:
  AvahiBrowser() = default;
  AvahiBrowser(const AvahiBrowser&) = delete;
  AvahiBrowser& operator=(const AvahiBrowser&) = delete;
  ~AvahiBrowser() override { stop(); }

  support::Status open() {
    poll_ = avahi_threaded_poll_new();
    if (!poll_) return support::fail("could not create the Avahi event loop");
    int error = 0;
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), &AvahiBrowser::on_client, this, &error);
    if (!client_) return support::fail(std::string("could not connect to the Avahi daemon: ") + avahi_strerror(error));
    return {};
  }

  support::Status browse(std::string_view type) override {
    const std::string t(type);
    browser_ = avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, t.c_str(), nullptr,
                                         AvahiLookupFlags(0), &AvahiBrowser::on_browse, this);
    if (!browser_) return support::fail(std::string("could not browse: ") + avahi_strerror(avahi_client_errno(client_)));
    if (avahi_threaded_poll_start(poll_) < 0) return support::fail("could not start the Avahi event loop");
    started_ = true;
    return {};
  }

  std::optional<ResolvedService> next(std::chrono::steady_clock::time_point deadline, bool& closed) override {
    std::unique_lock lock(mutex_);
    cv_.wait_until(lock, deadline, [&] { return !queue_.empty() || closed_; });
    if (!queue_.empty()) {
      ResolvedService s = std::move(queue_.front());
      queue_.pop_front();
      return s;
    }
    closed = closed_;
    return std::nullopt;
  }

  void stop() override {
    if (poll_ && started_) avahi_threaded_poll_stop(poll_);
    started_ = false;
    // Freeing the client frees its browser and every resolver still open.
    if (client_) avahi_client_free(client_);
    client_ = nullptr;
    browser_ = nullptr;
    if (poll_) avahi_threaded_poll_free(poll_);
    poll_ = nullptr;
  }

 private:
  void close_events() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  static void on_client(AvahiClient*, AvahiClientState state, void* self) {
    if (state == AVAHI_CLIENT_FAILURE) static_cast<AvahiBrowser*>(self)->close_events();
  }

  static void on_browse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                        const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* data) {
    auto* self = static_cast<AvahiBrowser*>(data);
    if (event == AVAHI_BROWSER_FAILURE) {
      self->close_events();
      return;
    }
    if (event != AVAHI_BROWSER_NEW || !name || !type || !domain) return;
    auto* pending = new Pending{self, std::string(name) + "." + type + "." + domain};
    // The client owns the resolver; it is freed in its callback, or with the client.
    if (!avahi_service_resolver_new(self->client_, interface, protocol, name, type, domain, AVAHI_PROTO_INET,
                                    AvahiLookupFlags(0), &AvahiBrowser::on_resolve, pending))
      delete pending;
    else
      self->remember(pending);
  }

  struct Pending {
    AvahiBrowser* self;
    std::string full_name;
  };

  void remember(Pending* p) {
    std::lock_guard lock(mutex_);
    pending_.emplace_back(p);
  }

  static void on_resolve(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                         const char*, const char*, const char*, const char*, const AvahiAddress* address,
                         std::uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* data) {
    auto* pending = static_cast<Pending*>(data);
    AvahiBrowser* self = pending->self;
    if (event == AVAHI_RESOLVER_FOUND) {
      ResolvedService s;
      s.full_name = pending->full_name;
      s.port = port;
      for (AvahiStringList* item = txt; item; item = avahi_string_list_get_next(item)) {
        char* key = nullptr;
        char* value = nullptr;
        std::size_t size = 0;
        if (avahi_string_list_get_pair(item, &key, &value, &size) != 0) continue;
        s.txt.emplace_back(key, value ? std::optional<std::string>(std::string(value, size)) : std::nullopt);
        avahi_free(key);
        avahi_free(value);
      }
      if (address && address->proto == AVAHI_PROTO_INET)
        s.ipv4.push_back(boost::asio::ip::address_v4(ntohl(address->data.ipv4.address)));
      {
        std::lock_guard lock(self->mutex_);
        self->queue_.push_back(std::move(s));
      }
      self->cv_.notify_all();
    }
    avahi_service_resolver_free(resolver);
  }

  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiServiceBrowser* browser_ = nullptr;
  bool started_ = false;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<ResolvedService> queue_;
  bool closed_ = false;
  std::vector<std::unique_ptr<Pending>> pending_;
};

}  // namespace

support::Result<std::unique_ptr<ServiceBrowser>> avahi_browser() {
  auto browser = std::make_unique<AvahiBrowser>();
  if (auto opened = browser->open(); !opened) return support::fail(opened.error());
  return std::unique_ptr<ServiceBrowser>(std::move(browser));
}

}  // namespace computer_control

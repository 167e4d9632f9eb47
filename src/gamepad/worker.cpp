// The game-controller worker: one thread ("orbalune-gamepad") that alone starts, feeds and
// ends the helper child, lends the controller to one device at a time, and writes only the
// newest state of its owner.
//
// Locks: the active owner and the latest state each have their own, never held together;
// an activation's reply slot has its own, under which the worker may take the owner lock.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <variant>

#include "gamepad/gamepad.h"
#include "gamepad/state.h"
#include "support/log.h"
#include "support/thread.h"
#include "virtual_hid/virtual_hid.h"

namespace gamepad {
namespace {

constexpr const char* kTag = "[orbalune] ";
constexpr std::string_view kUnavailable = kWorkerUnavailable;
constexpr const char* kNotReady = "virtual controller did not become ready";
constexpr const char* kInUse = "the virtual controller is already in use by another paired device";
constexpr const char* kNoHelper = "Orbalune's signed Virtual HID helper is missing from the app bundle";
constexpr const char* kRefused =
    "Virtual HID helper could not create the controller; verify its entitlement and signing profile";

// Where an activation's answer goes. A caller that gave up marks it abandoned; the worker
// then keeps nothing it started for that request.
struct Reply {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<support::Status> answer;
  bool abandoned = false;
};

struct Activate {
  std::string token;
  std::shared_ptr<Reply> reply;
};
struct Wake {};
struct Release {
  std::string token;
};
using Command = std::variant<Activate, Wake, Release>;

struct SharedState {
  std::mutex owner_mutex;  // "gamepad active token"
  std::optional<std::string> owner;
  std::mutex state_mutex;  // "gamepad state"
  std::optional<std::pair<std::string, GamepadState>> latest;
  std::atomic<bool> wake_pending{false};

  std::mutex queue_mutex;
  std::condition_variable queue_cv;
  std::deque<Command> queue;
  bool closed = false;

  void activate(const std::string& token) {
    std::lock_guard l(owner_mutex);
    owner = token;
  }
  void deactivate(std::string_view token) {
    {
      std::lock_guard l(owner_mutex);
      if (owner && *owner == token) owner.reset();
    }
    std::lock_guard l(state_mutex);
    if (latest && latest->first == token) latest.reset();
  }
  bool send(Command c) {
    {
      std::lock_guard l(queue_mutex);
      if (closed) return false;
      queue.push_back(std::move(c));
    }
    queue_cv.notify_one();
    return true;
  }
};

// The helper child holding the virtual controller. Dropping it releases the controller: one
// neutral state so nothing stays pressed, then the helper's input is closed so it ends by
// itself (it is killed if it has not within a second) and it is reaped.
class MacVirtualGamepad {
 public:
  explicit MacVirtualGamepad(std::unique_ptr<virtual_hid::VirtualHidProcess> p) : process_(std::move(p)) {}
  MacVirtualGamepad(const MacVirtualGamepad&) = delete;
  MacVirtualGamepad& operator=(const MacVirtualGamepad&) = delete;
  ~MacVirtualGamepad() { (void)process_->send_line(helper_line(GamepadState{})); }

  support::Status update(const GamepadState& state) {
    if (process_->running() == false) return support::fail("Virtual HID helper exited unexpectedly");
    if (!process_->send_line(helper_line(state)))
      return support::fail("Virtual HID helper write failed: " + process_->last_error());
    return support::ok();
  }

 private:
  std::unique_ptr<virtual_hid::VirtualHidProcess> process_;
};

class Worker {
 public:
  Worker(std::shared_ptr<SharedState> shared, GamepadOptions options)
      : shared_(std::move(shared)), options_(options) {}

  void run() {
    support::set_current_thread_name("orbalune-gamepad");
    for (;;) {
      Command command;
      {
        std::unique_lock l(shared_->queue_mutex);
        shared_->queue_cv.wait(l, [&] { return shared_->closed || !shared_->queue.empty(); });
        if (shared_->queue.empty()) break;  // closed and drained
        command = std::move(shared_->queue.front());
        shared_->queue.pop_front();
      }
      std::visit([this](auto& c) { handle(c); }, command);
    }
    controller_.reset();
  }

 private:
  void handle(Activate& a) {
    if (owner_ && *owner_ == a.token && controller_) {
      shared_->activate(a.token);
      answer(*a.reply, support::ok());
      return;
    }
    if (controller_) {
      answer(*a.reply, support::fail(kInUse));
      return;
    }
    {
      std::lock_guard l(shared_->owner_mutex);
      shared_->owner.reset();
    }
    {
      std::lock_guard l(shared_->state_mutex);
      shared_->latest.reset();
    }
    owner_.reset();
    last_seq_.reset();

    auto started = start_helper();
    if (!started) {
      answer(*a.reply, support::fail(started.error()));
      return;
    }
    std::unique_lock l(a.reply->mutex);
    if (a.reply->abandoned) {
      l.unlock();
      support::log_line(kTag, "virtual controller became ready after its activation gave up; released");
      started->reset();  // releases the controller at once
      return;
    }
    shared_->activate(a.token);
    owner_ = a.token;
    controller_ = std::move(*started);
    a.reply->answer = support::ok();
    a.reply->cv.notify_all();
  }

  void handle(Wake&) {
    shared_->wake_pending.store(false);
    std::optional<std::pair<std::string, GamepadState>> taken;
    {
      std::lock_guard l(shared_->state_mutex);
      taken.swap(shared_->latest);
    }
    if (!taken) return;
    if (!owner_ || taken->first != *owner_) return;
    const GamepadState& state = taken->second;
    if (state.seq && last_seq_ && *state.seq <= *last_seq_) return;
    if (controller_) {
      if (auto r = controller_->update(state); !r)
        support::log_line(kTag, "virtual controller update failed: " + support::escape(r.error()));
    }
    if (state.seq) last_seq_ = state.seq;
  }

  void handle(Release& r) {
    if (!owner_ || *owner_ != r.token) return;
    shared_->deactivate(r.token);
    controller_.reset();
    owner_.reset();
    last_seq_.reset();
  }

  static void answer(Reply& reply, support::Status status) {
    std::lock_guard l(reply.mutex);
    if (reply.abandoned) return;
    reply.answer = std::move(status);
    reply.cv.notify_all();
  }

  support::Result<std::unique_ptr<MacVirtualGamepad>> start_helper() {
    auto path = virtual_hid::helper_path();
    if (!path) return support::fail(kNoHelper);
    virtual_hid::StartOptions o;
    o.handshake_limit = options_.handshake_limit;
    o.write_limit = options_.write_limit;
    o.exit_grace = options_.exit_grace;
    o.kill_when_silent = true;
    auto launched = virtual_hid::VirtualHidProcess::launch(*path, "--gamepad", o);
    if (launched) return std::make_unique<MacVirtualGamepad>(std::move(*launched));
    using Kind = virtual_hid::StartError::Kind;
    const auto& e = launched.error();
    switch (e.kind) {
      case Kind::spawn_failed: return support::fail("could not start Virtual HID helper: " + e.detail);
      case Kind::no_input_pipe: return support::fail("Virtual HID helper has no input pipe");
      case Kind::no_status_pipe: return support::fail("Virtual HID helper has no status pipe");
      case Kind::read_failed: return support::fail("could not read Virtual HID helper status: " + e.detail);
      case Kind::not_ready: return support::fail(kRefused);
      case Kind::silent: return support::fail(kNotReady);
    }
    return support::fail(kRefused);
  }

  std::shared_ptr<SharedState> shared_;
  GamepadOptions options_;
  std::optional<std::string> owner_;
  std::unique_ptr<MacVirtualGamepad> controller_;
  std::optional<std::uint64_t> last_seq_;
};

class Input final : public GamepadInput {
 public:
  Input(std::shared_ptr<SharedState> shared, GamepadOptions options) : shared_(std::move(shared)), options_(options) {}
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  ~Input() override {
    {
      std::lock_guard l(shared_->queue_mutex);
      shared_->closed = true;
    }
    shared_->queue_cv.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void set_thread(std::thread t) { thread_ = std::move(t); }

  support::Status activate(std::string_view token) override {
    auto reply = std::make_shared<Reply>();
    if (!shared_->send(Activate{std::string(token), reply})) return support::fail(std::string(kUnavailable));
    std::unique_lock l(reply->mutex);
    if (!reply->cv.wait_for(l, options_.activation_limit, [&] { return reply->answer.has_value(); })) {
      reply->abandoned = true;
      return support::fail(kNotReady);
    }
    return *reply->answer;
  }

  void deactivate(std::string_view token) override {
    shared_->deactivate(token);
    (void)shared_->send(Release{std::string(token)});
  }

  support::Status handle(const nlohmann::json& message, std::string_view token) override {
    auto parsed = parse_state(message);
    if (!parsed) return support::fail(parsed.error());
    return store(std::move(*parsed), token);
  }

  support::Status store(GamepadState state, std::string_view token) {
    {
      std::lock_guard l(shared_->owner_mutex);
      if (!shared_->owner || *shared_->owner != token) return support::ok();
    }
    {
      std::lock_guard l(shared_->state_mutex);
      auto& latest = shared_->latest;
      if (latest && latest->first == token && latest->second.seq && state.seq && *state.seq <= *latest->second.seq)
        return support::ok();
      latest.emplace(std::string(token), std::move(state));
    }
    if (shared_->wake_pending.exchange(true)) return support::ok();
    if (!shared_->send(Wake{})) {
      shared_->wake_pending.store(false);
      return support::fail(std::string(kUnavailable));
    }
    return support::ok();
  }

 private:
  std::shared_ptr<SharedState> shared_;
  GamepadOptions options_;
  std::thread thread_;
};

}  // namespace

support::Result<GamepadInputHandle> start_with(GamepadOptions options) {
  auto shared = std::make_shared<SharedState>();
  auto input = std::make_shared<Input>(shared, options);
  try {
    input->set_thread(std::thread([shared, options] { Worker(shared, options).run(); }));
  } catch (const std::system_error&) {
    return support::fail("could not start gamepad worker");
  }
  return GamepadInputHandle(std::move(input));
}

support::Result<GamepadInputHandle> start() { return start_with({}); }

}  // namespace gamepad

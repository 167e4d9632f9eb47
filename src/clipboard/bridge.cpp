// The clipboard thread and the bridge handle over it.
//
// Locks: the consent lock, then (nested) the clipboard state lock; never the other way round.
// The thread holds the consent lock for a whole cycle, pasteboard calls included, and sleeps
// without it. The command queue has its own small lock, taken alone.
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "clipboard/clipboard_bridge.h"
#include "platform/pasteboard.h"
#include "support/json.h"
#include "support/random.h"
#include "support/thread.h"

namespace clipboard {
namespace {

constexpr std::string_view kThreadName = "Orbalune-Clipboard";

struct Command {
  ClipboardEntry entry;
  std::promise<bool> reply;
};

struct Core {
  Core(Broadcaster tx, std::unique_ptr<ClipboardAccess> a, BridgeOptions o)
      : broadcast_tx(std::move(tx)), access(std::move(a)), options(o) {}

  Broadcaster broadcast_tx;
  std::unique_ptr<ClipboardAccess> access;  // the thread's alone
  const BridgeOptions options;

  std::mutex consent_mutex;  // "clipboard consent"
  bool consent = false;
  std::mutex state_mutex;  // "clipboard state"
  std::optional<ClipboardEntry> latest;

  std::mutex queue_mutex;
  std::condition_variable queue_cv;
  std::deque<Command> queue;
  bool closed = false;
  bool consent_changed = false;  // wakes a thread that sleeps while consent is off

  // Replaces the latest entry and sends the message to every device. Called with the
  // consent lock held.
  void publish(ClipboardEntry entry) {
    std::string message = encode_update(entry);
    {
      std::lock_guard state(state_mutex);
      latest = std::move(entry);
    }
    (void)broadcast_tx.send(std::move(message));  // nobody listening is no error
  }
};

class SystemClipboard final : public ClipboardAccess {
 public:
  std::optional<std::string> get_text() override { return platform::pasteboard::get_text(); }
  bool set_text(std::string_view text) override { return static_cast<bool>(platform::pasteboard::set_text(text)); }
};

void run_clipboard(const std::shared_ptr<Core>& core) {
  support::set_current_thread_name(kThreadName);
  // The text the loop has already seen or written, so it is not shared again as new.
  std::optional<std::string> last_text;
  for (;;) {
    std::unique_lock consent(core->consent_mutex);
    const bool on = core->consent;
    if (!on) last_text.reset();

    std::deque<Command> commands;
    bool closed = false;
    {
      std::lock_guard q(core->queue_mutex);
      commands.swap(core->queue);
      closed = core->closed;
    }
    for (Command& c : commands) {
      if (!on) {
        c.reply.set_value(false);
        continue;
      }
      if (last_text && *last_text == c.entry.text) {
        c.reply.set_value(true);
        core->publish(std::move(c.entry));
        continue;
      }
      if (!core->access->set_text(c.entry.text)) {
        c.reply.set_value(false);
        continue;
      }
      last_text = c.entry.text;
      c.reply.set_value(true);
      core->publish(std::move(c.entry));
    }
    if (closed) return;

    if (on) {
      std::optional<std::string> text = core->access->get_text();
      if (text && text->size() <= kMaxTextBytes && (!last_text || *last_text != *text)) {
        last_text = *text;
        core->publish(ClipboardEntry{support::uuid_v4(), std::move(*text), "desktop"});
      }
    }
    consent.unlock();

    // Sleep one period; a device's text, a change of consent or the bridge going away ends the
    // sleep early. With consent off a cycle does nothing but answer commands, so the thread
    // sleeps until one of those comes rather than waking every period.
    std::unique_lock q(core->queue_mutex);
    const auto woken = [&] { return core->closed || !core->queue.empty() || core->consent_changed; };
    if (on) core->queue_cv.wait_for(q, core->options.poll_period, woken);
    else core->queue_cv.wait(q, woken);
    core->consent_changed = false;
  }
}

class Bridge final : public ClipboardBridge {
 public:
  explicit Bridge(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  ~Bridge() override {
    {
      std::lock_guard q(core_->queue_mutex);
      core_->closed = true;
    }
    core_->queue_cv.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void set_thread(std::thread t) { thread_ = std::move(t); }

  void set_enabled(bool enabled) override {
    {
      std::lock_guard consent(core_->consent_mutex);
      core_->consent = enabled;
      std::lock_guard state(core_->state_mutex);
      core_->latest.reset();
    }
    {
      std::lock_guard q(core_->queue_mutex);
      core_->consent_changed = true;
    }
    core_->queue_cv.notify_all();
  }

  bool enabled() const override {
    std::lock_guard consent(core_->consent_mutex);
    return core_->consent;
  }

  std::optional<std::string> latest_message() const override {
    std::lock_guard consent(core_->consent_mutex);
    if (!core_->consent) return std::nullopt;
    std::lock_guard state(core_->state_mutex);
    if (!core_->latest) return std::nullopt;
    return encode_update(*core_->latest);
  }

  support::Status apply_remote(std::string_view id, std::string_view text, std::string_view source) override {
    if (id.size() < kMinIdBytes || id.size() > kMaxIdBytes) return support::fail("invalid_clipboard_id");
    if (text.size() > kMaxTextBytes) return support::fail("clipboard_too_large");
    if (source != "android" && source != "desktop" && source != "ios") return support::fail("invalid_clipboard_source");
    if (!enabled()) return support::fail("clipboard_sharing_disabled");

    std::promise<bool> reply;
    std::future<bool> answer = reply.get_future();
    {
      std::lock_guard q(core_->queue_mutex);
      if (core_->closed) return support::fail("clipboard_unavailable");
      core_->queue.push_back(Command{ClipboardEntry{std::string(id), std::string(text), std::string(source)},
                                     std::move(reply)});
    }
    core_->queue_cv.notify_all();
    if (answer.wait_for(core_->options.reply_limit) != std::future_status::ready)
      return support::fail("clipboard_unavailable");
    try {
      if (answer.get()) return support::ok();
    } catch (const std::future_error&) {
      // the thread went away without answering
    }
    return support::fail("clipboard_unavailable");
  }

 private:
  std::shared_ptr<Core> core_;
  std::thread thread_;
};

}  // namespace

std::string encode_update(const ClipboardEntry& entry) {
  return support::dump_compact(support::json{
      {"type", "clipboard.update"}, {"id", entry.id}, {"text", entry.text}, {"source", entry.source}});
}

std::unique_ptr<ClipboardAccess> system_clipboard() { return std::make_unique<SystemClipboard>(); }

support::Result<ClipboardBridgeHandle> start(Broadcaster broadcast_tx) {
  return start_with_backend(std::move(broadcast_tx), system_clipboard());
}

support::Result<ClipboardBridgeHandle> start_with_backend(Broadcaster broadcast_tx,
                                                          std::unique_ptr<ClipboardAccess> access,
                                                          BridgeOptions options) {
  auto core = std::make_shared<Core>(std::move(broadcast_tx), std::move(access), options);
  auto bridge = std::make_shared<Bridge>(core);
  try {
    bridge->set_thread(std::thread([core] { run_clipboard(core); }));
  } catch (const std::system_error&) {
    return support::fail("failed to start clipboard bridge");
  }
  return ClipboardBridgeHandle(std::move(bridge));
}

}  // namespace clipboard

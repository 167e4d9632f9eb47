// Ownership of this computer's input by linked computers, and the fallback channel.
#include "computer_control/session_parts.h"

#include <nlohmann/json.hpp>

#include "support/clock.h"

namespace computer_control {

namespace {

bool needs_input_access(const nlohmann::json& message) {
  auto type = message.find("type");
  if (type == message.end() || !type->is_string()) return false;
  const auto& t = type->get_ref<const std::string&>();
  return t == "computer.key" || t == "computer.button" || t == "computer.scroll" || t == "computer.pointer" ||
         t == "computer.gesture";
}

}  // namespace

InputServices no_input_services() {
  InputServices s;
  s.receive_input = [](const nlohmann::json&, std::string_view) -> support::Status {
    return support::fail(std::string(kInputAccessMissing));
  };
  s.release_input = [](std::string_view) {};
  s.computer_input_ready = [] { return false; };
  return s;
}

std::string remote_source(std::string_view computer_id) { return "remote:" + std::string(computer_id); }

RemoteControl::RemoteControl(InputServices input, std::string own_id)
    : input_(std::move(input)), own_id_(std::move(own_id)) {
  auto [tx, rx] = FallbackChannel::channel(kFallbackCapacity);
  fallback_ = std::move(tx);
  // The first receiver goes at once: receivers come from subscribe_fallback.
}

nlohmann::json RemoteControl::takeover_message() const {
  return {{"type", "computer.control.takeover"}, {"computerId", own_id_}};
}

void RemoteControl::release_input(std::string_view source) const {
  if (input_.release_input) input_.release_input(source);
}

support::Status RemoteControl::receive_remote_input(const ControlHooks& hooks, std::string_view sender,
                                                    std::string_view source, const nlohmann::json& message) {
  const bool ready = input_.computer_input_ready && input_.computer_input_ready();
  if (needs_input_access(message) && !ready) {
    std::optional<std::string> released;
    {
      std::lock_guard lock(control_mutex_);
      const auto now = support::steady_now();
      auto blocked = blocked_until_.find(sender);
      if (blocked != blocked_until_.end() && now < blocked->second) return {};
      blocked_until_[std::string(sender)] = now + kHoldOff;
      if (owner_ && owner_->first == sender) {
        released = owner_->second;
        owner_.reset();
      }
    }
    if (released) release_input(*released);
    if (hooks.send) (void)hooks.send(sender, takeover_message());
    return support::fail(std::string(kInputAccessMissing));
  }
  if (!accept_remote_input(hooks, sender, source)) return {};
  if (!input_.receive_input) return support::fail(std::string(kInputAccessMissing));
  return input_.receive_input(message, source);
}

bool RemoteControl::accept_remote_input(const ControlHooks& hooks, std::string_view sender, std::string_view source) {
  std::optional<std::pair<std::string, std::string>> displaced;
  {
    std::lock_guard lock(control_mutex_);
    const auto now = support::steady_now();
    std::erase_if(blocked_until_, [&](const auto& entry) { return !(now < entry.second); });
    if (blocked_until_.contains(sender)) return false;
    if (owner_ && owner_->first != sender) {
      blocked_until_[owner_->first] = now + kHoldOff;
      displaced = std::move(owner_);
    }
    owner_ = std::pair{std::string(sender), std::string(source)};
  }
  if (displaced) {
    release_input(displaced->second);
    if (hooks.send) (void)hooks.send(displaced->first, takeover_message());
  }
  return true;
}

void RemoteControl::release_remote_owner(std::string_view computer_id) {
  std::optional<std::string> released;
  {
    std::lock_guard lock(control_mutex_);
    if (owner_ && owner_->first == computer_id) {
      released = owner_->second;
      owner_.reset();
    }
  }
  if (released) release_input(*released);
}

bool RemoteControl::announce_local_activity(const ControlHooks& hooks) {
  std::optional<std::pair<std::string, std::string>> previous;
  {
    std::lock_guard lock(control_mutex_);
    if (owner_) {
      blocked_until_[owner_->first] = support::steady_now() + kHoldOff;
      previous = std::move(owner_);
      owner_.reset();
    }
  }
  if (!previous) return false;
  release_input(previous->second);
  if (hooks.status && hooks.send) {
    const auto message = takeover_message();
    for (const auto& [id, connected] : hooks.status())
      if (connected) (void)hooks.send(id, message);
  }
  return true;
}

std::optional<std::string> RemoteControl::clear() {
  std::optional<std::string> source;
  {
    std::lock_guard lock(control_mutex_);
    if (owner_) source = owner_->second;
    owner_.reset();
  }
  {
    std::lock_guard lock(control_mutex_);
    blocked_until_.clear();
  }
  return source;
}

std::optional<std::pair<std::string, std::string>> RemoteControl::owner() const {
  std::lock_guard lock(control_mutex_);
  return owner_;
}

void RemoteControl::request_fallback() {
  std::lock_guard lock(fallback_mutex_);
  if (fallback_) (void)fallback_->send(FallbackRequest{});
}

void RemoteControl::request_fallback_for_disconnected(std::string_view computer_id) {
  std::lock_guard lock(fallback_mutex_);
  if (fallback_) (void)fallback_->send(FallbackRequest{std::string(computer_id)});
}

FallbackChannel::Receiver RemoteControl::subscribe_fallback() {
  std::lock_guard lock(fallback_mutex_);
  // The sender lives as long as this object: it is made in the constructor and never dropped.
  return fallback_->subscribe();
}

}  // namespace computer_control

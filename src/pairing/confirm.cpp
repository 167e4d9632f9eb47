// POST /pair/confirm: the PIN check with its lockout, replay cache and computer limit.
#include <openssl/crypto.h>

#include <algorithm>

#include "pairing/pairing.h"
#include "server/config.h"
#include "support/blocking_pool.h"
#include "support/clock.h"
#include "support/log.h"
#include "support/random.h"

namespace server {
namespace {

ConfirmReply error_reply(int status, std::string_view code) {
  return {status, support::json{{"error", code}}};
}

ConfirmReply success_reply(const std::string& token, const Device& device) {
  support::json body;
  body["token"] = token;
  body["device"] = device;
  return {200, std::move(body)};
}

// Exact byte comparison that takes the same time wherever the texts differ.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::uint64_t whole_seconds_until(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

}  // namespace

bool valid_request_id(std::string_view id) {
  if (id.size() < 16 || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

support::Result<ConfirmPairingRequest> read_confirm_request(const support::json& body) {
  if (!body.is_object()) return support::fail("invalid type: expected a JSON object");
  ConfirmPairingRequest r;
  auto pin = support::get_string(body, "pin");
  if (!pin) return support::fail(pin.error());
  r.pin = std::move(*pin);
  struct Optional {
    const char* key;
    std::optional<std::string>* out;
  };
  for (auto [key, out] : {Optional{"sessionId", &r.session_id}, Optional{"requestId", &r.request_id},
                          Optional{"name", &r.name}, Optional{"platform", &r.platform}}) {
    auto v = support::get_optional_string(body, key);
    if (!v) return support::fail(v.error());
    *out = std::move(*v);
  }
  return r;
}

namespace {

// What the locked part of a confirmation decided: an answer at once, or a new pairing whose
// registry copy is still to be written.
struct Confirmation {
  std::optional<ConfirmReply> answer;
  // The answer repeats a completed pairing: it goes out once the registry holds that pairing
  // (its own write may still be running; nothing is written twice), with nothing pushed again.
  bool replay = false;
  std::string token;
  Device device;
  std::vector<Device> devices;
  RegistrySave save;
};

Confirmation decide(const CompanionState& state, const std::string& client_ip, const ConfirmPairingRequest& request) {
  auto answer = [](ConfirmReply r) {
    Confirmation c;
    c.answer = std::move(r);
    return c;
  };
  Confirmation c;
  std::string& token = c.token;
  Device& device = c.device;
  {
    // Under the lock: completed pairings past their 600 seconds go first.
    auto model = state.lock_model();
    const auto now = support::steady_now();
    std::erase_if(model->completed_pairings, [now](const auto& e) { return e.second.expires_at <= now; });

    // A request id is optional, but when given it must be well formed.
    if (request.request_id && !valid_request_id(*request.request_id)) return answer(error_reply(400, "invalid_request_id"));
    // "desktop" marks the desktop's own user-interface entry: a device given it would receive
    // what is meant for the desktop alone, could never be unpaired, and would not be saved.
    if (request.platform && *request.platform == "desktop") return answer(error_reply(400, "invalid_platform"));

    // A retry of a completed pairing gets the same answer, lockout or not.
    if (request.request_id) {
      auto it = model->completed_pairings.find(*request.request_id);
      if (it != model->completed_pairings.end()) {
        const CompletedPairing& done = it->second;
        if (request.session_id && *request.session_id == done.session_id && client_ip == done.client_ip &&
            model->devices_by_token.contains(done.token)) {
          Confirmation replay = answer(success_reply(done.token, done.device));
          replay.replay = true;
          replay.save = model->registry_catch_up();
          return replay;
        }
      }
    }

    // A locked-out address is refused; a lock that has run out is forgotten with its count.
    // Records that can no longer matter are dropped on the way so the map stays small.
    if (auto it = model->pairing_failures.find(client_ip);
        it != model->pairing_failures.end() && it->second.locked_until) {
      if (*it->second.locked_until > now) {
        // Whole seconds left, plus one: never 0, and at most the lock's 300 seconds.
        const std::uint64_t lock_seconds = kLockoutDuration.count();
        std::uint64_t retry = std::min(whole_seconds_until(now, *it->second.locked_until) + 1, lock_seconds);
        ConfirmReply r = error_reply(429, "too_many_attempts");
        r.body["retryAfterSeconds"] = retry;
        return answer(std::move(r));
      }
      model->pairing_failures.erase(it);
    }
    purge_pairing_failures(*model, now);

    // The window must be open.
    auto window = model->active_session();
    if (!window) return answer(error_reply(423, "pairing_closed"));

    // The window and its PIN must match; only this refusal counts towards the lockout.
    const bool wrong_session = request.session_id && *request.session_id != window->id;
    const bool wrong_pin = !same_secret(request.pin, window->pin);
    if (wrong_session || wrong_pin) {
      record_pairing_failure(*model, client_ip);
      return answer(error_reply(401, "invalid_or_expired_pin"));
    }

    // At most five linked computers.
    if (request.platform && *request.platform == "computer") {
      auto computers = std::count_if(model->devices_by_token.begin(), model->devices_by_token.end(),
                                     [](const auto& e) { return e.second.platform == "computer"; });
      if (static_cast<std::size_t>(computers) >= kComputerLimit)
        return answer(error_reply(409, "computer_limit_reached"));
    }

    // The new token and its device.
    token = support::new_token();
    const std::string stamp = iso_from_now(0);
    device.id = support::uuid_v4();
    device.name = request.name.value_or("Mobile Device");
    device.platform = request.platform.value_or("ios");
    device.paired_at = stamp;
    device.last_seen_at = stamp;
    device.is_connected = false;
    model->devices_by_token.insert_or_assign(token, device);

    // Remembered for a retry of the same request.
    if (request.request_id)
      model->completed_pairings.insert_or_assign(
          *request.request_id, CompletedPairing{window->id, token, device, now + kCompletedPairingLifetime, client_ip});

    // The address starts afresh, the list is rebuilt, and the registry copy to be saved and
    // what is to be pushed are taken.
    model->pairing_failures.erase(client_ip);
    model->sync_devices();
    c.save = model->registry_save();
    c.devices = model->app_state.devices;
  }
  return c;
}

// After the registry write (a failed one is logged and does not undo the pairing): the pushes
// and the answer.
ConfirmReply finish(const CompanionState& state, const Confirmation& c, const support::Status& saved) {
  if (!saved) support::log_line("[brisquell] ", "unable to persist paired devices: " + saved.error());
  broadcast(state, support::json{{"type", "state.patch"}, {"state", {{"devices", c.devices}}}});
  broadcast(state, support::json{{"type", "pairing.success"}, {"desktopOnly", true}, {"device", c.device}});
  return success_reply(c.token, c.device);
}

}  // namespace

ConfirmReply confirm_pairing(const CompanionState& state, const std::string& client_ip,
                             const ConfirmPairingRequest& request) {
  Confirmation c = decide(state, client_ip, request);
  if (c.replay) c.save.write_logged();
  if (c.answer) return std::move(*c.answer);
  return finish(state, c, c.save.write());
}

boost::asio::awaitable<ConfirmReply> confirm_pairing(const CompanionState& state,
                                                     std::shared_ptr<support::BlockingPool> blocking,
                                                     const std::string& client_ip,
                                                     const ConfirmPairingRequest& request) {
  Confirmation c = decide(state, client_ip, request);
  if (c.answer && !c.replay) co_return std::move(*c.answer);
  support::Status saved;
  if (!blocking) {
    saved = c.save.write();
  } else {
    auto work = [save = c.save] { return save.write(); };
    auto written = co_await support::run_blocking(*blocking, work);
    saved = written ? std::move(*written) : support::Status(support::fail(written.error()));
  }
  if (c.replay) {
    if (!saved) support::log_line("[brisquell] ", "unable to persist paired devices: " + saved.error());
    co_return std::move(*c.answer);
  }
  co_return finish(state, c, saved);
}

}  // namespace server

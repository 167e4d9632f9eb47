// POST /trackpad/input: a batch of up to 16 trackpad messages over plain HTTP. Every message
// is checked before any is applied; the answer is a bare status.
#include <algorithm>
#include <cmath>

#include "pairing/pairing.h"
#include "server/feature.h"
#include "server_dispatch/input_session.h"
#include "server_net/http_policy.h"
#include "server_routes/server_routes.h"
#include "trackpad/trackpad_input.h"

namespace server {
namespace {

using support::json;

constexpr double kMaxDelta = 10000.0;
constexpr double kMaxInterval = 0.25;
constexpr std::uint64_t kMaxFingers = 5;

const json* member(const json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool is_text(const json* v, std::string_view expected) { return v && v->is_string() && v->get_ref<const std::string&>() == expected; }

bool is_bool(const json* v) { return v && v->is_boolean(); }

// A whole number written without sign, fraction or exponent (the parser keeps exactly those
// as unsigned integers).
bool is_plain_whole(const json* v) { return v && v->is_number_unsigned(); }

bool is_delta(const json* v) { return v && v->is_number() && std::fabs(v->get<double>()) <= kMaxDelta; }

bool deltas(const json& m) { return is_delta(member(m, "dx")) && is_delta(member(m, "dy")); }

bool optional_interval(const json& m) {
  const json* dt = member(m, "dt");
  if (!dt) return true;
  if (!dt->is_number()) return false;
  const double v = dt->get<double>();
  return v > 0.0 && v <= kMaxInterval;
}

bool is_button(const json* v) { return is_text(v, "left") || is_text(v, "right"); }

bool valid_event_members(const json& m, std::string_view event) {
  if (event == "move") return deltas(m) && optional_interval(m);
  if (event == "scroll") {
    const json* natural = member(m, "natural");
    return deltas(m) && optional_interval(m) && (!natural || natural->is_boolean());
  }
  if (event == "click") return is_button(member(m, "button"));
  if (event == "button") return is_bool(member(m, "active")) && is_button(member(m, "button"));
  if (event == "contact") {
    const json* fingers = member(m, "fingers");
    return is_bool(member(m, "active")) && is_plain_whole(fingers) && fingers->get<std::uint64_t>() <= kMaxFingers &&
           deltas(m);
  }
  if (event == "system_gesture") {
    const json* gesture = member(m, "gesture");
    return is_text(gesture, "space_left") || is_text(gesture, "space_right");
  }
  return false;
}

// The batch's list of messages, or why the body is not a batch.
support::Result<const json*> read_batch(const json& body, std::string_view body_text) {
  if (!body.is_object()) return support::fail("invalid type: expected struct TrackpadInputBatch");
  const json* events = member(body, "events");
  if (!events) return support::fail("missing field `events`");
  if (!events->is_array()) return support::fail("events: invalid type: expected a sequence");
  auto dups = duplicate_top_level_keys(body_text);
  if (std::find(dups.begin(), dups.end(), "events") != dups.end()) return support::fail("duplicate field `events`");
  return events;
}

HttpResponse answer(const CompanionState& state, const std::optional<std::string>& token, const json& body,
                    std::string_view body_text) {
  auto batch = read_batch(body, body_text);
  if (!batch) return json_shape_refusal(batch.error());
  if (!token) return HttpResponse::bare(401);
  {
    auto model = state.lock_model();
    // Known tokens get their lastSeenAt refreshed (in memory only).
    if (!authenticate(*model, *token)) return HttpResponse::bare(401);
  }
  const json& messages = **batch;
  if (messages.empty() || messages.size() > kMaxTrackpadBatchMessages) return HttpResponse::bare(400);
  for (const auto& m : messages)
    if (!valid_trackpad_http_event(m)) return HttpResponse::bare(400);

  auto trackpad = state.features ? state.features->services().find<trackpad::TrackpadService>() : nullptr;
  for (const auto& m : messages) {
    if (m.at("type").get_ref<const std::string&>() == "trackpad.mode") {
      if (trackpad) trackpad->set_mode(state, *token, m.at("active").get<bool>());
      continue;
    }
    mark_trackpad_activity(state);
    // The messages before a refused one stay applied; the rest are dropped.
    if (!trackpad || !trackpad->handle(m, *token)) return HttpResponse::bare(400);
  }
  return HttpResponse::bare(204);
}

}  // namespace

bool valid_trackpad_http_event(const json& m) {
  if (!m.is_object()) return false;
  const json* type = member(m, "type");
  if (!type || !type->is_string()) return false;
  const auto& t = type->get_ref<const std::string&>();
  if (t == "trackpad.mode") return is_bool(member(m, "active"));
  if (t != "trackpad.event") return false;
  if (const json* seq = member(m, "seq"); seq && !is_plain_whole(seq)) return false;
  const json* event = member(m, "event");
  if (!event || !event->is_string()) return false;
  return valid_event_members(m, event->get_ref<const std::string&>());
}

int trackpad_input(const CompanionState& state, const std::optional<std::string>& token, const json& body,
                   std::string_view body_text) {
  return answer(state, token, body, body_text).status;
}

HttpHandler trackpad_input_handler(const CompanionState& state) {
  return sync_handler([state](HttpRequest& req) {
    if (!req.json) return json_syntax_refusal("EOF while parsing a value");
    return answer(state, query_then_bearer_token(req), *req.json, req.body);
  });
}

}  // namespace server

#include "obs/protocol.h"

#include <openssl/evp.h>

#include <charconv>
#include <span>

#include <nlohmann/json.hpp>

#include "server/config.h"
#include "support/json.h"
#include "support/random.h"
#include "transport_security/fast_lane.h"

namespace obs {

using support::json;

namespace {

constexpr std::string_view kInitRecord = "req_init_record";
constexpr std::string_view kInitStream = "req_init_stream";
constexpr std::string_view kInitScene = "req_init_scene";
constexpr std::string_view kSourceIdPrefix = "src_id_";
constexpr std::string_view kSourceEnabledPrefix = "src_en_";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string b64(std::string_view text) { return transport_security::base64_encode(bytes_of(text)); }

// Base64 of UTF-8 text back to the text; none when either layer does not read.
std::optional<std::string> text_of_b64(std::string_view encoded) {
  auto bytes = transport_security::base64_decode(encoded);
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  if (server::valid_utf8(text) != text) return std::nullopt;
  return text;
}

std::string sha256_b64(std::string_view a, std::string_view b) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 && EVP_DigestUpdate(ctx, a.data(), a.size()) == 1 &&
            EVP_DigestUpdate(ctx, b.data(), b.size()) == 1 && EVP_DigestFinal_ex(ctx, digest, &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return {};
  return transport_security::base64_encode(std::span<const std::uint8_t>(digest, len));
}

std::string request(std::string_view type, std::string id, std::optional<json> data = std::nullopt) {
  json d{{"requestType", type}, {"requestId", std::move(id)}};
  if (data) d["requestData"] = std::move(*data);
  return support::dump_compact(json{{"op", 6}, {"d", std::move(d)}});
}

std::string text_or_empty(const json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The member, or null when there is none.
const json& member_or_null(const json& object, const char* key) {
  static const json kNull;
  const json* found = member(object, key);
  return found ? *found : kNull;
}

std::optional<std::string> string_member(const json& object, const char* key) {
  const json* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> bool_member(const json& object, const char* key) {
  const json* v = member(object, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// A JSON object's "op", when it is a non-negative integer.
std::optional<std::uint64_t> op_of(const json& message) {
  const json* op = member(message, "op");
  if (!op || !op->is_number_unsigned()) return std::nullopt;
  return op->get<std::uint64_t>();
}

std::optional<json> parse_object(std::string_view text) {
  auto parsed = support::parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

ObsChange output_change(ObsChange::Kind kind, bool active) { return ObsChange{kind, {}, active}; }

MessageOutcome handle_response(const json& d) {
  const std::string id = text_or_empty(d, "requestId");
  const json& data = member_or_null(d, "responseData");
  MessageOutcome out;
  if (id == kInitScene) {
    if (auto scene = string_member(data, "currentProgramSceneName"))
      out.change = ObsChange{ObsChange::Kind::scene, std::move(*scene), false};
  } else if (id == kInitRecord) {
    if (auto active = bool_member(data, "outputActive")) out.change = output_change(ObsChange::Kind::recording, *active);
  } else if (id == kInitStream) {
    if (auto active = bool_member(data, "outputActive")) out.change = output_change(ObsChange::Kind::streaming, *active);
  } else if (id.starts_with(kSourceIdPrefix)) {
    const json* item = member(data, "sceneItemId");
    // An integer that fits a signed 64-bit number; neither 7.0 nor a larger unsigned value.
    if (!item || !item->is_number_integer()) return out;
    if (item->is_number_unsigned() && item->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return out;
    const std::int64_t item_id = item->get<std::int64_t>();
    auto scene = text_of_b64(std::string_view(id).substr(kSourceIdPrefix.size()));
    if (!scene) return out;
    std::string next_id = std::string(kSourceEnabledPrefix) + b64(*scene) + "_" + std::to_string(item_id);
    out.reply = request("GetSceneItemEnabled", std::move(next_id), json{{"sceneName", *scene}, {"sceneItemId", item_id}});
  } else if (id.starts_with(kSourceEnabledPrefix)) {
    auto enabled = bool_member(data, "sceneItemEnabled");
    if (!enabled) return out;
    auto split = split_source_enabled_id(std::string_view(id).substr(kSourceEnabledPrefix.size()));
    if (!split) return out;
    out.reply = request("SetSceneItemEnabled", "set_en_" + support::uuid_v4_simple(),
                        json{{"sceneName", split->first}, {"sceneItemId", split->second}, {"sceneItemEnabled", !*enabled}});
  }
  return out;
}

MessageOutcome handle_event(const json& d) {
  const std::string type = text_or_empty(d, "eventType");
  const json& data = member_or_null(d, "eventData");
  MessageOutcome out;
  if (type == "CurrentProgramSceneChanged") {
    if (auto scene = string_member(data, "sceneName"))
      out.change = ObsChange{ObsChange::Kind::scene, std::move(*scene), false};
  } else if (type == "RecordStateChanged") {
    // OBS reports a paused recording with "outputActive" false, yet the recording goes on:
    // GetRecordStatus still answers true and ToggleRecord stops it. Devices keep seeing it.
    if (auto active = bool_member(data, "outputActive")) {
      const bool paused = string_member(data, "outputState") == "OBS_WEBSOCKET_OUTPUT_PAUSED";
      out.change = output_change(ObsChange::Kind::recording, *active || paused);
    }
  } else if (type == "StreamStateChanged") {
    if (auto active = bool_member(data, "outputActive")) out.change = output_change(ObsChange::Kind::streaming, *active);
  }
  return out;
}

}  // namespace

std::string compute_auth_response(std::string_view password, std::string_view salt, std::string_view challenge) {
  return sha256_b64(sha256_b64(password, salt), challenge);
}

std::optional<Hello> read_hello(std::string_view text) {
  auto message = parse_object(text);
  if (!message) return std::nullopt;
  auto op = op_of(*message);
  if (!op || *op != 0) return std::nullopt;
  Hello hello;
  const json* d = member(*message, "d");
  if (d) {
    const json* auth = member(*d, "authentication");
    if (auth && !auth->is_null())
      hello.authentication = Hello::Auth{text_or_empty(*auth, "salt"), text_or_empty(*auth, "challenge")};
  }
  return hello;
}

std::string identify_message(const Hello& hello, const std::optional<std::string>& password) {
  json d{{"rpcVersion", 1}, {"eventSubscriptions", kEventSubscriptions}};
  if (hello.authentication)
    d["authentication"] =
        compute_auth_response(password.value_or(""), hello.authentication->salt, hello.authentication->challenge);
  return support::dump_compact(json{{"op", 1}, {"d", std::move(d)}});
}

bool is_identified(std::string_view text) {
  auto message = parse_object(text);
  if (!message) return false;
  auto op = op_of(*message);
  return op && *op == 2;
}

std::string init_record_request() { return request("GetRecordStatus", std::string(kInitRecord)); }
std::string init_stream_request() { return request("GetStreamStatus", std::string(kInitStream)); }
std::string init_scene_request() { return request("GetCurrentProgramScene", std::string(kInitScene)); }

std::optional<std::string> command_request(const ObsCommand& command) {
  struct Visitor {
    std::optional<std::string> operator()(const ToggleRecord&) const {
      return request("ToggleRecord", "rec_" + support::uuid_v4_simple());
    }
    std::optional<std::string> operator()(const ToggleStream&) const {
      return request("ToggleStream", "stream_" + support::uuid_v4_simple());
    }
    std::optional<std::string> operator()(const SwitchScene& c) const {
      return request("SetCurrentProgramScene", "scene_" + support::uuid_v4_simple(), json{{"sceneName", c.scene}});
    }
    std::optional<std::string> operator()(const ToggleSource& c) const {
      return request("GetSceneItemId", std::string(kSourceIdPrefix) + b64(c.scene),
                     json{{"sceneName", c.scene}, {"sourceName", c.source}});
    }
    std::optional<std::string> operator()(const ToggleMute& c) const {
      return request("ToggleInputMute", "mute_" + support::uuid_v4_simple(), json{{"inputName", c.input}});
    }
    std::optional<std::string> operator()(const Reload&) const { return std::nullopt; }
  };
  return std::visit(Visitor{}, command);
}

MessageOutcome handle_obs_message(std::string_view text) {
  auto message = parse_object(text);
  if (!message) return {};
  auto op = op_of(*message);
  if (!op) return {};
  const json& d = member_or_null(*message, "d");
  if (*op == 7) return handle_response(d);
  if (*op == 5) return handle_event(d);
  return {};
}

std::optional<std::pair<std::string, std::int64_t>> split_source_enabled_id(std::string_view rest) {
  const auto cut = rest.rfind('_');
  if (cut == std::string_view::npos) return std::nullopt;
  std::string_view number = rest.substr(cut + 1);
  if (number.size() > 1 && number.front() == '+' && number[1] != '-') number.remove_prefix(1);
  std::int64_t item_id = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), item_id);
  if (number.empty() || ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  auto scene = text_of_b64(rest.substr(0, cut));
  if (!scene) return std::nullopt;
  return std::pair{std::move(*scene), item_id};
}

}  // namespace obs

// The obs-websocket 5 messages the worker reads and writes, with no connection attached: what
// each incoming text means and what goes out for it. Outgoing texts are compact JSON with
// sorted keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "obs/obs.h"

namespace obs {

// Subscriptions asked for in Identify: General, Scenes, Inputs, Outputs and SceneItems.
inline constexpr int kEventSubscriptions = 1 + 4 + 8 + 64 + 128;

// What a Hello tells: whether OBS asks for authentication, with its salt and challenge.
struct Hello {
  struct Auth {
    std::string salt;
    std::string challenge;
  };
  std::optional<Auth> authentication;
};

// A text frame holding a JSON object whose "op" is 0; none for anything else.
std::optional<Hello> read_hello(std::string_view text);
// The Identify answering `hello`, authenticated with `password` (the empty text when none).
std::string identify_message(const Hello& hello, const std::optional<std::string>& password);
// A text frame holding a JSON object whose "op" is 2.
bool is_identified(std::string_view text);

// The three requests sent once identified: record, stream and program scene.
std::string init_record_request();
std::string init_stream_request();
std::string init_scene_request();

// The request that carries out a command; none for Reload.
std::optional<std::string> command_request(const ObsCommand& command);

// What one text frame of an identified connection leads to: a change of the shared state, a
// request to send, or nothing.
struct MessageOutcome {
  std::optional<ObsChange> change;
  std::optional<std::string> reply;
};
MessageOutcome handle_obs_message(std::string_view text);

// The scene and scene item id carried in the rest of an "src_en_" request id (after the
// prefix): split at the last "_", the left part base64 of UTF-8 text, the right part a signed
// 64-bit decimal number. None when either does not read.
std::optional<std::pair<std::string, std::int64_t>> split_source_enabled_id(std::string_view rest);

}  // namespace obs

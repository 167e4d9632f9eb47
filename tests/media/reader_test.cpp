// The now-playing reader and the media commands against the simulated Mac: the system reader,
// the two players' scripts on the main queue, MediaRemote commands with media keys behind them.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "fixtures/common.h"
#include "macos_volume/macos_volume.h"
#include "media/artwork.h"
#include "media/control.h"
#include "media/media.h"
#include "platform/cg.h"
#include "platform/journal.h"
#include "platform/sim.h"
#include "support/image.h"
#include "support/picture_gate.h"

namespace {

using nlohmann::json;
using media::NowPlaying;

// A 2x1 24-bit BMP file: a cover the reader must turn into PNG.
std::string tiny_bmp_base64() {
  return "Qk0+AAAAAAAAADYAAAAoAAAAAgAAAAEAAAABABgAAAAAAAgAAAATCwAAEwsAAAAAAAAAAAAAgICAIEBgAAA=";
}

json volume_seed(double value) {
  return {{"defaultOutputDevice", 41},
          {"devices", json::array({{{"id", 41},
                                    {"properties", json::array({{{"selector", "volm"}, {"scope", "outp"}, {"element", 0},
                                                                 {"value", value}}})}}})}};
}

class Reader : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::sim_reset();
    start_volume();
    platform::journal_clear();
  }

  // A fresh output volume that reads the simulated Mac as it is now.
  void start_volume() {
    auto started = macos_volume::OutputVolume::start();
    ASSERT_TRUE(started) << started.error();
    volume = *started;
  }

  std::shared_ptr<macos_volume::OutputVolume> volume;
  media::NowPlayingReader reader;
};

TEST(SnapshotText, ScriptOutputsReadAsReadings) {
  struct Case {
    const char* text;
    bool present;
    bool available;
    bool playing;
    std::optional<std::string> title, artist, album;
    std::optional<std::uint64_t> duration, position;
    const char* source;
  };
  const Case cases[] = {
      // The example of a player that is playing, with an empty artist and a position that is
      // not a number.
      {"music\nPLAYING\nSong\n\nAlbum\n200.5\nsoon", true, true, true, "Song", std::nullopt, "Album", 200500, std::nullopt,
       "music"},
      // Carriage returns before line feeds go; fields are trimmed.
      {"spotify\r\npaused\r\n  Tune \r\n Artist\r\nRecord\r\n215.4996\r\n12", true, true, false, "Tune", "Artist",
       "Record", 215500, 12000, "spotify"},
      // The five lines of a stopped or absent player.
      {"none\nstopped\n\n\n", true, false, false, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       "macos"},
      // No title: unavailable whatever the source says.
      {"music\nplaying\n   \nA\nB\n1\n2", true, false, false, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt, "macos"},
      // Missing lines count as empty; negative and infinite durations give none.
      {"music\nplaying\nT", true, true, true, "T", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "music"},
      {"music\nplaying\nT\n\n\n-3\ninf", true, true, true, "T", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       "music"},
      // The numbers are decimal: hexadecimal ones, with or without a binary exponent, give none.
      {"music\nplaying\nT\n\n\n0x1A\n12", true, true, true, "T", std::nullopt, std::nullopt, std::nullopt, 12000,
       "music"},
      {"music\nplaying\nT\n\n\n0x1p3\n12", true, true, true, "T", std::nullopt, std::nullopt, std::nullopt, 12000,
       "music"},
      {"", false, false, false, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = media::parse_snapshot(c.text);
    ASSERT_EQ(r.has_value(), c.present);
    if (!r) continue;
    EXPECT_EQ(r->is_available, c.available);
    EXPECT_EQ(r->is_playing, c.playing);
    EXPECT_EQ(r->title, c.title);
    EXPECT_EQ(r->artist, c.artist);
    EXPECT_EQ(r->album, c.album);
    EXPECT_EQ(r->duration_ms, c.duration);
    EXPECT_EQ(r->position_ms, c.position);
    EXPECT_EQ(r->source, c.source);
    EXPECT_FALSE(r->artwork);
    EXPECT_FALSE(r->volume);
  }
}

TEST(SnapshotText, SecondsBecomeMillisecondsRoundedAndSaturated) {
  EXPECT_EQ(media::seconds_to_ms(215.4996), 215500u);
  EXPECT_EQ(media::seconds_to_ms(0.0005), 1u);  // halves away from zero
  EXPECT_EQ(media::seconds_to_ms(0), 0u);
  EXPECT_EQ(media::seconds_to_ms(1e30), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(media::seconds_to_ms(-0.5), std::nullopt);
  EXPECT_EQ(media::seconds_to_ms(std::numeric_limits<double>::infinity()), std::nullopt);
  EXPECT_EQ(media::seconds_to_ms(std::nan("")), std::nullopt);
}

TEST_F(Reader, SystemReaderGivesTheTrackWithCoverAndVolume) {
  fixtures::ScopedManualClock clock;
  const double now = std::chrono::duration<double>(clock->system_now().time_since_epoch()).count();
  platform::sim_set("nowPlaying", {{"playing", true},
                                   {"title", "  Song  "},
                                   {"artist", "Artist"},
                                   {"album", " "},
                                   {"elapsed", 10.0},
                                   {"elapsedAt", now - 4.0},
                                   {"rate", 0.5},
                                   {"duration", 215.4996},
                                   {"bundleId", "com.example.player"},
                                   {"cover", tiny_bmp_base64()}});
  NowPlaying r = media::read_now_playing_blocking(reader, *volume);
  EXPECT_TRUE(r.is_available);
  EXPECT_TRUE(r.is_playing);
  EXPECT_EQ(r.title, "Song");
  EXPECT_EQ(r.artist, "Artist");
  EXPECT_EQ(r.album, std::nullopt);
  EXPECT_EQ(r.duration_ms, 215500u);
  EXPECT_EQ(r.position_ms, 12000u);  // 10 s + 0.5 x 4 s
  EXPECT_EQ(r.source, "com.example.player");
  ASSERT_TRUE(r.artwork);
  EXPECT_EQ(r.artwork->mime, "image/png");
  ASSERT_GE(r.artwork->data.size(), 8u);
  EXPECT_EQ(r.artwork->data[1], 'P');
  // The same cover gives the same bytes (the asset id hashes them).
  EXPECT_EQ(media::read_now_playing_blocking(reader, *volume).artwork, r.artwork);
  // No scripts ran: the system reader had a title.
  EXPECT_TRUE(platform::journal_entries("applescript.run").empty());
}

// Any player can publish a cover: a picture wider than the decoder's limit is dropped before
// it is decoded, one at the limit still becomes PNG.
TEST_F(Reader, ACoverWiderThanTheLimitIsNotDecoded) {
  struct Case {
    const char* base64;  // an 8-bit grey PNG, one row
    bool kept;
  };
  const Case cases[] = {
      {"iVBORw0KGgoAAAANSUhEUgAAQAAAAAABCAAAAAAD9OmEAAAAJ0lEQVR42u3BIQEAAAACIKc73RkWIAUAAAAAAAAAAAAAAAAAAADuBkR1AeF+"
       "PGb0AAAAAElFTkSuQmCC",
       true},  // 16384 x 1
      {"iVBORw0KGgoAAAANSUhEUgAAQAEAAAABCAAAAADsNoK6AAAAJ0lEQVR42u3BIQEAAAACIKc73RkWIAUAAAAAAAAAAAAAAAAAAAD+BkbWAmHK"
       "SJ8+AAAAAElFTkSuQmCC",
       false},  // 16385 x 1
  };
  for (const auto& c : cases) {
    platform::sim_set("nowPlaying", {{"playing", true}, {"title", "Song"}, {"cover", c.base64}});
    NowPlaying r = media::read_now_playing_blocking(reader, *volume);
    EXPECT_EQ(r.title, "Song");
    EXPECT_EQ(r.artwork.has_value(), c.kept) << c.base64;
  }
}

// Bytes standing for a PNG: its header declares width x height, its pixels are missing (a
// decoder refuses them, and only a header check reads them).
std::vector<std::uint8_t> png_header(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (std::uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
  b.insert(b.end(), {8, 0, 0, 0, 0, 0, 0, 0, 0});
  return b;
}

std::string base64(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0) |
                            (i + 2 < bytes.size() ? bytes[i + 2] : 0);
    out += digits[(n >> 18) & 63];
    out += digits[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? digits[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? digits[n & 63] : '=';
  }
  return out;
}

// A cover needs no more than 4096 x 4096 pixels; one that declares more is dropped before any
// pixel of it is decoded, and one at the cap is kept.
TEST_F(Reader, ACoverAboveTheCoverPixelCapIsNotKept) {
  auto gate = std::make_shared<support::PictureGate>();
  media::NowPlayingReader gated(gate);
  const std::vector<std::uint8_t> at_cap_pixels(4096 * 4096, 40);
  const auto at_cap = support::image::encode_png({4096, 4096, at_cap_pixels, 1});
  ASSERT_TRUE(at_cap);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> cover;
    bool kept;
    std::uint64_t decodes;  // through the gate, counted from the start
  };
  const Case cases[] = {
      {"4097 x 4096", png_header(4097, 4096), false, 0},
      {"16384 x 1025", png_header(16384, 1025), false, 0},
      {"4096 x 4096", *at_cap, true, 1},
  };
  for (const auto& c : cases) {
    platform::sim_set("nowPlaying", {{"playing", true}, {"title", c.name}, {"cover", base64(c.cover)}});
    NowPlaying r = media::read_now_playing_blocking(gated, *volume);
    EXPECT_EQ(r.title, c.name);
    EXPECT_EQ(r.artwork.has_value(), c.kept) << c.name;
    EXPECT_EQ(gate->decodes(), c.decodes) << c.name;
  }
  // A downloaded cover is held to the same cap by its header; bytes the decoder does not know
  // are kept as they are (they are never decoded).
  EXPECT_TRUE(media::within_cover_cap(png_header(4096, 4096)));
  EXPECT_TRUE(media::within_cover_cap(png_header(16384, 1024)));
  EXPECT_FALSE(media::within_cover_cap(png_header(4096, 4097)));
  EXPECT_FALSE(media::within_cover_cap(png_header(6300, 6300)));
  const std::string text = "no picture at all";
  EXPECT_TRUE(media::within_cover_cap({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
}

// The system shows the same cover reading after reading: it is decoded once, through the
// program's picture gate, and a new cover is decoded when it comes.
TEST_F(Reader, TheSameCoverIsConvertedOnce) {
  auto gate = std::make_shared<support::PictureGate>();
  media::NowPlayingReader gated(gate);
  platform::sim_set("nowPlaying", {{"playing", true}, {"title", "Song"}, {"cover", tiny_bmp_base64()}});
  const NowPlaying first = media::read_now_playing_blocking(gated, *volume);
  ASSERT_TRUE(first.artwork);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(media::read_now_playing_blocking(gated, *volume).artwork, first.artwork);
  EXPECT_EQ(gate->decodes(), 1u);

  const auto other = support::image::encode_png({2, 2, std::vector<std::uint8_t>(16, 200)});
  ASSERT_TRUE(other);
  platform::sim_set("nowPlaying", {{"playing", true}, {"title", "Song"}, {"cover", base64(*other)}});
  const NowPlaying second = media::read_now_playing_blocking(gated, *volume);
  ASSERT_TRUE(second.artwork);
  EXPECT_NE(second.artwork, first.artwork);
  EXPECT_EQ(gate->decodes(), 2u);
}

TEST_F(Reader, PositionRulesWhenPausedOrWithoutStampOrRate) {
  fixtures::ScopedManualClock clock;
  const double now = std::chrono::duration<double>(clock->system_now().time_since_epoch()).count();
  struct Case {
    json fields;
    std::optional<std::uint64_t> position;
    const char* source;
  };
  const Case cases[] = {
      {{{"playing", false}, {"elapsed", 10.0}, {"elapsedAt", now - 4.0}, {"rate", 0.5}}, 10000, "macos mediaremote"},
      {{{"playing", true}, {"elapsed", 10.0}, {"elapsedAt", now - 4.0}}, 14000, "macos mediaremote"},  // rate 1
      {{{"playing", true}, {"elapsed", 10.0}, {"elapsedAt", now - 4.0}, {"rate", -2.0}}, 10000, "macos mediaremote"},
      {{{"playing", true}, {"elapsed", 10.0}, {"elapsedAt", now + 60.0}}, 10000, "macos mediaremote"},  // future stamp
      {{{"playing", true}, {"elapsed", 10.0}, {"displayName", "Player"}, {"bundleId", "b"}}, 10000, "Player"},
      {{{"playing", true}}, std::nullopt, "macos mediaremote"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields.dump());
    json info = c.fields;
    info["title"] = "T";
    platform::sim_set("nowPlaying", info);
    NowPlaying r = media::read_now_playing_blocking(reader, *volume);
    EXPECT_EQ(r.position_ms, c.position);
    EXPECT_EQ(r.source, c.source);
  }
}

TEST_F(Reader, BlankTitleFallsBackToThePlayersAndAStoppedFirstPlayerDoesNotHideTheSecond) {
  platform::sim_set("nowPlaying", {{"title", "   "}, {"playing", true}});
  platform::sim_set("audio", volume_seed(0.3));
  platform::sim_set("runningApplications",
                    json::array({{{"bundleId", "com.spotify.client"}, {"scriptResult", "none\nstopped\n\n\n"}},
                                 {{"bundleId", "com.apple.Music"},
                                  {"scriptResult", "music\nPlaying\nSong\nArtist\nAlbum\n200.5\n3"}}}));
  const auto started = std::chrono::steady_clock::now();
  NowPlaying r = media::read_now_playing_blocking(reader, *volume);
  // The system reader was polled for its whole window before the scripts ran.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(700));
  EXPECT_TRUE(r.is_available);
  EXPECT_TRUE(r.is_playing);
  EXPECT_EQ(r.source, "music");
  EXPECT_EQ(r.title, "Song");
  EXPECT_EQ(r.duration_ms, 200500u);
  EXPECT_EQ(r.position_ms, 3000u);
  auto runs = platform::journal_entries("applescript.run");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["bundleId"], "com.spotify.client");
  EXPECT_EQ(runs[1]["bundleId"], "com.apple.Music");
  const std::string source = runs[1]["source"];
  EXPECT_TRUE(source.starts_with("with timeout of 1 seconds\n")) << source;
  EXPECT_TRUE(source.ends_with("\nend timeout")) << source;
  EXPECT_NE(source.find("tell application \"Music\""), std::string::npos) << source;
}

TEST_F(Reader, NoPlayerGivesTheUnavailableReadingWithTheVolume) {
  platform::sim_reset({{"audio", volume_seed(0.3)}});
  start_volume();
  platform::sim_fail("nowplaying.start", "no MediaRemote");
  platform::sim_set("runningApplications",
                    json::array({{{"bundleId", "com.spotify.client"}, {"scriptResult", nullptr}},  // script error
                                 {{"bundleId", "com.apple.Music"}, {"scriptResult", ""}}}));       // empty result
  NowPlaying r = media::read_now_playing_blocking(reader, *volume);
  EXPECT_FALSE(r.is_available);
  EXPECT_FALSE(r.is_playing);
  EXPECT_EQ(r.source, "macos");
  EXPECT_FALSE(r.title);
  EXPECT_FALSE(r.position_ms);
  EXPECT_EQ(r.volume, std::optional<std::uint8_t>(30));
  EXPECT_EQ(NowPlaying::unavailable(*volume).volume, std::optional<std::uint8_t>(30));
  volume->stop();
  EXPECT_EQ(NowPlaying::unavailable(*volume).volume, std::nullopt);
}

TEST_F(Reader, AReaderThatCouldNotStartStaysSilentAndANewOneStartsAgain) {
  platform::sim_set("nowPlaying", {{"title", "Song"}});
  platform::sim_fail("nowplaying.start", "no MediaRemote");
  EXPECT_EQ(media::read_now_playing_blocking(reader, *volume).source, "macos");  // no player answers either
  platform::sim_clear_failures();
  EXPECT_FALSE(reader.read()) << "a reader starts once";
  // A new reader (the media feature of the next program) starts of its own.
  media::NowPlayingReader next;
  auto r = next.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->title, "Song");
  EXPECT_EQ(r->source, "macos mediaremote");
}

TEST_F(Reader, AScriptThatOverrunsIsGivenUpAndNotRunningPlayersAreNotAsked) {
  platform::sim_set("runningApplications",
                    json::array({{{"bundleId", "com.spotify.client"}, {"scriptResult", "spotify\nplaying\nLate\n\n\n1\n1"},
                                  {"delayMs", 1800}}}));
  EXPECT_EQ(media::run_media_script("com.spotify.client", "return 1"), std::nullopt);
  // Music does not run: nothing is run for it.
  platform::journal_clear();
  EXPECT_EQ(media::run_media_script("com.apple.Music", "return 1"), std::nullopt);
  EXPECT_TRUE(platform::journal_entries("applescript.run").empty());
  // A NUL byte in either text: nothing runs.
  EXPECT_EQ(media::run_media_script(std::string_view("com.apple.Music\0x", 17), "return 1"), std::nullopt);
}

TEST_F(Reader, ScriptResultsAreReadAsLossyUtf8) {
  platform::sim_set("runningApplications",
                    json::array({{{"bundleId", "com.apple.Music"}, {"scriptResult", "ok \xC3\xA9"}}}));
  EXPECT_EQ(media::run_media_script("com.apple.Music", "x"), "ok \xC3\xA9");
}

TEST(MediaScriptText, EachPlayerScriptHasItsOwnNamesAndTheStoppedAnswer) {
  const std::string spotify = media::player_script("com.spotify.client");
  const std::string music = media::player_script("com.apple.Music");
  EXPECT_NE(spotify.find("application \"Spotify\" is running"), std::string::npos);
  EXPECT_NE(spotify.find("return \"spotify\" & linefeed"), std::string::npos);
  EXPECT_NE(music.find("return \"music\" & linefeed"), std::string::npos);
  for (const auto* s : {&spotify, &music})
    EXPECT_NE(s->find("return \"none\" & linefeed & \"stopped\" & linefeed & \"\" & linefeed & \"\" & linefeed & \"\""),
              std::string::npos);
  EXPECT_TRUE(media::player_script("com.example").empty());
}

// ---- commands ----

std::vector<std::int64_t> posted_data1() {
  std::vector<std::int64_t> out;
  for (const auto& e : platform::journal_entries("cg.post")) {
    EXPECT_EQ(e["type"], 14);
    EXPECT_EQ(e["subtype"], 8);
    EXPECT_EQ(e["data2"], -1);
    EXPECT_EQ(e["tap"], "hid");
    out.push_back(e["data1"].get<std::int64_t>());
  }
  return out;
}

TEST_F(Reader, PlayerCommandsGoToMediaRemoteFirstAndToMediaKeysWhenRefused) {
  struct Case {
    const char* word;
    int remote;
    std::int64_t key;
  };
  for (const Case& c : {Case{"play_pause", 2, 16}, Case{"next", 4, 17}, Case{"previous", 5, 18}}) {
    SCOPED_TRACE(c.word);
    platform::sim_reset();
    platform::journal_clear();
    EXPECT_TRUE(media::send_media_command_blocking(*volume, c.word));
    auto commands = platform::journal_entries("nowplaying.command");
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0]["command"], c.remote);
    EXPECT_TRUE(platform::journal_entries("cg.post").empty());

    platform::journal_clear();
    platform::sim_fail("nowplaying.command", "refused");
    EXPECT_TRUE(media::send_media_command_blocking(*volume, c.word));
    EXPECT_EQ(posted_data1(), (std::vector<std::int64_t>{c.key * 65536 + 0x0A00, c.key * 65536 + 0x0B00}));
  }
  // "next" refused: exactly key 17 as 1116672 then 1116928.
  EXPECT_EQ(17 * 65536 + 0x0A00, 1116672);
  EXPECT_EQ(17 * 65536 + 0x0B00, 1116928);
}

TEST_F(Reader, AKeyPressThatCannotBePostedIsNotReleasedAndCountsAsNotSent) {
  platform::sim_fail("nowplaying.command", "refused");
  platform::sim_fail("appkit.event_create", "no event", 1);
  EXPECT_FALSE(media::send_media_command_blocking(*volume, "next"));
  EXPECT_TRUE(platform::journal_entries("cg.post").empty());
  // The release failing makes the command count as not sent, after the press went out.
  platform::sim_fail("appkit.cg_event", "no twin", 1, 1);
  EXPECT_FALSE(media::send_media_command_blocking(*volume, "next"));
  EXPECT_EQ(posted_data1(), (std::vector<std::int64_t>{1116672}));
}

TEST_F(Reader, VolumeWordsNeverPostKeysAndUnknownWordsDoNothing) {
  platform::sim_fail("nowplaying.command", "refused");
  for (const char* word : {"volume_up", "volume_down", "mute", "", "PLAY_PAUSE", "stop"}) {
    SCOPED_TRACE(word);
    (void)media::send_media_command_blocking(*volume, word);
  }
  EXPECT_FALSE(media::send_media_command_blocking(*volume, "stop"));
  EXPECT_TRUE(platform::journal_entries("cg.post").empty());
  EXPECT_TRUE(platform::journal_entries("nowplaying.command").empty());
}

TEST_F(Reader, ThePlayKeyAndCommandTwoToggleTheSimulatedPlayer) {
  platform::sim_set("nowPlaying", {{"title", "T"}, {"playing", true}});
  EXPECT_TRUE(media::send_media_command_blocking(*volume, "play_pause"));
  EXPECT_FALSE(media::read_now_playing_blocking(reader, *volume).is_playing);
  EXPECT_TRUE(media::post_macos_media_key_event(16, true));
  EXPECT_TRUE(media::read_now_playing_blocking(reader, *volume).is_playing);
  EXPECT_TRUE(media::post_macos_media_key_event(16, false));  // a release changes nothing
  EXPECT_TRUE(media::read_now_playing_blocking(reader, *volume).is_playing);
}

TEST(MediaKeyEvents, TappedEventsAreRecognisedByStateSubtypeAndCode) {
  auto event = [](std::int64_t subtype, std::int64_t data1) {
    platform::cg::Event e;
    e.type = platform::cg::EventType::SystemDefined;
    e.subtype = subtype;
    e.data1 = data1;
    return e;
  };
  using R = std::optional<std::pair<std::string, bool>>;
  EXPECT_EQ(media::mac_media_command_from_event(event(8, 16 * 65536 + 0x0A00)), R({"play_pause", true}));
  EXPECT_EQ(media::mac_media_command_from_event(event(8, 16 * 65536 + 0x0B00)), R({"play_pause", false}));
  EXPECT_EQ(media::mac_media_command_from_event(event(8, 16 * 65536 + 0x0C00)), std::nullopt);
  EXPECT_EQ(media::mac_media_command_from_event(event(7, 16 * 65536 + 0x0A00)), std::nullopt);
  const std::pair<int, const char*> table[] = {{0, "volume_up"}, {1, "volume_down"}, {7, "mute"},
                                               {16, "play_pause"}, {17, "next"}, {18, "previous"}};
  for (auto [code, word] : table)
    EXPECT_EQ(media::mac_media_command_from_event(event(8, code * 65536 + 0x0A00)), R({word, true}));
  for (int code : {2, 3, 8, 15, 19, 20})
    EXPECT_EQ(media::mac_media_command_from_event(event(8, code * 65536 + 0x0A00)), std::nullopt) << code;
  platform::cg::Event key;
  key.type = platform::cg::EventType::KeyDown;
  key.subtype = 8;
  key.data1 = 16 * 65536 + 0x0A00;
  EXPECT_EQ(media::mac_media_command_from_event(key), std::nullopt);
}

TEST_F(Reader, ComputerCommandsRunInOrderOnTheWorkerAndFailuresAreLogged) {
  fixtures::LogCapture logs;
  media::Control control;
  control.use_volume(volume);
  ASSERT_TRUE(control.queue_computer_command("next"));
  ASSERT_TRUE(control.queue_computer_command("rewind"));
  ASSERT_TRUE(control.queue_computer_command("previous"));
  ASSERT_TRUE(logs.wait_contains("[orbalune] remote media command failed: rewind"));
  // Wait for the command queued after the failure.
  for (int i = 0; i < 200 && platform::journal_entries("nowplaying.command").size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto commands = platform::journal_entries("nowplaying.command");
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0]["command"], 4);
  EXPECT_EQ(commands[1]["command"], 5);
}

}  // namespace

// Synced lyrics and larger covers: LRC parsing, safe names, keys and candidate files, the local
// lookup, and the online lookups against tests/fixtures/fake_media_services.py on 127.0.0.1.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "fixtures/common.h"
#include "fixtures/python_child.h"
#include "fixtures/dispatch_doubles.h"
#include "media/artwork.h"
#include "media/feature.h"
#include "media/http_fetch.h"
#include "media/lyrics.h"
#include "media/music.h"
#include "media/run_task.h"
#include "platform/sim.h"
#include "server/feature.h"
#include "server_dispatch/dispatcher.h"

namespace {

using nlohmann::json;
using media::NowPlaying;
using server::LyricLine;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// ---- LRC ----

TEST(ParseLrc, TheExamples) {
  using Lines = std::vector<LyricLine>;
  struct Case {
    const char* text;
    std::optional<Lines> want;
  } cases[] = {
      {"[00:12.50]Hello\n[00:10.00][00:20.00]World",
       Lines{{10000, 12499, "World"}, {12500, 19999, "Hello"}, {20000, std::nullopt, "World"}}},
      {"[ar:Someone]\n[00:01.00]\n", std::nullopt},
      {"[01:02.345]A", Lines{{62345, std::nullopt, "A"}}},
      {"[+1:00]A", Lines{{60000, std::nullopt, "A"}}},
      {"[-1:00]A\n[1:-5]B", std::nullopt},
      {"[00:01.00]<00:01.00>Hello<00:01.50>  world", Lines{{1000, std::nullopt, "Hello world"}}},
      {"[00:01.00]<00:01.00><00:02.00>", Lines{{1000, std::nullopt, "<00:01.00><00:02.00>"}}},
      {"[00:01.00]Hi <unclosed tail", Lines{{1000, std::nullopt, "Hi"}}},
      {"[00:02.00]Same\r\n[00:02.00]Same\n[00:03.00]Same", Lines{{2000, 2999, "Same"}, {3000, std::nullopt, "Same"}}},
      {"[00:03.00]Text [more words", Lines{{3000, std::nullopt, "Text [more words"}}},
      {"[00:03.00 no close", std::nullopt},
      {"  [00:00.00]  Zero  \n[00:00.00]Also zero", Lines{{0, 0, "Zero"}, {0, std::nullopt, "Also zero"}}},
      {"[00:00.0004]Round down\n[00:00.0005]Round up", Lines{{0, 0, "Round down"}, {1, std::nullopt, "Round up"}}},
      // Times saturate instead of overflowing.
      {"[18446744073709551615:00]Far\n[0:1e300]Farther", Lines{{kMax, kMax - 1, "Far"}, {kMax, std::nullopt, "Farther"}}},
      {"[18446744073709551616:00]Too many minutes\n[0:inf]Inf\n[0:nan]NaN\n[0:0x10]Hex", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(media::parse_lrc(c.text), c.want) << c.text;
}

// ---- names, keys, candidate files ----

TEST(LyricNames, SafeNamesKeysAndCandidates) {
  EXPECT_EQ(media::safe_lyric_name("  AB/CD:Song   Two! "), "AB CD Song Two");
  EXPECT_EQ(media::safe_lyric_name("Café_1.0-x"), "Caf _1.0-x");
  EXPECT_EQ(media::safe_lyric_name("★"), "");

  EXPECT_EQ(media::lyric_lookup_key("Song", "The Band", std::nullopt, 215999), "the band||song|215");
  EXPECT_EQ(media::lyric_lookup_key("Song", std::nullopt, "Album X", std::nullopt), "|album x|song|0");
  EXPECT_EQ(media::lyric_lookup_key("★", "A", "B", 1000), std::nullopt);

  using Names = std::vector<std::string>;
  EXPECT_EQ(media::lyric_candidate_names(" Song ", " The Band ", " Best Of "),
            (Names{"The Band - Song.lrc", "The Band/Best Of/Song.lrc", "Song.lrc"}));
  EXPECT_EQ(media::lyric_candidate_names("Song", "A", "  "), (Names{"A - Song.lrc", "Song.lrc"}));
  EXPECT_EQ(media::lyric_candidate_names("Song", std::nullopt, "B"), (Names{"Song.lrc"}));
  // Names made of dots only would climb out of the directory; an empty folder name would make
  // the name absolute.
  EXPECT_EQ(media::lyric_candidate_names("Song", "..", "B"), (Names{"Song.lrc"}));
  EXPECT_EQ(media::lyric_candidate_names("Song", "A", "/.."), (Names{"A - Song.lrc", "Song.lrc"}));
  EXPECT_EQ(media::lyric_candidate_names("Song", "!!", "B"), (Names{" - Song.lrc", "Song.lrc"}));

  const std::vector<std::filesystem::path> dirs{"/c/lyrics", "/w/lyrics"};
  const std::vector<std::filesystem::path> paths{"/c/lyrics/A - S.lrc", "/c/lyrics/A/B/S.lrc", "/c/lyrics/S.lrc",
                                                 "/w/lyrics/A - S.lrc", "/w/lyrics/A/B/S.lrc", "/w/lyrics/S.lrc"};
  EXPECT_EQ(media::lyric_candidate_paths("S", "A", "B", dirs), paths);
  for (const auto& p : media::lyric_candidate_paths("S", "..", "..", dirs))
    EXPECT_EQ(p.lexically_normal().parent_path().filename(), "lyrics") << p;
}

TEST(LyricNames, DurationIsRoundedInTheRequestAndTruncatedInTheKey) {
  for (std::uint64_t ms : {215600u, 215400u}) {
    media::LyricsFetchRequest r;
    r.title = "Song";
    r.artist = "The Band";
    r.album = "A & B";
    r.duration_ms = ms;
    EXPECT_EQ(media::lyric_lookup_key(r.title, r.artist, r.album, ms), "the band|a b|song|215");
    EXPECT_EQ(media::lyrics_request_url("http://h", r),
              std::string("http://h/api/get?track_name=Song&artist_name=The+Band&album_name=A+%26+B&duration=") +
                  (ms == 215600 ? "216" : "215"));
  }
  media::LyricsFetchRequest bare;
  bare.title = "Ça va";
  EXPECT_EQ(media::lyrics_request_url("http://h", bare), "http://h/api/get?track_name=%C3%87a+va");
}

TEST(WebText, FormEncodingReasonsAndBaseAddresses) {
  EXPECT_EQ(media::form_encode("a b*-._~/?&=+é"), "a+b*-._%7E%2F%3F%26%3D%2B%C3%A9");
  EXPECT_EQ(media::status_with_reason(500), "500 Internal Server Error");
  EXPECT_EQ(media::status_with_reason(418), "418 I'm a teapot");
  EXPECT_EQ(media::status_with_reason(599), "599 <unknown status code>");
  EXPECT_EQ(media::service_base_url("https://lrclib.net/"), "https://lrclib.net");
  EXPECT_EQ(media::service_base_url("HTTP://127.0.0.1:8080/base"), "HTTP://127.0.0.1:8080/base");
  for (const char* bad : {"", "ftp://host", "file:///etc", "http://", "https:///x", "http://h/?q", "http://h #",
                          "lrclib.net"})
    EXPECT_EQ(media::service_base_url(bad), std::nullopt) << bad;
  EXPECT_EQ(media::debug_quoted("A \"b\"\\\n\x01é"), "\"A \\\"b\\\"\\\\\\n\\u{1}é\"");
}

TEST(ArtworkText, RewriteMimeSearchTermAndReplies) {
  EXPECT_EQ(media::high_res_artwork_url("http://x/100x100bb/a/60x60bb.jpg?30x30bb"),
            "http://x/1200x1200bb/a/1200x1200bb.jpg?1200x1200bb");
  EXPECT_EQ(media::high_res_artwork_url("http://x/cover.jpg"), "http://x/cover.jpg");
  EXPECT_EQ(media::artwork_mime("Image/png"), "image/jpeg");
  EXPECT_EQ(media::artwork_mime("image/png; x=y"), "image/png; x=y");
  EXPECT_EQ(media::artwork_mime("image/"), "image/");
  EXPECT_EQ(media::artwork_mime("image"), "image/jpeg");
  EXPECT_EQ(media::artwork_mime("image/p\xc3\xa9"), "image/jpeg");
  EXPECT_EQ(media::artwork_mime(std::nullopt), "image/jpeg");

  NowPlaying r;
  r.title = "  Song ";
  r.artist = " A ";
  r.album = " ";
  EXPECT_EQ(media::artwork_search_term(r), "Song A");
  r.title = " ";
  EXPECT_EQ(media::artwork_search_term(r), std::nullopt);
  EXPECT_EQ(media::artwork_search_url("http://s", "Song A&B"),
            "http://s/search?term=Song+A%26B&entity=song&media=music&limit=5");

  using Urls = std::vector<std::optional<std::string>>;
  EXPECT_EQ(media::read_search_reply(R"({"results":[{},{"artworkUrl100":null},{"artworkUrl100":"u","x":1}]})"),
            (Urls{std::nullopt, std::nullopt, "u"}));
  for (const char* bad : {"{}", "[]", "nope", R"({"results":{}})", R"({"results":[1]})",
                          R"({"results":[{"artworkUrl100":5}]})"})
    EXPECT_EQ(media::read_search_reply(bad), std::nullopt) << bad;

  auto lyrics = media::read_lrclib_reply(R"({"syncedLyrics":"[00:01]x","instrumental":null,"id":3})");
  ASSERT_TRUE(lyrics);
  EXPECT_EQ(lyrics->synced_lyrics, "[00:01]x");
  EXPECT_EQ(lyrics->instrumental, std::nullopt);
  for (const char* bad : {"[]", "x", R"({"syncedLyrics":1})", R"({"instrumental":"yes"})"})
    EXPECT_FALSE(media::read_lrclib_reply(bad)) << bad;
}

// ---- the local lookup and the decision to look up online ----

TEST(LocalLyrics, FirstCandidateThatParsesInDirectoryOrder) {
  fixtures::TempDir root;
  const std::vector<std::filesystem::path> dirs{root.path() / "config" / "lyrics", root.path() / "cwd" / "lyrics"};
  const std::optional<std::string> title = " Song ", artist = "The Band", album = "Best Of";
  EXPECT_EQ(media::local_lyrics(title, artist, album, dirs).status, "loading");

  // Not LRC, not UTF-8, a folder: each skipped; the sixth candidate holds the lines.
  write_file(dirs[0] / "The Band - Song.lrc", "no timed lines");
  write_file(dirs[0] / "The Band" / "Best Of" / "Song.lrc", "[00:01.00]\xff\xfe");
  std::filesystem::create_directories(dirs[0] / "Song.lrc");
  write_file(dirs[1] / "Song.lrc", "[00:02.00]Found");
  auto got = media::local_lyrics(title, artist, album, dirs);
  EXPECT_TRUE(got.is_available);
  EXPECT_EQ(got.status, "available");
  EXPECT_EQ(got.source, (dirs[1] / "Song.lrc").string());
  EXPECT_EQ(got.lines, (std::vector<LyricLine>{{2000, std::nullopt, "Found"}}));

  // No title, a blank one, or one without an ASCII letter or digit: nothing to look up.
  EXPECT_EQ(media::local_lyrics(std::nullopt, artist, album, dirs), server::LyricsState::unavailable());
  EXPECT_EQ(media::local_lyrics(" \t", artist, album, dirs), server::LyricsState::unavailable());
  write_file(dirs[0] / ".lrc", "[00:02.00]Never");
  EXPECT_EQ(media::local_lyrics("★ ...", artist, album, dirs), server::LyricsState::unavailable());
}

TEST(LyricsLookup, OncePerTrackAndWholeSecondOfDuration) {
  server::Model model{"desktop"};
  media::MusicMemory memory;
  auto& music = model.app_state.music;
  music.title = " Song ";
  music.artist = " ";
  music.album = "Album";
  music.duration_ms = 215400;
  auto first = media::next_lyrics_fetch_request(model, memory);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->title, "Song");
  EXPECT_EQ(first->artist, std::nullopt);
  EXPECT_EQ(first->album, "Album");
  EXPECT_EQ(first->key, "|album|song|215");
  EXPECT_EQ(memory.last_lyrics_key, "|album|song|215");
  music.duration_ms = 215900;  // same whole second
  EXPECT_FALSE(media::next_lyrics_fetch_request(model, memory));
  music.duration_ms = 216000;
  EXPECT_TRUE(media::next_lyrics_fetch_request(model, memory));
  model.app_state.lyrics.is_available = true;
  music.title = "Other";
  EXPECT_FALSE(media::next_lyrics_fetch_request(model, memory));
  model.app_state.lyrics.is_available = false;
  music.title = "★";
  EXPECT_FALSE(media::next_lyrics_fetch_request(model, memory));
  music.title = "...";
  EXPECT_FALSE(media::next_lyrics_fetch_request(model, memory));
}

// ---- against the fake services ----

class FakeServices {
 public:
  FakeServices()
      : log_(dir_.path() / "requests.log"),
        child_(fixtures::test_source("fixtures/fake_media_services.py"), {log_.string()}),
        port_(child_.port()) {}
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<json> requests() const {
    std::vector<json> out;
    std::istringstream in(read_file(log_));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  void release_slow() const { std::ofstream(log_.string() + ".go") << "go"; }

 private:
  fixtures::TempDir dir_;
  std::filesystem::path log_;
  fixtures::PythonChild child_;
  int port_ = 0;
};

class Online : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GT(fake.port(), 0) << "the fake services did not start"; }

  media::MediaServices services(boost::asio::any_io_executor ex) {
    return media::MediaServices{ex, fixtures::test_blocking_pool(), {fake.base(), fake.base()}, nullptr};
  }

  server::LyricsState lookup(media::LyricsFetchRequest r) {
    server::LyricsState got;
    media_tests::run_to_end([&]() -> boost::asio::awaitable<void> {
      const media::MediaServices svc = services(co_await boost::asio::this_coro::executor);
      got = co_await media::fetch_lrclib_lyrics(svc, r);
    }());
    return got;
  }

  std::optional<media::Artwork> search(const std::string& term) {
    std::optional<media::Artwork> got;
    media_tests::run_to_end([&]() -> boost::asio::awaitable<void> {
      const media::MediaServices svc = services(co_await boost::asio::this_coro::executor);
      got = co_await media::fetch_high_res_artwork(svc, term);
    }());
    return got;
  }

  static media::LyricsFetchRequest request(std::string title, std::optional<std::string> artist = "The Band") {
    media::LyricsFetchRequest r;
    r.title = std::move(title);
    r.artist = std::move(artist);
    r.duration_ms = 215600;
    r.key = *media::lyric_lookup_key(r.title, r.artist, r.album, r.duration_ms);
    return r;
  }

  FakeServices fake;
  fixtures::TempConfigDir config;
  fixtures::LogCapture logs;
};

TEST_F(Online, LyricsFoundAreParsedAndCachedAndTheRequestIsExact) {
  auto got = lookup(request("Song & Dance"));
  EXPECT_TRUE(got.is_available);
  EXPECT_EQ(got.status, "available");
  EXPECT_EQ(got.source, "LRCLIB");
  EXPECT_EQ(got.lines, (std::vector<LyricLine>{{1000, 5499, "First line"}, {5500, std::nullopt, "Second line"}}));
  EXPECT_EQ(read_file(config.path() / "lyrics" / "The Band - Song Dance.lrc"),
            "[00:01.00]First line\n[00:05.50]Second line");
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/api/get");
  EXPECT_EQ(reqs[0]["query"], "track_name=Song+%26+Dance&artist_name=The+Band&duration=216");
  EXPECT_EQ(reqs[0]["agent"], "Brisquell/0.1");
  // Without an artist the cache file is named after the title alone.
  EXPECT_TRUE(lookup(request("Solo", std::nullopt)).is_available);
  EXPECT_TRUE(std::filesystem::exists(config.path() / "lyrics" / "Solo.lrc"));
}

TEST_F(Online, EveryFailureIsNotFoundAndOnlyOddStatusesAreLogged) {
  for (const char* title : {"Missing", "Broken \"one\"", "Instrumental", "Null", "Blank", "Garbled"}) {
    EXPECT_EQ(lookup(request(title)), server::LyricsState::unavailable()) << title;
  }
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "[brisquell] LRCLIB lookup failed for \"Broken \\\"one\\\"\": HTTP 500 Internal Server Error");
  EXPECT_FALSE(std::filesystem::exists(config.path() / "lyrics"));
  // An unusable base address and a stalled service end the same way.
  media::MediaServices off{{}, fixtures::test_blocking_pool(), {}, nullptr};
  server::LyricsState got;
  media_tests::run_to_end([&]() -> boost::asio::awaitable<void> {
    off.executor = co_await boost::asio::this_coro::executor;
    media::LyricsFetchRequest song = request("Song");
    got = co_await media::fetch_lrclib_lyrics(off, std::move(song));
  }());
  EXPECT_EQ(got, server::LyricsState::unavailable());
  EXPECT_EQ(lookup(request("Stall")), server::LyricsState::unavailable());
}

TEST_F(Online, ALookupForATrackThatEndedIsCachedButNotApplied) {
  server::CompanionState state = server::make_bare_state("desktop");
  fixtures::PushCollector pushes{state};
  auto set_track = [&](const char* title) {
    auto model = state.lock_model();
    model->app_state.music.title = title;
    model->app_state.music.artist = "The Band";
    model->app_state.music.duration_ms = 215600;
    model->app_state.lyrics.status = "loading";
  };
  set_track("Slow Song");
  boost::asio::io_context runtime;
  media::schedule_lyrics_fetch(state, services(runtime.get_executor()), request("Slow Song"));
  std::thread runner([&] { runtime.run(); });
  set_track("Next Song");  // the track changes while the lookup is out
  fake.release_slow();
  runner.join();
  EXPECT_TRUE(pushes.take().empty());
  EXPECT_EQ(state.lock_model()->app_state.lyrics.status, "loading");
  EXPECT_TRUE(std::filesystem::exists(config.path() / "lyrics" / "The Band - Slow Song.lrc"));

  // The same lookup while its track plays is applied and pushed as the lyrics part alone.
  set_track("Slow Song");
  media::schedule_lyrics_fetch(state, services(runtime.get_executor()), request("Slow Song"));
  runtime.restart();
  runtime.run();
  auto patches = pushes.take();
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0]["state"].size(), 1u);
  EXPECT_EQ(patches[0]["state"]["lyrics"]["status"], "available");
  EXPECT_EQ(patches[0]["state"]["lyrics"]["lines"][1], (json{{"startMs", 5500}, {"text", "Second line"}}));
}

TEST_F(Online, SearchWalksTheResultsAndReadsOnlyHttpPictures) {
  auto got = search("Walk Song");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, std::vector<std::uint8_t>(9000, 3));
  EXPECT_EQ(got->mime, "image/jpeg");
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["path"], "/search");
  EXPECT_EQ(reqs[0]["query"], "term=Walk+Song&entity=song&media=music&limit=5");
  EXPECT_EQ(reqs[1]["path"], "/a/small/1200x1200bb.jpg");
  EXPECT_EQ(reqs[2]["path"], "/a/big/1200x1200bb.jpg");
  for (const auto& r : reqs) EXPECT_EQ(r["agent"], "Brisquell/0.1");

  EXPECT_EQ(search("Capital")->mime, "image/jpeg");
  EXPECT_EQ(search("Params")->mime, "image/png; x=y");
  // file:// given directly or reached by a redirect is never read: the walk goes on.
  got = search("Files");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, std::vector<std::uint8_t>(9000, 3));
  EXPECT_EQ(fake.requests().back()["path"], "/a/big/1200x1200bb.jpg");
  for (const char* term : {"Failing", "Nothing", "Stall"}) EXPECT_FALSE(search(term)) << term;
}

TEST_F(Online, OneEnhancementPerTrackAndAStaleOneIsDropped) {
  server::CompanionState state = server::make_bare_state("desktop");
  auto media_state = std::make_shared<media::MediaState>();
  fixtures::PushCollector pushes{state};
  boost::asio::io_context runtime;
  const auto svc = services(runtime.get_executor());
  NowPlaying one;
  one.is_available = true;
  one.title = "Plain One";
  one.artist = "A";
  one.source = "Player";
  one.artwork = media::Artwork{std::vector<std::uint8_t>(500, 1), "image/png"};
  media::apply_and_enhance(state, media_state, svc, one);
  media::apply_and_enhance(state, media_state, svc, one);  // same track: no second search
  runtime.run();
  const std::string big_id = media::artwork_asset_id(std::vector<std::uint8_t>(9000, 3));
  {
    auto model = state.lock_model();
    EXPECT_EQ(model->app_state.music.artwork_asset_id, big_id);
    EXPECT_EQ(model->assets.at(big_id).content_type, "image/jpeg");
  }
  int searches = 0;
  for (const auto& r : fake.requests()) searches += r["path"] == "/search";
  EXPECT_EQ(searches, 1);

  // An enhancement that ends after the track changed changes nothing.
  NowPlaying two = one;
  two.title = "Two";
  EXPECT_TRUE(media::apply_now_playing(state, *media_state, two));
  NowPlaying three = one;
  three.title = "Three";
  media::schedule_artwork_enhancement(state, media_state, svc, two);
  EXPECT_TRUE(media::apply_now_playing(state, *media_state, three));
  pushes.take();
  runtime.restart();
  runtime.run();
  EXPECT_EQ(state.lock_model()->app_state.music.title, "Three");
  EXPECT_TRUE(pushes.take().empty());
  searches = 0;
  for (const auto& r : fake.requests()) searches += r["path"] == "/search";
  EXPECT_EQ(searches, 2);  // it searched, and its picture was dropped with its reading
}

TEST_F(Online, EachProgramsMediaFeatureSearchesOnceForATrack) {
  // The feature reads the services' addresses when it is made.
  fixtures::ScopedEnv search_at{"ORBALUNE_MUSIC_SEARCH_BASE_URL", fake.base()};
  fixtures::ScopedEnv lyrics_off{"ORBALUNE_LYRICS_BASE_URL", "off"};
  platform::sim_reset();
  platform::sim_set("nowPlaying", {{"title", "Song"}, {"artist", "A"}, {"playing", true}});
  auto searches = [&] {
    int n = 0;
    for (const auto& r : fake.requests()) n += r["path"] == "/search";
    return n;
  };
  for (int program = 1; program <= 2; ++program) {
    server::CompanionState state = fixtures::paired_state("phone-token");
    auto attached = fixtures::attach_features(state, {media::feature()});
    for (int press = 0; press < 2; ++press) {
      media_tests::run_to_end(server::handle_client_message(
          fixtures::run_context(state), "phone-token", R"({"type":"media.control","command":"play_pause"})", false));
    }
    EXPECT_EQ(searches(), program) << "program " << program << ": one search for the track, none left from before";
    EXPECT_EQ(state.lock_model()->app_state.music.artwork_asset_id,
              media::artwork_asset_id(std::vector<std::uint8_t>(9000, 3)));
  }
}

TEST(CoverAssets, AtMost32CoversAndTheCurrentOneStays) {
  server::Model model{"desktop"};
  media::MusicMemory memory;
  model.assets.emplace("app-icon-x", server::Asset{});
  std::string first;
  for (int i = 0; i < 40; ++i) {
    std::vector<std::uint8_t> bytes(16, static_cast<std::uint8_t>(i));
    const std::string id = media::store_artwork(model, memory, media::Artwork{bytes, "image/png"});
    if (i == 0) {
      first = id;
      model.app_state.music.artwork_asset_id = id;  // shown all along
    }
  }
  EXPECT_EQ(memory.artwork_order.size(), 32u);
  EXPECT_TRUE(model.assets.contains(first));
  EXPECT_TRUE(model.assets.contains("app-icon-x"));
  EXPECT_EQ(model.assets.size(), 33u);
  // The oldest covers that were not shown are gone; the newest stay.
  EXPECT_FALSE(model.assets.contains(media::artwork_asset_id(std::vector<std::uint8_t>(16, 1))));
  EXPECT_TRUE(model.assets.contains(media::artwork_asset_id(std::vector<std::uint8_t>(16, 39))));
  // Storing a known cover again makes it the most recent one.
  const std::string nine = media::store_artwork(model, memory, media::Artwork{std::vector<std::uint8_t>(16, 9), "image/png"});
  EXPECT_EQ(memory.artwork_order.back(), nine);
}

}  // namespace

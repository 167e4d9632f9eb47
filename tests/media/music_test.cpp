// The music part of the state: readings folded into the model, cover pictures as assets, the
// "media.control" row behind the real dispatcher, the output-volume watcher and the pollers.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "fixtures/common.h"
#include "media/run_task.h"
#include "fixtures/dispatch_doubles.h"
#include "fixtures/input_activity.h"
#include "macos_volume/macos_volume.h"
#include "media/feature.h"
#include "media/lyrics.h"
#include "media/media_control.h"
#include "media/music.h"
#include "platform/coreaudio.h"
#include "platform/journal.h"
#include "platform/sim.h"
#include "server/feature.h"
#include "server/run_context.h"
#include "server_dispatch/dispatcher.h"
#include "support/blocking_pool.h"
#include "support/interval.h"

#include <boost/asio/this_coro.hpp>

namespace {

using nlohmann::json;
using media::Artwork;
using media::NowPlaying;

constexpr const char* kPhone = "phone-token";

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

NowPlaying track(const char* title, const char* artist = "Artist", const char* album = "Album") {
  NowPlaying r;
  r.title = title;
  r.artist = artist;
  r.album = album;
  r.source = "Player";
  r.is_available = true;
  r.is_playing = true;
  return r;
}

NowPlaying with_cover(NowPlaying r, std::size_t size, std::uint8_t fill) {
  r.artwork = Artwork{std::vector<std::uint8_t>(size, fill), "image/png"};
  return r;
}

// ---- artwork identifiers ----

TEST(ArtworkIds, MatchTheReferenceHash) {
  EXPECT_EQ(media::artwork_asset_id(bytes_of("abc")), "artwork-4aa3e4b34416e6c9");
  // CPython 3.11 hashes bytes with SipHash-1-3 under zero keys when PYTHONHASHSEED=0: the
  // reference for every tail length and a few longer pictures.
  if (std::system("/usr/bin/python3 -c 'import sys; sys.exit(sys.version_info[:2] != (3, 11))' 2>/dev/null") != 0)
    GTEST_SKIP() << "the reference needs Debian's python3.11";
  FILE* pipe = ::popen(
      "PYTHONHASHSEED=0 /usr/bin/python3 -c \""
      "import struct\n"
      "for n in list(range(0, 20)) + [63, 64, 65, 1000]:\n"
      "    b = bytes((i * 7 + 3) % 256 for i in range(n))\n"
      "    print('%016x' % (hash(struct.pack('<Q', n) + b) % 2**64))\"",
      "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> want;
  char line[64];
  while (std::fgets(line, sizeof line, pipe)) want.emplace_back(line, 16);
  ASSERT_EQ(::pclose(pipe), 0);
  std::vector<std::size_t> sizes;
  for (std::size_t n = 0; n < 20; ++n) sizes.push_back(n);
  for (std::size_t n : {63, 64, 65, 1000}) sizes.push_back(n);
  ASSERT_EQ(want.size(), sizes.size());
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    std::vector<std::uint8_t> b(sizes[k]);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>((i * 7 + 3) % 256);
    const std::string id = media::artwork_asset_id(b);
    EXPECT_EQ(id.size(), 24u);
    EXPECT_EQ(id, "artwork-" + want[k]) << sizes[k];
  }
}

TEST(ArtworkIds, StoringKeepsTheFirstEntryAndEveryDistinctPicture) {
  fixtures::TempConfigDir config;
  server::Model model("desktop");
  media::MusicMemory memory;
  const std::string a = media::store_artwork(model, memory, Artwork{bytes_of("picture one"), "image/png"});
  EXPECT_EQ(media::store_artwork(model, memory, Artwork{bytes_of("picture one"), "image/jpeg"}), a);
  ASSERT_EQ(model.assets.size(), 1u);
  EXPECT_EQ(model.assets.at(a).content_type, "image/png");  // the first stored type wins
  const std::string b = media::store_artwork(model, memory, Artwork{bytes_of("picture two"), "image/png"});
  EXPECT_NE(a, b);
  EXPECT_EQ(model.assets.size(), 2u);
}

// ---- folding readings ----

class Fold : public ::testing::Test {
 protected:
  fixtures::TempConfigDir config;
  server::Model model{"desktop"};
  media::MusicMemory memory;
  server::MusicState& music() { return model.app_state.music; }
  // A fold as the apply step makes it: the LRC files of the reading looked up first.
  bool fold(const NowPlaying& r) {
    return media::set_music(model, memory, r, media::local_lyrics(r.title, r.artist, r.album));
  }
};

TEST_F(Fold, ANewTrackTakesItsCoverAndTheLyricsOfANewTrack) {
  model.app_state.lyrics.status = "available";
  model.app_state.lyrics.is_available = true;
  memory.last_lyrics_key = "old";
  NowPlaying r = with_cover(track("One"), 10, 1);
  r.duration_ms = 200000;
  r.position_ms = 1000;
  r.volume = 30;
  EXPECT_TRUE(fold(r));
  EXPECT_EQ(music().title, "One");
  EXPECT_EQ(music().duration_ms, 200000u);
  EXPECT_EQ(music().position_ms, 1000u);
  EXPECT_EQ(music().volume_percent, 30);
  EXPECT_EQ(music().source, "Player");
  EXPECT_EQ(music().artwork_asset_id, media::artwork_asset_id(std::vector<std::uint8_t>(10, 1)));
  // No LRC file for it: the lyrics wait for the online lookup.
  EXPECT_EQ(model.app_state.lyrics.status, "loading");
  EXPECT_FALSE(model.app_state.lyrics.is_available);
  EXPECT_FALSE(memory.last_lyrics_key);
  // The same reading again changes nothing.
  EXPECT_FALSE(fold(r));
  // Only the position moved: a change, the lyrics untouched.
  model.app_state.lyrics.status = "loading";
  r.position_ms = 3000;
  EXPECT_TRUE(fold(r));
  EXPECT_EQ(model.app_state.lyrics.status, "loading");
  // A new track without a cover drops the identifier.
  EXPECT_TRUE(fold(track("Two")));
  EXPECT_FALSE(music().artwork_asset_id);
  EXPECT_EQ(model.app_state.lyrics.status, "loading");
}

TEST_F(Fold, OnTheSameTrackALargerCoverReplacesTheStoredOne) {
  ASSERT_TRUE(fold(with_cover(track("One"), 50000, 1)));
  const auto stored = music().artwork_asset_id;
  fold(with_cover(track("One"), 40000, 2));
  EXPECT_EQ(music().artwork_asset_id, stored);
  EXPECT_EQ(model.assets.size(), 1u);  // the smaller picture was dropped
  fold(with_cover(track("One"), 60000, 3));
  EXPECT_NE(music().artwork_asset_id, stored);
  EXPECT_EQ(music().artwork_asset_id, media::artwork_asset_id(std::vector<std::uint8_t>(60000, 3)));
  // A reading without a cover keeps the identifier.
  fold(track("One"));
  EXPECT_EQ(music().artwork_asset_id, media::artwork_asset_id(std::vector<std::uint8_t>(60000, 3)));
  // Same track, the asset is gone from the map: the new picture is stored.
  model.assets.clear();
  fold(with_cover(track("One"), 10, 4));
  EXPECT_EQ(music().artwork_asset_id, media::artwork_asset_id(std::vector<std::uint8_t>(10, 4)));
}

TEST_F(Fold, NothingPlayingIsANewUnavailableTrack) {
  fold(track("One"));
  NowPlaying none;
  none.source = "macos";
  none.volume = 40;
  EXPECT_TRUE(fold(none));
  server::MusicState want;
  want.source = "macos";
  want.volume_percent = 40;
  EXPECT_EQ(music(), want);
}

TEST_F(Fold, OptimisticChangesTouchOnlyWhatTheyName) {
  fold(with_cover(track("One"), 10, 1));
  music().duration_ms = 5;
  const server::MusicState before = music();
  media::handle_media(model, "next");
  server::MusicState want = before;
  want.title = "Next track";
  want.artist = "System media adapter";
  EXPECT_EQ(music(), want);
  media::handle_media(model, "previous");
  want.title = "Previous track";
  EXPECT_EQ(music(), want);
  media::handle_media(model, "play_pause");
  want.is_playing = !want.is_playing;
  EXPECT_EQ(music(), want);
  for (const char* other : {"mute", "volume_up", "", "media_next", "Next"}) media::handle_media(model, other);
  EXPECT_EQ(music(), want);
  media::handle_action(model, "media_play_pause");
  want.is_playing = !want.is_playing;
  EXPECT_EQ(music(), want);
  media::handle_action(model, "play_pause");
  EXPECT_EQ(music(), want);
}

// ---- applying, the row, the watcher, the pollers ----

class MusicFeature : public ::testing::Test {
 protected:
  MusicFeature() {
    platform::sim_reset();
    platform::journal_clear();
    reattach({});
  }

  // Attaches the media feature again beside the input activity and `more`.
  void reattach(server::FeatureList more) {
    attached.stop();
    state.features.reset();
    more.push_back(fixtures::service_feature<server::InputActivity>(input));
    more.push_back(media::feature());
    attached = fixtures::attach_features(state, std::move(more));
  }

  void run(boost::asio::awaitable<void> task) { media_tests::run_to_end(std::move(task)); }

  void dispatch(const json& message) {
    const server::RunContext ctx = fixtures::run_context(state);
    run(server::handle_client_message(ctx, kPhone, message.dump(), false));
  }

  // The web services are off: lookups fail at once, as without a network.
  fixtures::ScopedEnv lyrics_off{"ORBALUNE_LYRICS_BASE_URL", "off"};
  fixtures::ScopedEnv search_off{"ORBALUNE_MUSIC_SEARCH_BASE_URL", "off"};
  fixtures::TempConfigDir config;
  server::CompanionState state = fixtures::paired_state(kPhone);
  fixtures::PushCollector pushes{state};
  fixtures::LogCapture logs;
  std::shared_ptr<fixtures::ClockInputActivity> input = std::make_shared<fixtures::ClockInputActivity>();
  // The media feature's own state, for the passes these tests run by hand.
  std::shared_ptr<media::MediaState> media_state = std::make_shared<media::MediaState>();

  // The pushes so far without those that carry only the lyrics part (the outcome of a lookup).
  std::vector<json> take_music() {
    std::vector<json> out;
    for (auto& p : pushes.take())
      if (!(p["state"].size() == 1 && p["state"].contains("lyrics"))) out.push_back(std::move(p));
    return out;
  }
  server::AttachedFeatures attached;
};

TEST_F(MusicFeature, AChangedReadingIsPushedWithMusicAndLyricsInNameOrder) {
  NowPlaying r = track("One");
  r.position_ms = 1500;
  // A new track without a cover asks for a larger one, once.
  EXPECT_TRUE(media::apply_now_playing(state, *media_state, r));
  EXPECT_FALSE(media::apply_now_playing(state, *media_state, r));  // unchanged: no push
  auto texts = pushes.take_texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0],
            R"({"state":{"lyrics":{"isAvailable":false,"lines":[],"status":"loading"},)"
            R"("music":{"album":"Album","artist":"Artist","isAvailable":true,"isPlaying":true,"positionMs":1500,)"
            R"("source":"Player","title":"One"}},"type":"state.patch"})");
}

TEST_F(MusicFeature, ASentCommandReadsAgainAndAnUnsentOneChangesTheModelAtOnce) {
  platform::sim_set("nowPlaying", {{"title", "Song"}, {"playing", true}, {"displayName", "Player"}});
  dispatch({{"type", "media.control"}, {"command", "play_pause"}});
  EXPECT_TRUE(logs.contains("[brisquell] media.control command=play_pause sent=true"));
  auto commands = platform::journal_entries("nowplaying.command");
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0]["command"], 2);
  auto patches = take_music();
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0]["state"]["music"]["isPlaying"], false);
  EXPECT_EQ(patches[0]["state"]["music"]["title"], "Song");

  // Not sent: the optimistic change, pushed as the music part alone.
  dispatch({{"type", "media.control"}, {"command", "rewind\nforged"}});
  EXPECT_TRUE(logs.contains("[brisquell] media.control command=rewind\\nforged sent=false"));
  patches = take_music();
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0]["state"].size(), 1u);
  EXPECT_EQ(patches[0]["state"]["music"]["title"], "Song");

  platform::sim_fail("nowplaying.command", "refused");
  platform::sim_fail("appkit.event_create", "no events");
  dispatch({{"type", "media.control"}, {"command", "next"}});
  EXPECT_TRUE(logs.contains("[brisquell] media.control command=next sent=false"));
  patches = take_music();
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0]["state"]["music"]["title"], "Next track");
  EXPECT_EQ(patches[0]["state"]["music"]["artist"], "System media adapter");

  // No command member, or one that is not a text: the empty word.
  dispatch({{"type", "media.control"}, {"command", 3}});
  EXPECT_TRUE(logs.contains("[brisquell] media.control command= sent=false"));
}

TEST_F(MusicFeature, OtherFeaturesReachThePlayerThroughTheMediaControlUntilItStops) {
  auto control = state.features->services().find<media::MediaControl>();
  ASSERT_TRUE(control);
  EXPECT_TRUE(control->command("next"));
  EXPECT_TRUE(control->remote_command(2));
  EXPECT_TRUE(control->media_key(16, true));
  EXPECT_FALSE(control->volume("play_pause")) << "only the two volume words";
  ASSERT_EQ(platform::journal_entries("nowplaying.command").size(), 2u);
  attached.stop();
  EXPECT_FALSE(control->command("next"));
  EXPECT_FALSE(control->remote_command(2));
  EXPECT_FALSE(control->media_key(16, true));
  EXPECT_EQ(control->queue_computer_command("next").error(), "media control is stopped");
  EXPECT_EQ(platform::journal_entries("nowplaying.command").size(), 2u);
}

TEST_F(MusicFeature, TheVolumeWatcherCopiesChangesIntoTheMusicState) {
  using namespace std::chrono_literals;
  json props41 = json::array({{{"selector", "volm"}, {"scope", "outp"}, {"element", 0}, {"value", 0.3}}});
  json props42 = json::array({{{"selector", "volm"}, {"scope", "outp"}, {"element", 0}, {"value", 0.68}}});
  platform::sim_reset({{"audio", {{"defaultOutputDevice", 41},
                                  {"devices", json::array({{{"id", 41}, {"properties", props41}},
                                                           {{"id", 42}, {"properties", props42}},
                                                           {{"id", 43}, {"properties", json::array()}}})}}}});
  auto volume = macos_volume::OutputVolume::start();
  ASSERT_TRUE(volume) << volume.error();
  boost::asio::io_context runtime;
  boost::asio::co_spawn(runtime, media::watch_output_volume(state, *volume), boost::asio::detached);
  std::thread runner([&] { runtime.run(); });
  struct Stop {
    boost::asio::io_context& runtime;
    std::thread& runner;
    ~Stop() {
      runtime.stop();
      runner.join();
    }
  } stop{runtime, runner};
  auto next_patch = [&]() -> json {
    for (int i = 0; i < 1000; ++i) {
      auto p = pushes.take();
      if (!p.empty()) return p.back();
      std::this_thread::sleep_for(10ms);
    }
    return nullptr;
  };
  json p = next_patch();
  ASSERT_TRUE(p.is_object());
  EXPECT_EQ(p["state"]["music"]["volumePercent"], 30);
  platform::coreaudio::set_default_output_device(42);
  p = next_patch();
  ASSERT_TRUE(p.is_object());
  EXPECT_EQ(p["state"]["music"]["volumePercent"], 68);
  platform::coreaudio::set_default_output_device(43);
  p = next_patch();
  ASSERT_TRUE(p.is_object());
  EXPECT_FALSE(p["state"]["music"].contains("volumePercent"));
  EXPECT_EQ(p["state"].size(), 1u);
}

using fixtures::threads_named;
int threads() { return threads_named(); }

// Two runs of the media feature in one process, each on its own simulated Mac: each run's
// output volume follows its own machine (a fresh queue and channel, not the first run's), and
// dropping the hold joins the volume queue and the linked computers' worker.
TEST(MediaFeatureRuns, EachRunHasItsOwnOutputVolumeAndLeavesNoThreadBehind) {
  fixtures::ScopedEnv lyrics_off{"ORBALUNE_LYRICS_BASE_URL", "off"};
  fixtures::ScopedEnv search_off{"ORBALUNE_MUSIC_SEARCH_BASE_URL", "off"};
  fixtures::TempConfigDir config;
  struct Run {
    std::uint32_t device;
    double volume;
    int percent_after_up;
  };
  const Run runs[] = {{41, 0.3, 38}, {42, 0.6, 68}};
  int threads_before = -1;
  for (const Run& r : runs) {
    SCOPED_TRACE("device " + std::to_string(r.device));
    json props = json::array({{{"selector", "volm"}, {"scope", "outp"}, {"element", 0}, {"value", r.volume}}});
    platform::sim_reset({{"audio", {{"defaultOutputDevice", r.device},
                                    {"devices", json::array({{{"id", r.device}, {"properties", props}}})}}},
                         {"nowPlaying", {{"title", "Song"}}}});
    platform::journal_clear();
    server::CompanionState state = fixtures::paired_state(kPhone);
    fixtures::PushCollector pushes{state};
    (void)fixtures::test_blocking_pool();  // its threads are the fixture's, not the feature's
    if (threads_before < 0) threads_before = threads();
    {
      auto attached = fixtures::attach_features(state, {media::feature()});
      EXPECT_EQ(threads_named("orbalune-volume"), 1);
      auto control = state.features->services().find<media::MediaControl>();
      ASSERT_TRUE(control);
      ASSERT_TRUE(control->queue_computer_command("mute"));
      // The row sends the step to this run's device and reads its volume back.
      const server::RunContext ctx = fixtures::run_context(state);
      media_tests::run_to_end(server::handle_client_message(
          ctx, kPhone, json{{"type", "media.control"}, {"command", "volume_up"}}.dump(), false));
      auto sets = platform::journal_entries("coreaudio.set_property");
      ASSERT_FALSE(sets.empty());
      EXPECT_EQ(sets.back()["object"], r.device);
      EXPECT_EQ(sets.back()["selector"], "volm");
      std::optional<json> volume_percent;
      for (const auto& p : pushes.take())
        if (p["state"].contains("music")) volume_percent = p["state"]["music"]["volumePercent"];
      ASSERT_TRUE(volume_percent);
      EXPECT_EQ(*volume_percent, r.percent_after_up);
      EXPECT_TRUE(control->volume("volume_down"));
    }
    EXPECT_EQ(threads_named("orbalune-volume"), 0);
    EXPECT_EQ(threads_named("orbalune-comput"), 0);
    EXPECT_EQ(threads(), threads_before);
  }
}

TEST(PollInterval, FirstTickAtOnceAndMissedTicksBackToBack) {
  using namespace std::chrono_literals;
  support::Interval interval(2s);
  const auto t0 = std::chrono::steady_clock::time_point(100s);
  EXPECT_TRUE(interval.take_due(t0));
  EXPECT_FALSE(interval.take_due(t0 + 1s));
  EXPECT_EQ(interval.until_due(t0 + 1s), 1s);
  // A pass that took 5 s: the ticks of 2 s and 4 s come at once, then the one of 6 s on time.
  EXPECT_TRUE(interval.take_due(t0 + 5s));
  EXPECT_TRUE(interval.take_due(t0 + 5s));
  EXPECT_FALSE(interval.take_due(t0 + 5s));
  EXPECT_TRUE(interval.take_due(t0 + 6s));
}

TEST_F(MusicFeature, ThePollerReadsAtOnceAndStandsAsideForTrackpadAndDisplays) {
  fixtures::ScopedManualClock clock;
  platform::sim_set("nowPlaying", {{"title", "Song"}});
  auto displays = std::make_shared<fixtures::DispatchDisplays>(std::make_shared<fixtures::CallLog>());
  reattach({fixtures::service_feature<virtual_display::VirtualDisplaySessionManager>(displays)});
  auto volume = macos_volume::OutputVolume::start();
  ASSERT_TRUE(volume) << volume.error();
  const media::MediaServices services{{}, fixtures::test_blocking_pool(), {}, *volume};
  bool read = false;
  auto tick = [&]() -> boost::asio::awaitable<void> {
    media::MediaServices here = services;
    here.executor = co_await boost::asio::this_coro::executor;
    read = co_await media::now_playing_tick(state, media_state, here);
  };
  input->mark();  // hot for 3 s
  run(tick());
  EXPECT_FALSE(read);
  clock->advance(std::chrono::seconds(4));
  displays->add_display("tablet");
  run(tick());
  EXPECT_FALSE(read);
  EXPECT_TRUE(pushes.take().empty());
  reattach({});  // no display manager counts as none
  run(tick());
  EXPECT_TRUE(read);
  auto patches = take_music();
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0]["state"]["music"]["title"], "Song");
}

TEST_F(MusicFeature, ThePollerReadsOnlyWhileADeviceListens) {
  platform::sim_set("nowPlaying", {{"title", "Song"}});
  auto volume = macos_volume::OutputVolume::start();
  ASSERT_TRUE(volume) << volume.error();
  const media::MediaServices services{{}, fixtures::test_blocking_pool(), {}, *volume};
  server::CompanionState quiet = fixtures::paired_state(kPhone);  // no session subscribed
  bool read = true;
  auto tick = [&]() -> boost::asio::awaitable<void> {
    media::MediaServices here = services;
    here.executor = co_await boost::asio::this_coro::executor;
    read = co_await media::now_playing_tick(quiet, media_state, here);
  };
  run(tick());
  EXPECT_FALSE(read);
  EXPECT_FALSE(quiet.lock_model()->app_state.music.title);
  {
    auto session = quiet.broadcast_tx.subscribe();
    run(tick());
    EXPECT_TRUE(read);
    EXPECT_EQ(quiet.lock_model()->app_state.music.title, "Song");
  }
  platform::sim_set("nowPlaying", {{"title", "Another"}});
  run(tick());  // the session has gone
  EXPECT_FALSE(read);
  EXPECT_EQ(quiet.lock_model()->app_state.music.title, "Song");
}

TEST_F(MusicFeature, TheRunTasksStartWithTheRun) {
  // The first tick of the now-playing poller comes at once.
  platform::sim_set("nowPlaying", {{"title", "Song"}, {"playing", true}});
  auto volume = macos_volume::OutputVolume::start();
  ASSERT_TRUE(volume) << volume.error();
  const media::MediaServices services{{}, fixtures::test_blocking_pool(), {}, *volume};
  boost::asio::io_context runtime;
  boost::asio::co_spawn(runtime, media::poll_now_playing(state, media_state, services), boost::asio::detached);
  std::thread runner([&] { runtime.run(); });
  json got;
  for (int i = 0; i < 1000 && got.is_null(); ++i) {
    for (auto& p : pushes.take())
      if (p["state"].contains("lyrics") && p["state"].contains("music")) got = p;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  runtime.stop();
  runner.join();
  ASSERT_TRUE(got.is_object());
  EXPECT_EQ(got["state"]["music"]["title"], "Song");
}

}  // namespace

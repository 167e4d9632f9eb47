// The second screen end to end: the real brisquell-desktop --headless, an iPad on the cable
// behind the fake USB multiplexing service. The iPad pairs over the cable, starts a display
// with a separate cursor, receives H.264 that ffprobe decodes at the requested size and cursor
// packets, touches the screen by JSON and by binary packet (exact "cg.post" journal lines),
// is refused the display over a WebSocket, stops the display (the packets end), starts it
// again and the program's exit removes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <utility>
#include <random>

#include "../video_streamer/decode.h"
#include "fixtures/common.h"
#include "fixtures/usbmux_fake.h"
#include "media_transport/media_transport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using media_transport::MediaPacket;

const std::string kBinary = std::string(ORBALUNE_BUILD_DIR) + "/brisquell-desktop";

// A port P with TCP and UDP P..P+4 free on 127.0.0.1 right now.
int free_port_block() {
  std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int p = std::uniform_int_distribution<int>(20000, 60000)(rng);
    std::vector<int> fds;
    bool ok = true;
    for (int i = 0; i < 5 && ok; ++i)
      for (int kind : {SOCK_STREAM, SOCK_DGRAM}) {
        const int fd = ::socket(AF_INET, kind, 0);
        fds.push_back(fd);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(p + i));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ok = false;
      }
    for (int fd : fds) ::close(fd);
    if (ok) return p;
  }
  return 0;
}

// brisquell-desktop --headless with its own folder, port, journal and USB multiplexing service.
class Desktop {
 public:
  Desktop(const fs::path& home, const std::string& usbmux, int port) : journal_(home / "journal.jsonl") {
    const fs::path config = home / "config";
    const fs::path err = home / "stderr.txt";
    err_ = err;
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(e, 2);
      ::close(out[0]);
      std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home.string(), "ORBALUNE_CONFIG_DIR=" + config.string(),
                                      "ORBALUNE_HOST=127.0.0.1", "ORBALUNE_PORT=" + std::to_string(port),
                                      "ORBALUNE_PLATFORM_JOURNAL=" + journal_.string(), "USBMUXD_SOCKET_ADDRESS=" + usbmux};
      for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
      std::vector<char*> envp;
      for (auto& e2 : env) envp.push_back(e2.data());
      envp.push_back(nullptr);
      char* argv[] = {const_cast<char*>(kBinary.c_str()), const_cast<char*>("--headless"), nullptr};
      ::execve(kBinary.c_str(), argv, envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~Desktop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // Waits for the banner's last line.
  bool wait_banner() {
    std::string text;
    char buf[4096];
    while (text.find("Press Ctrl+C to terminate") == std::string::npos) {
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      text.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // Ctrl+C; the exit status.
  int interrupt() {
    ::kill(pid_, SIGINT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::vector<json> journal(std::string_view api) const {
    std::vector<json> out;
    std::ifstream in(journal_);
    for (std::string line; std::getline(in, line);) {
      auto v = json::parse(line, nullptr, false);
      if (v.is_object() && v.value("api", "") == api) out.push_back(v);
    }
    return out;
  }
  std::string errors() const {
    std::ifstream in(err_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  fs::path journal_;
  fs::path err_;
  pid_t pid_ = -1;
  int out_ = -1;
};

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// What the iPad saw.
struct Seen {
  std::string token;
  json start_reply;
  std::vector<MediaPacket> video;
  std::vector<MediaPacket> cursor;
  json touch_state;
  std::string websocket_reply;
  json stop_reply;
  std::size_t video_after_stop = 0;
  json restart_reply;
  json websocket_status_on_cable;
  std::string failure;
};

json read_json(fixtures::PhoneEnd& phone, std::string_view type) {
  auto text = phone.read_message(type, 30s);
  return text ? json::parse(*text, nullptr, false) : json();
}

// The same, keeping the media packets that come before the message: the stream's first
// packets may overtake the reply to the start that began it (the cursor's go first on the
// cable), and a position is sent only once while the pointer stands still.
json read_json_keeping_media(fixtures::PhoneEnd& phone, std::string_view type, Seen& seen) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    auto frame = phone.read_frame(5s);
    if (!frame) break;
    if (media_transport::has_magic(*frame)) {
      if (auto packet = MediaPacket::decode(*frame))
        (packet->kind == media_transport::kKindScreenVideo ? seen.video : seen.cursor).push_back(std::move(*packet));
      continue;
    }
    auto value = json::parse(frame->begin(), frame->end(), nullptr, false);
    if (value.is_object() && value.value("type", "") == type) return value;
  }
  return json();
}

// A start over the WebSocket, by the phone's other way in (Python's websockets).
std::string websocket_start(int port, const std::string& token) {
  const std::string script =
      "import asyncio, json, websockets\n"
      "async def main():\n"
      "    async with websockets.connect('ws://127.0.0.1:" + std::to_string(port) + "/ws?token=" + token + "') as ws:\n"
      "        await ws.send(json.dumps({'type': 'display.control', 'action': 'start'}))\n"
      "        while True:\n"
      "            m = json.loads(await asyncio.wait_for(ws.recv(), 20))\n"
      "            if m.get('type') == 'display.status':\n"
      "                print(json.dumps(m)); return\n"
      "asyncio.run(main())\n";
  fixtures::TempDir dir;
  const fs::path file = dir.path() / "ws.py";
  std::ofstream(file) << script;
  return video_test::run_output("/usr/bin/python3 '" + file.string() + "' 2>&1");
}

TEST(SecondScreenEndToEnd, AnIpadOnTheCable) {
  if (std::system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs python3-websockets";
  if (std::system("ffprobe -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs ffprobe";
  ASSERT_TRUE(fs::exists(kBinary));
  fixtures::TempDir home;
  const int port = free_port_block();
  ASSERT_NE(port, 0);

  std::promise<Seen> done;
  std::promise<void> exit_now;
  auto exit_signal = exit_now.get_future().share();
  fixtures::FakeUsbmuxService service;
  auto ipad = fixtures::ios_device(3, "00008103-E2E");
  std::atomic<int> connections{0};
  ipad.phone = [&](fixtures::PhoneEnd& phone) {
    // The script runs on the first connection only; a later one is a dropped cable, which the
    // test reports instead of running the script twice.
    if (connections.fetch_add(1) != 0) {
      exit_signal.wait();
      return;
    }
    Seen seen;
    auto fail = [&](std::string why) {
      seen.failure = std::move(why);
      done.set_value(std::move(seen));
    };
    phone.send_text(R"({"type":"client.hello","deviceName":"E2E iPad"})");
    const json paired = read_json(phone, "usb.paired");
    if (!paired.contains("token")) return fail("no usb.paired");
    seen.token = paired["token"];

    phone.send_text(R"({"type":"display.control","action":"start","width":320,"height":240,"scaleFactor":1,
                        "framerate":30,"separateCursor":true,"deviceModel":"iPad Pro"})");
    seen.start_reply = read_json_keeping_media(phone, "display.status", seen);
    const auto until = std::chrono::steady_clock::now() + 60s;
    // Until a picture and a position have come: a picture sent again before the position was
    // written may arrive twice.
    auto has_cursor = [&](std::uint8_t sub_kind) {
      return std::any_of(seen.cursor.begin(), seen.cursor.end(), [&](const auto& c) { return c.sub_kind == sub_kind; });
    };
    while ((seen.video.size() < 8 || !has_cursor(2) || !has_cursor(0)) && std::chrono::steady_clock::now() < until) {
      auto frame = phone.read_frame(5s);
      if (!frame) break;
      if (!media_transport::has_magic(*frame)) continue;
      auto packet = MediaPacket::decode(*frame);
      if (!packet) continue;
      (packet->kind == media_transport::kKindScreenVideo ? seen.video : seen.cursor).push_back(std::move(*packet));
    }

    // A touch as JSON, one as a binary packet, then a status whose answer comes after both.
    phone.send_text(R"({"type":"touch.input","action":"down","seq":1,"touches":[{"x":0.5,"y":0.5,"pressure":0.5}]})");
    phone.send_frame(MediaPacket::encode(MediaPacket::make(
        media_transport::kKindTouch, 0, 0, 0, 0, bytes_of(R"({"action":"up","seq":2,"touches":[{"x":1,"y":1}]})"))));
    phone.send_text(R"({"type":"display.status"})");
    seen.touch_state = read_json(phone, "display.status");

    phone.send_text(R"({"type":"display.control","action":"stop"})");
    seen.stop_reply = read_json(phone, "display.status");
    // What was on its way is drained; after that no video comes.
    while (phone.read_frame(500ms)) {
    }
    const auto quiet_until = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < quiet_until) {
      auto frame = phone.read_frame(300ms);
      if (frame && frame->size() > 4 && media_transport::has_magic(*frame) && (*frame)[4] == media_transport::kKindScreenVideo)
        ++seen.video_after_stop;
    }

    // Asked while no video flows: a phone that stops reading while the stream runs is one the
    // writer may give up on.
    seen.websocket_reply = websocket_start(port, seen.token);
    // The refusal is the device's status, so its cable hears it too.
    seen.websocket_status_on_cable = read_json(phone, "display.status");

    phone.send_text(R"({"type":"display.control","action":"start","width":200,"height":150,"scaleFactor":1})");
    seen.restart_reply = read_json(phone, "display.status");
    done.set_value(std::move(seen));
    // Stays connected while the program is interrupted; the program closes the cable.
    exit_signal.wait();
    (void)phone.wait_closed(20s);
  };
  service.set_devices({ipad});
  // However the test ends, the phone is let go before the fake service waits for it.
  fixtures::ReleaseOnce let_go(exit_now);

  Desktop desktop(home.path(), service.address(), port);
  ASSERT_TRUE(desktop.wait_banner()) << desktop.errors();
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(180s), std::future_status::ready) << desktop.errors();
  const Seen seen = future.get();
  ASSERT_EQ(seen.failure, "") << desktop.errors();

  // The start: the reply for this iPad, its display below the main display.
  EXPECT_EQ(seen.start_reply["active"], true) << seen.start_reply;
  EXPECT_EQ(seen.start_reply["targetToken"], seen.token);
  const json& state = seen.start_reply["state"];
  EXPECT_EQ(state["width"], 320);
  EXPECT_EQ(state["logicalWidth"], 320);
  EXPECT_EQ(state["deviceModel"], "iPad Pro");
  EXPECT_NE(state["displayId"], 999);
  const int x0 = state["originX"], y0 = state["originY"];
  EXPECT_EQ(x0, (1920 - 320) / 2);
  EXPECT_EQ(y0, 1080);

  // The video: numbered frames that ffprobe decodes at 320 x 240, the first a keyframe.
  ASSERT_GE(seen.video.size(), 8u) << desktop.errors();
  EXPECT_EQ(seen.video[0].sub_kind, 1);
  EXPECT_EQ(seen.video[0].flags, 0x0005);
  std::vector<std::uint8_t> stream;
  for (std::size_t n = 0; n < seen.video.size(); ++n) {
    EXPECT_EQ(seen.video[n].sequence, n);
    stream.insert(stream.end(), seen.video[n].payload.begin(), seen.video[n].payload.end());
  }
  const fs::path file = home.path() / "screen.h264";
  video_test::write_file(file, stream);
  auto frames = video_test::probe_frames(file);
  ASSERT_EQ(frames.size(), seen.video.size());
  EXPECT_TRUE(frames[0].key);
  for (const auto& f : frames) {
    EXPECT_EQ(f.width, 320);
    EXPECT_EQ(f.height, 240);
  }
  // The cursor: the picture first, and the position at the centre, where the start put the
  // pointer. The cable writer keeps only the newest queued picture and position, so on a busy
  // machine earlier ones may be replaced before they are written and the numbers may skip.
  ASSERT_GE(seen.cursor.size(), 2u);
  EXPECT_EQ(seen.cursor[0].sub_kind, 2);
  const auto position =
      std::find_if(seen.cursor.begin(), seen.cursor.end(), [](const auto& c) { return c.sub_kind == 0; });
  ASSERT_NE(position, seen.cursor.end());
  EXPECT_EQ(position->payload, (std::vector<std::uint8_t>{1, 0x7F, 0xFF, 0x7F, 0xFF}));  // 160 * 65535 / 320

  // The touches as exact pointer events.
  EXPECT_EQ(seen.touch_state["state"]["touchEventsProcessed"], 2) << seen.touch_state;
  const auto posts = desktop.journal("cg.post");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0], json({{"api", "cg.post"}, {"tap", "hid"}, {"type", 1}, {"x", x0 + 160}, {"y", y0 + 120},
                            {"button", 0}, {"flags", 0}, {"fields", {{"2", 0.5}, {"19", 0.5}}}}));
  EXPECT_EQ(posts[1], json({{"api", "cg.post"}, {"tap", "hid"}, {"type", 2}, {"x", x0 + 319}, {"y", y0 + 239},
                            {"button", 0}, {"flags", 0}, {"fields", {{"2", 0.0}, {"19", 0.0}}}}));

  // Over the WebSocket the second screen is refused.
  auto ws = json::parse(seen.websocket_reply, nullptr, false);
  EXPECT_EQ(ws["error"], "usb_required") << seen.websocket_reply;
  EXPECT_EQ(ws["active"], false);
  EXPECT_EQ(seen.websocket_status_on_cable, ws) << seen.websocket_status_on_cable;

  // The stop ends the video.
  EXPECT_EQ(seen.stop_reply["active"], false);
  EXPECT_EQ(seen.video_after_stop, 0u);
  EXPECT_EQ(desktop.journal("cg.virtual_display_release").size(), 1u);

  // The program's exit removes the display that still runs.
  EXPECT_EQ(seen.restart_reply["active"], true) << seen.restart_reply;
  EXPECT_EQ(connections.load(), 1) << "the cable was connected again";
  let_go();
  EXPECT_EQ(desktop.interrupt(), 0) << desktop.errors();
  EXPECT_EQ(desktop.journal("cg.virtual_display_release").size(), 2u) << desktop.errors();
}

}  // namespace

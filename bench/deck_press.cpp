// A deck button press from the phone: "button.invoke" of a button with one hotkey action,
// through the companion's WebSocket session, the dispatcher, the deck (the button found under
// the state lock), the blocking pool running the action (the keyboard service writing its
// helper lines into a pipe), until the press's last push (its "state.patch") is read back by
// the phone. The companion runs the deck, the deck actions and the keyboard features on 2 io
// threads, as the program does; 1 profile of 3 pages of 12 buttons.
//
// The reference, in the same run, does the same work without our layer: an asynchronous Beast
// server on 2 threads that reads the message, parses it, moves to a worker thread that writes
// the two helper lines into a pipe and back, then serialises a patch of the same parts (the same
// profiles) and writes it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include <string>
#include <string_view>
#include <thread>

#include "bench/goals.h"
#include "bench/pipe_line.h"
#include "bench/ws_bench_common.h"
#include "deck/deck.h"
#include "deck_actions/deck_actions.h"
#include "keyboard/keyboard.h"

namespace {

using namespace ws_bench;
using nlohmann::json;

const std::string kPress = R"({"type":"button.invoke","buttonId":"b0-0-3"})";
// What the keyboard helper is given for primary-C: the press and the release.
constexpr std::string_view kHotkeyLines =
    "{\"keys\":[6],\"modifiers\":8,\"type\":\"keyboard\"}\n{\"keys\":[],\"modifiers\":0,\"type\":\"keyboard\"}\n";

std::vector<server::Profile> profiles() {
  server::Profile profile{"p0", "Profile 0", "g0", {}};
  for (int g = 0; g < 3; ++g) {
    server::DeckPage page{"g" + std::to_string(g), "Page", 8, {}};
    for (int b = 0; b < 12; ++b) {
      const std::string id = "b0-" + std::to_string(g) + "-" + std::to_string(b);
      page.buttons.push_back(server::DeckButton{id, "Button " + std::to_string(b), "builtin:play", "#0f766e",
                                                {json{{"type", "hotkey"}, {"keys", {"primary", "c"}}}}});
    }
    profile.pages.push_back(std::move(page));
  }
  return {profile};
}

// A pipe whose read end a thread drains for as long as it lives: the helper's input.
class DrainedPipe {
 public:
  DrainedPipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
    drain_ = std::thread([this] {
      char buf[4096];
      while (::read(fds_[0], buf, sizeof buf) > 0) {
      }
    });
  }
  ~DrainedPipe() {
    ::close(fds_[1]);
    drain_.join();
    ::close(fds_[0]);
  }
  int write_end() const { return fds_[1]; }

 private:
  int fds_[2] = {-1, -1};
  std::thread drain_;
};

// Reads until a "state.patch" arrives; false when the connection ends first.
bool read_until_patch(websocket::stream<beast::tcp_stream>& ws, beast::flat_buffer& buffer) {
  for (;;) {
    boost::system::error_code ec;
    ws.read(buffer, ec);
    if (ec) return false;
    const auto data = buffer.data();
    const std::string_view text(static_cast<const char*>(data.data()), data.size());
    const bool patch = text.find("\"state.patch\"") != std::string_view::npos;
    buffer.clear();
    if (patch) return true;
  }
}

void BM_DeckButtonPress(benchmark::State& st) {
  DrainedPipe helper;
  const int fd = helper.write_end();
  keyboard::Options keys;
  keys.start_helper = [fd]() -> std::unique_ptr<virtual_hid::HelperLink> { return std::make_unique<bench_pipe::FdLink>(fd); };
  CompanionUnderTest companion(1, kCompanionThreads, {keyboard::feature(keys), deck_actions::feature(), deck::feature()});
  if (!companion.error.empty()) {
    st.SkipWithError(companion.error.c_str());
    return;
  }
  {
    auto model = companion.state.lock_model();
    model->app_state.profiles = profiles();
    model->app_state.active_profile_id = "p0";
  }
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws(io);
  beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), companion.port));
  ws.handshake("127.0.0.1", "/ws?token=" + companion.tokens.front());
  ws.text(true);
  beast::flat_buffer buffer;
  // The first press settles what the session sends when it opens.
  ws.write(asio::buffer(kPress));
  if (!read_until_patch(ws, buffer)) {
    st.SkipWithError("no patch after the press");
    return;
  }
  for (auto _ : st) {
    ws.write(asio::buffer(kPress));
    if (!read_until_patch(ws, buffer)) {
      st.SkipWithError("no patch after the press");
      break;
    }
  }
  boost::system::error_code ec;
  ws.close(websocket::close_code::normal, ec);
}

// The reference's session: the action runs on a thread of the worker pool (the coroutine hops
// there and back, as a blocking job does), then the patch is written.
asio::awaitable<void> bare_deck_session(tcp::socket socket, asio::thread_pool& worker, int helper_fd) {
  websocket::stream<beast::tcp_stream> peer(std::move(socket));
  auto [aec] = co_await peer.async_accept(asio::as_tuple(asio::use_awaitable));
  if (aec) co_return;
  peer.text(true);
  const json parts_profiles = profiles();
  beast::flat_buffer b;
  for (;;) {
    auto [rec, rn] = co_await peer.async_read(b, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    const json message = json::parse(beast::buffers_to_string(b.data()));
    b.clear();
    if (message.value("type", "") != "button.invoke") continue;
    co_await asio::post(worker.get_executor(), asio::use_awaitable);
    (void)::write(helper_fd, kHotkeyLines.data(), kHotkeyLines.size());
    co_await asio::post(peer.get_executor(), asio::use_awaitable);
    const json patch = {{"type", "state.patch"},
                        {"state", {{"music", json::object()}, {"obs", json::object()}, {"profiles", parts_profiles},
                                   {"activeProfileId", "p0"}}}};
    const std::string text = patch.dump();
    auto [wec, wn] = co_await peer.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
}

void BM_BareBeastPressReference(benchmark::State& st) {
  DrainedPipe helper;
  asio::thread_pool worker(1);
  Threads server(kCompanionThreads);
  tcp::acceptor acceptor(server.io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  const int fd = helper.write_end();
  acceptor.async_accept(asio::make_strand(server.io), [&worker, fd](boost::system::error_code ec, tcp::socket s) {
    if (ec) return;
    // Without it a bare Beast write of a large frame meets Nagle's rule and the phone's delayed
    // acknowledgement: 40 ms a press.
    s.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(s.get_executor(), bare_deck_session(std::move(s), worker, fd), asio::detached);
  });
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws(io);
  beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  ws.handshake("127.0.0.1", "/");
  ws.text(true);
  beast::flat_buffer buffer;
  for (auto _ : st) {
    ws.write(asio::buffer(kPress));
    if (!read_until_patch(ws, buffer)) {
      st.SkipWithError("no patch after the press");
      break;
    }
  }
  boost::system::error_code ec;
  ws.close(websocket::close_code::normal, ec);
}

BENCHMARK(BM_DeckButtonPress)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareBeastPressReference)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCH_MAIN(bench::ratio("deck button press (button.invoke, hotkey action) → its last push, 2 io threads",
                        bench::time_of("BM_DeckButtonPress"),
                        "async Beast server: parse, action lines on a worker thread, patch of the same parts",
                        bench::time_of("BM_BareBeastPressReference")))

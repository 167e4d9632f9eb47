// The OBS client's two hot paths, each beside a bare Beast write and read of the same frame on
// loopback that crosses the same threads (see BarePair), measured in the same run:
//   - a deck action (send_obs_action) until the OBS side has read its request;
//   - an Event frame from OBS until its "state.patch" is on the broadcast channel.
// The OBS side is a blocking Beast server driven from the benchmark's own thread.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench/goals.h"
#include "obs/obs.h"
#include "server/state.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

const nlohmann::json kAction = {{"type", "obs_mute_toggle"}, {"inputName", "Mic/Aux"}};
const std::string kRequest =
    R"({"d":{"requestData":{"inputName":"Mic/Aux"},"requestId":"mute_0123456789abcdef0123456789abcdef","requestType":"ToggleInputMute"},"op":6})";

std::string scene_event(int i) {
  return nlohmann::json{{"op", 5},
                        {"d", {{"eventType", "CurrentProgramSceneChanged"}, {"eventIntent", 4},
                               {"eventData", {{"sceneName", "Scene " + std::to_string(i % 2)}}}}}}
      .dump();
}

// The desktop's OBS worker connected to a blocking OBS side on this thread.
struct Connected {
  std::filesystem::path dir;
  server::CompanionState state = server::make_bare_state(std::string(64, 'a'));
  std::shared_ptr<obs::ObsClient> client = std::make_shared<obs::ObsClient>();
  asio::io_context worker_io;
  asio::cancellation_signal stop;
  std::thread worker;
  asio::io_context peer_io;
  websocket::stream<beast::tcp_stream> peer{peer_io};
  beast::flat_buffer buffer;

  Connected() {
    char tmpl[] = "/tmp/obs-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ::setenv("ORBALUNE_CONFIG_DIR", dir.c_str(), 1);
    tcp::acceptor acceptor(peer_io, {asio::ip::make_address("127.0.0.1"), 0});
    std::ofstream(dir / "obs.json") << nlohmann::json{{"port", acceptor.local_endpoint().port()}}.dump();
    client->queue()->open();
    client->mark_started();
    asio::co_spawn(worker_io, obs::run_obs_worker(state, client->queue()),
                   asio::bind_cancellation_slot(stop.slot(), asio::detached));
    worker = std::thread([this] { worker_io.run(); });
    acceptor.accept(beast::get_lowest_layer(peer).socket());
    peer.accept();
    peer.text(true);
    peer.write(asio::buffer(std::string(R"({"op":0,"d":{"rpcVersion":1}})")));
    read();  // Identify
    peer.write(asio::buffer(std::string(R"({"op":2,"d":{"negotiatedRpcVersion":1}})")));
    for (int i = 0; i < 3; ++i) read();  // the status requests
  }
  ~Connected() {
    boost::system::error_code ec;
    beast::get_lowest_layer(peer).socket().close(ec);
    asio::post(worker_io, [this] { stop.emit(asio::cancellation_type::terminal); });
    worker_io.stop();
    worker.join();
    std::filesystem::remove_all(dir);
  }
  void read() {
    buffer.clear();
    peer.read(buffer);
  }
};

// The references: a bare Beast stream pair over loopback whose desktop end runs on a thread of
// its own (an io_context thread, as the OBS worker's), the OBS end blocking on the benchmark's
// thread. The request crosses from the benchmark's thread to the desktop thread to be written;
// the event is read and parsed on the desktop thread and handed back through a mutex and a
// condition variable, as the broadcast channel hands on a patch.
struct BarePair {
  asio::io_context desktop_io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(desktop_io);
  asio::io_context obs_io;
  websocket::stream<beast::tcp_stream> desktop{asio::make_strand(desktop_io)};
  websocket::stream<beast::tcp_stream> obs{obs_io};
  beast::flat_buffer buffer;
  beast::flat_buffer desktop_buffer;
  std::thread desktop_thread;
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<std::string> texts;

  BarePair() {
    tcp::acceptor acceptor(obs_io, {asio::ip::make_address("127.0.0.1"), 0});
    std::thread t([&] { desktop.next_layer().connect(acceptor.local_endpoint()); desktop.handshake("127.0.0.1", "/"); });
    acceptor.accept(beast::get_lowest_layer(obs).socket());
    obs.accept();
    t.join();
    desktop.text(true);
    obs.text(true);
    desktop_thread = std::thread([this] { desktop_io.run(); });
  }
  ~BarePair() {
    asio::post(desktop.get_executor(), [this] {
      boost::system::error_code ec;
      beast::get_lowest_layer(desktop).socket().close(ec);
    });
    work.reset();
    desktop_io.stop();
    desktop_thread.join();
  }
  // The desktop end writes `text` from its own thread; the OBS side has read the last one
  // before the next is posted.
  void write_from_desktop(const std::string& text) {
    asio::post(desktop.get_executor(), [this, &text] {
      boost::system::error_code ec;
      desktop.write(asio::buffer(text), ec);
    });
  }
  // The desktop end keeps reading; every frame is parsed and handed back.
  void read_on_desktop() {
    desktop.async_read(desktop_buffer, [this](boost::system::error_code ec, std::size_t) {
      if (ec) return;
      auto value = nlohmann::json::parse(beast::buffers_to_string(desktop_buffer.data()), nullptr, false);
      desktop_buffer.clear();
      {
        std::lock_guard l(mutex);
        texts.push_back(value.dump());
      }
      arrived.notify_one();
      read_on_desktop();
    });
  }
  std::string wait_for_text() {
    std::unique_lock l(mutex);
    arrived.wait(l, [&] { return !texts.empty(); });
    auto text = std::move(texts.front());
    texts.pop_front();
    return text;
  }
};

void BM_ObsActionToPeerRead(benchmark::State& st) {
  Connected c;
  for (auto _ : st) {
    if (!c.client->send_obs_action(kAction)) st.SkipWithError("not queued");
    c.read();
  }
}

void BM_BareWriteAndReadOfTheRequest(benchmark::State& st) {
  BarePair p;
  for (auto _ : st) {
    p.write_from_desktop(kRequest);
    p.buffer.clear();
    p.obs.read(p.buffer);
  }
}

void BM_ObsEventToStatePatch(benchmark::State& st) {
  Connected c;
  auto rx = c.state.broadcast_tx.subscribe();
  // Settle the pushes of the connection itself.
  while (rx.recv_for(std::chrono::milliseconds(200))) {
  }
  int i = 0;
  for (auto _ : st) {
    c.peer.write(asio::buffer(scene_event(++i)));
    auto got = rx.recv_for(std::chrono::seconds(5));
    if (!got) st.SkipWithError("no patch");
  }
}

void BM_BareWriteAndReadOfTheEvent(benchmark::State& st) {
  BarePair p;
  asio::post(p.desktop.get_executor(), [&p] { p.read_on_desktop(); });
  int i = 0;
  for (auto _ : st) {
    p.obs.write(asio::buffer(scene_event(++i)));
    benchmark::DoNotOptimize(p.wait_for_text());
  }
}

BENCHMARK(BM_ObsActionToPeerRead)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareWriteAndReadOfTheRequest)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ObsEventToStatePatch)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareWriteAndReadOfTheEvent)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCH_MAIN(bench::ratio("a deck action until OBS has read its request", bench::time_of("BM_ObsActionToPeerRead"),
                        "bare Beast write from a desktop thread, read on the OBS side",
                        bench::time_of("BM_BareWriteAndReadOfTheRequest")),
           bench::ratio("an OBS event until its state.patch is on the broadcast channel",
                        bench::time_of("BM_ObsEventToStatePatch"),
                        "bare Beast read and parse on a desktop thread, handed back through a condition variable",
                        bench::time_of("BM_BareWriteAndReadOfTheEvent")))

// Arbitrary bytes through what a linked computer hands the sessions: the pointer route key of a
// text (and the fold's route comparison), one frame as an outgoing session handles it from its
// peer, and a roster as a neighbour sends it (the first byte picks which).
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "computer_control/connections_impl.h"
#include "support/json.h"

namespace {

using namespace computer_control;

DisplayTopology fuzz_topology() {
  DisplayTopology t;
  t.width = 1920;
  t.height = 1080;
  DisplayMonitor m;
  m.width = 1920;
  m.height = 1080;
  t.monitors.push_back(m);
  return t;
}

// Connections without files: one connected outgoing session to "peer" and one to "other".
struct Bench {
  boost::asio::io_context io;
  std::shared_ptr<Connections> c;
  std::shared_ptr<TextQueue> peer_queue;
  Bench() {
    ConnectionsOptions options;
    options.own_id = "fuzz-own-desktop-id";
    options.hostname = [] { return std::string("Fuzz Mac"); };
    options.local_topology = fuzz_topology;
    c = std::make_shared<Connections>(ComputerLinkStore::load_from(std::nullopt),
                                      ComputerLayoutStore::load_from(std::nullopt), io.get_executor(),
                                      no_input_services(), options);
    for (const char* id : {"peer", "other"}) {
      ComputerSession s;
      s.queue = std::make_shared<TextQueue>(io.get_executor());
      s.connected = std::make_shared<std::atomic<bool>>(true);
      s.topology = std::make_shared<TopologyCell>();
      s.topology->topology = fuzz_topology();
      if (std::string_view(id) == "peer") peer_queue = s.queue;
      c->adopt_session(id, s);
    }
  }
  ~Bench() { c->stop(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      const auto cut = bytes.find('\0');
      const std::string_view a = bytes.substr(0, cut);
      const std::string_view b = cut == std::string_view::npos ? std::string_view() : bytes.substr(cut + 1);
      // A text is of its own route exactly when it is a pointer message.
      if (same_pointer_route(a, a) != is_pointer_message(a)) __builtin_trap();
      if (same_pointer_route(a, b) != same_pointer_route(b, a)) __builtin_trap();
      break;
    }
    case 1: {
      Bench bench;
      StoredComputerLink link{"peer", "Peer", "127.0.0.1", std::string(64, 'a'), std::string(64, 't')};
      if (!bench.c->handle_peer_text(link, bytes)) __builtin_trap();  // the session is still in the table
      break;
    }
    case 2: {
      Bench bench;
      auto parsed = support::parse_json(bytes);
      if (!parsed) break;
      bench.c->accept_roster("peer", *parsed);
      const auto table = bench.c->relay_table();
      if (table.size() > 5) __builtin_trap();
      for (const auto& [id, route] : table)
        if (route.via != "peer" || route.hops < 2 || route.hops > 5 || id == "peer" || id == "other") __builtin_trap();
      bench.c->sync_roster();
      break;
    }
  }
  return 0;
}

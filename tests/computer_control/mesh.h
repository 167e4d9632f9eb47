// This computer among linked computers, in process: the connections over real link and layout
// files in a temporary folder, the server's broadcast channel read by the test, sessions whose
// queues the test reads, recorded input services and a stepped clock.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "computer_control/computer_control.h"
#include "computer_control/connections_impl.h"
#include "fixtures/common.h"
#include "fixtures/recording_input.h"
#include "support/json.h"

namespace computer_control::testing {

inline constexpr const char* kOwnId = "local-desktop-0000-aaaa";
inline const std::string kFingerprint(64, 'a');

inline DisplayTopology topology(double width, double height, bool gestures = true) {
  DisplayTopology t;
  t.width = width;
  t.height = height;
  DisplayMonitor m;
  m.id = 1;
  m.kind = "built-in";
  m.primary = true;
  m.width = width;
  m.height = height;
  m.pixel_width = static_cast<std::uint64_t>(width * 2);
  m.pixel_height = static_cast<std::uint64_t>(height * 2);
  t.monitors.push_back(m);
  t.supports_macos_gestures = gestures;
  return t;
}

inline nlohmann::json topology_json(double width, double height) {
  return sorted_json(to_json(topology(width, height)));
}

inline ComputerPlacement placement(const std::string& id, double x, double y, double w = 1, double h = 1,
                                   bool enabled = true) {
  ComputerPlacement p;
  p.id = id;
  p.name = "Mac " + id;
  p.x = x;
  p.y = y;
  p.width = w;
  p.height = h;
  p.enabled = enabled;
  return p;
}

inline StoredComputerLink stored_link(const std::string& id, const std::string& address = "127.0.0.1") {
  return {id, "Mac " + id, address, kFingerprint, std::string(64, 't')};
}

class Mesh {
 public:
  explicit Mesh(std::vector<StoredComputerLink> links = {}, ComputerLayout layout = {},
                DisplayTopology local = topology(1920, 1080)) {
    const auto links_path = dir_.path() / "computer-links.json";
    const auto layout_path = dir_.path() / "computer-layout.json";
    if (!links.empty()) std::ofstream(links_path) << links_file_text(links);
    if (!layout.computers.empty()) std::ofstream(layout_path) << layout_file_text(layout);
    link_store = ComputerLinkStore::load_from(links_path);
    layout_store = ComputerLayoutStore::load_from(layout_path);
    EXPECT_FALSE(link_store.load_error()) << *link_store.load_error();
    EXPECT_FALSE(layout_store.load_error()) << *layout_store.load_error();
    auto [tx, rx] = support::Broadcast<std::string>::channel(128);
    broadcast_tx = tx;
    pushes_rx = std::move(rx);
    ConnectionsOptions options;
    options.own_id = kOwnId;
    options.hostname = [] { return std::string("Local Mac"); };
    options.local_topology = [this] { return local_topology; };
    local_topology = local;
    connections = std::make_shared<Connections>(link_store, layout_store, io.get_executor(), input.services(), options);
    connections->set_broadcaster(broadcast_tx);
  }
  ~Mesh() { connections->stop(); }

  // An outgoing session to `id` that counts as connected, with a known peer topology.
  std::shared_ptr<TextQueue> add_session(const std::string& id, bool connected = true,
                                         std::optional<DisplayTopology> peer = topology(1920, 1080)) {
    ComputerSession s;
    s.queue = std::make_shared<TextQueue>(io.get_executor());
    s.connected = std::make_shared<std::atomic<bool>>(connected);
    s.topology = std::make_shared<TopologyCell>();
    s.topology->topology = peer;
    connections->adopt_session(id, s);
    sessions[id] = s;
    return s.queue;
  }

  // An inbound computer registered as its hello would; the token is "token-<id>".
  void add_inbound(const std::string& id, std::uint64_t connection = 1, DisplayTopology t = topology(1920, 1080)) {
    auto guard = connections->reset_guard();
    auto r = connections->register_inbound(id, "Mac " + id, "token-" + id, connection, t, nullptr);
    ASSERT_TRUE(r) << r.error();
  }

  // Everything put on the broadcast channel since the last call.
  std::vector<nlohmann::json> pushes() {
    std::vector<nlohmann::json> out;
    for (;;) {
      auto r = pushes_rx.try_recv();
      if (r.status != support::Broadcast<std::string>::Status::Value) break;
      out.push_back(nlohmann::json::parse(*r.item));
    }
    return out;
  }
  // The pushes of one type addressed to one token.
  std::vector<nlohmann::json> pushes_to(const std::string& token, const std::string& type) {
    std::vector<nlohmann::json> out;
    for (auto& p : pushes())
      if (p.value("targetToken", "") == token && p.value("type", "") == type) out.push_back(p);
    return out;
  }
  // Everything waiting in a session's queue, parsed.
  static std::vector<nlohmann::json> drain(TextQueue& queue) {
    std::vector<nlohmann::json> out;
    while (auto t = queue.try_pop()) out.push_back(nlohmann::json::parse(*t));
    return out;
  }

  fixtures::TempDir dir_;
  boost::asio::io_context io;
  ComputerLinkStore link_store = ComputerLinkStore::load_from(std::nullopt);
  ComputerLayoutStore layout_store = ComputerLayoutStore::load_from(std::nullopt);
  support::Broadcast<std::string>::Sender broadcast_tx;
  support::Broadcast<std::string>::Receiver pushes_rx;
  fixtures::RecordingInput input;
  DisplayTopology local_topology;
  std::map<std::string, ComputerSession> sessions;
  std::shared_ptr<Connections> connections;
};

}  // namespace computer_control::testing

// The connections in process: pointer route keys and folding, registration of inbound
// computers, sending and relaying, what an outgoing session does with its peer's messages, the
// roster, the shared arrangement, ownership of this computer's input and the fallback channel.
#include <gtest/gtest.h>

#include "mesh.h"

namespace computer_control {
namespace {

using nlohmann::json;
using testing::Mesh;
using testing::placement;
using testing::stored_link;
using testing::topology;
using testing::topology_json;

// ---- Pointer routes and folding ------------------------------------------------------------------

TEST(PointerRoute, KeysOfEveryKindOfMessage) {
  struct Case {
    std::string text;
    std::optional<PointerRouteKey> key;
  };
  const std::vector<Case> cases = {
      {R"({"type":"computer.pointer","x":0.5,"y":0.5})", PointerRouteKey{}},
      {R"({"type":"computer.pointer","computerId":"c","targetToken":"t"})", PointerRouteKey{{}, "c", "t"}},
      {R"({"type":"computer.pointer","computerId":7})", PointerRouteKey{}},
      {R"({"type":"computer.route","targetId":"b","event":{"type":"computer.pointer","computerId":"a"}})",
       PointerRouteKey{"b", "a", {}}},
      {R"({"type":"computer.route","targetId":5,"event":{"type":"computer.pointer"}})", std::nullopt},
      {R"({"type":"computer.route","targetId":"b","event":{"type":"computer.key"}})", std::nullopt},
      {R"({"type":"computer.key","note":"computer.pointer"})", std::nullopt},
      {R"(computer.pointer)", std::nullopt},
      {R"({"type":["computer.pointer"]})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pointer_route_key(c.text), c.key) << c.text;
  const std::string key = R"({"type":"computer.key","keycode":1})";
  EXPECT_FALSE(same_pointer_route(key, key)) << "two identical non-pointer messages";
  EXPECT_TRUE(same_pointer_route(R"({"type":"computer.pointer","x":0})", R"({"y":1,"type":"computer.pointer"})"));
  EXPECT_FALSE(same_pointer_route(
      R"({"type":"computer.route","targetId":"b","event":{"type":"computer.pointer","computerId":"a"}})",
      R"({"type":"computer.route","targetId":"c","event":{"type":"computer.pointer","computerId":"a"}})"))
      << "another route target";
}

TEST(PointerRoute, AQueueFoldsEachRunOfOneRouteIntoItsNewest) {
  boost::asio::io_context io;
  TextQueue queue(io.get_executor());
  const std::string p1 = R"({"type":"computer.pointer","x":0.1})", p2 = R"({"type":"computer.pointer","x":0.2})",
                    key = R"({"type":"computer.key","keycode":3})", p3 = R"({"type":"computer.pointer","x":0.3})";
  for (const auto& t : {p1, p2, key, p3}) ASSERT_TRUE(queue.try_push(t));
  auto first = queue.try_pop();
  auto [a, a_next] = latest_pointer_before_boundary(*first, queue);
  EXPECT_EQ(a, p2);
  EXPECT_EQ(a_next, key);
  auto [b, b_next] = latest_pointer_before_boundary(*queue.try_pop(), queue);
  EXPECT_EQ(b, p3);
  EXPECT_FALSE(b_next);

  for (int i = 0; i < 256; ++i) ASSERT_TRUE(queue.try_push(key));
  EXPECT_FALSE(queue.try_push(key)) << "a full queue drops the text";
  queue.drain();
  EXPECT_FALSE(queue.try_pop());
}

TEST(PointerRoute, BroadcastFoldSkipsPushesForOthersAndSurvivesALag) {
  auto [tx, rx] = support::Broadcast<std::string>::channel(4);
  const std::string mine = R"({"type":"computer.pointer","targetToken":"me","x":1})";
  const std::string other = R"({"type":"computer.pointer","targetToken":"other","x":2})";
  const std::string newest = R"({"type":"computer.pointer","targetToken":"me","x":3})";
  for (int i = 0; i < 6; ++i) (void)tx.send(mine);  // two are overwritten: the receiver lagged
  (void)tx.send(other);
  (void)tx.send(newest);
  auto deliverable = [](const support::Broadcast<std::string>::Item& item) {
    return item->find("\"me\"") != std::string::npos;
  };
  auto [out, next] = latest_broadcast_pointer_before_boundary(mine, rx, deliverable);
  EXPECT_EQ(out, newest);
  EXPECT_FALSE(next);
}

// ---- Registration of inbound computers -------------------------------------------------------------

TEST(InboundRegistration, RefusesABadIdentityAndMoreThanFiveComputers) {
  std::vector<StoredComputerLink> links;
  for (int i = 0; i < 5; ++i) links.push_back(stored_link("linked-" + std::to_string(i)));
  Mesh mesh(links);
  auto guard = mesh.connections->reset_guard();
  const std::string invalid = "Invalid linked computer identity or displays";
  struct Case {
    std::string id, name;
    DisplayTopology topology;
    std::string error;
  };
  DisplayTopology empty;
  const std::vector<Case> cases = {
      {testing::kOwnId, "Me", topology(100, 100), invalid},
      {std::string(129, 'x'), "Long", topology(100, 100), invalid},
      {"", "Nobody", topology(100, 100), invalid},
      {"blank-name", "   ", topology(100, 100), invalid},
      {"long-name", std::string(121, 'n'), topology(100, 100), invalid},
      {"no-displays", "Empty", empty, invalid},
      {"a-sixth-computer", "Sixth", topology(100, 100), "Too many linked computers"},
  };
  for (const auto& c : cases) {
    auto r = mesh.connections->register_inbound(c.id, c.name, "tok", 1, c.topology, nullptr);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error(), c.error) << c.id;
  }
  auto known = mesh.connections->register_inbound("linked-3", "One of the five", "tok", 1, topology(1920, 1080), nullptr);
  EXPECT_TRUE(known) << known.error();
  EXPECT_TRUE(mesh.connections->register_inbound(std::string(128, 'y'), std::string(120, 'n'), "tok", 1,
                                                 topology(100, 100), nullptr)
                  .error()
                  .starts_with("Too many"))
      << "the longest id and name pass the identity check";
}

TEST(InboundRegistration, PlacesANewComputerBySizeOrByItsOwnArrangement) {
  struct Case {
    std::string what;
    DisplayTopology local, peer;
    const ComputerLayout* hello;
    ComputerPlacement expected;
  };
  ComputerLayout peer_view;  // the hello's arrangement: this computer to its left
  peer_view.computers = {placement(testing::kOwnId, -1, 0)};
  const std::vector<Case> cases = {
      {"ratio of the desktops", topology(1920, 1080), topology(2560, 1440), nullptr,
       placement("peer", 1, 0, 2560.0 / 1920, 1440.0 / 1080)},
      {"a hundred times larger", topology(100, 100), topology(10000, 10000), nullptr, placement("peer", 1, 0)},
      {"its own arrangement, rebased", topology(1920, 1080), topology(1920, 1080), &peer_view,
       placement("peer", 1, 0)},
  };
  for (const auto& c : cases) {
    Mesh mesh({}, {}, c.local);
    auto guard = mesh.connections->reset_guard();
    auto r = mesh.connections->register_inbound("peer", "Mac peer", "tok", 1, c.peer, c.hello);
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    auto stored = mesh.layout_store.get();
    ASSERT_EQ(stored.computers.size(), 1u) << c.what;
    const auto& p = stored.computers[0];
    EXPECT_EQ(p.id, "peer");
    EXPECT_NEAR(p.width, c.expected.width, 1e-9) << c.what;
    EXPECT_NEAR(p.height, c.expected.height, 1e-9) << c.what;
    EXPECT_NEAR(p.x, c.expected.x, 1e-9) << c.what;
    EXPECT_NEAR(p.y, c.expected.y, 1e-9) << c.what;
    EXPECT_TRUE(p.enabled);
  }
}

TEST(InboundRegistration, APlaceThatOverlapsFallsBackToTheNextFreeOne) {
  ComputerLayout stored;
  stored.computers = {placement("right", 1, 0)};
  Mesh mesh({}, stored);
  ComputerLayout hello;  // the newcomer says it sits where "right" is
  hello.computers = {placement(testing::kOwnId, -1, 0)};
  auto guard = mesh.connections->reset_guard();
  ASSERT_TRUE(mesh.connections->register_inbound("newcomer", "Mac newcomer", "tok", 1, topology(1920, 1080), &hello));
  auto layout = mesh.layout_store.get();
  ASSERT_EQ(layout.computers.size(), 2u);
  const auto* n = layout.find("newcomer");
  ASSERT_TRUE(n);
  EXPECT_FALSE(n->x == 1 && n->y == 0) << "not on top of \"right\"";
  EXPECT_TRUE(layout.validate());
}

TEST(InboundRegistration, AComputerAlreadyPlacedKeepsItsPlaceAndStillGetsRosterAndArrangement) {
  ComputerLayout stored;
  stored.computers = {placement("peer", 0, 1)};
  Mesh mesh({}, stored);
  auto guard = mesh.connections->reset_guard();
  ASSERT_TRUE(mesh.connections->register_inbound("peer", "Mac peer", "token-peer", 1, topology(3000, 2000), nullptr));
  EXPECT_EQ(mesh.layout_store.get(), stored);
  auto pushes = mesh.pushes();
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(pushes[0]["type"], "computer.peers");
  EXPECT_EQ(pushes[0]["peers"], json::array()) << "nobody else to tell it about";
  EXPECT_EQ(pushes[1]["type"], "computer.layout");
  EXPECT_EQ(pushes[1]["computerId"], testing::kOwnId);
  EXPECT_EQ(pushes[1]["targetToken"], "token-peer");
  EXPECT_EQ(mesh.connections->inbound_id_for_token("token-peer"), "peer");
}

TEST(InboundRegistration, OnlyTheSameSocketEndsARegistration) {
  Mesh mesh;
  mesh.add_inbound("peer", 7);
  (void)mesh.pushes();
  mesh.connections->unregister_inbound("token-peer", 8);
  EXPECT_TRUE(mesh.connections->inbound_id_for_token("token-peer")) << "another connection id removes nothing";
  auto pushes = mesh.pushes();
  ASSERT_EQ(pushes.size(), 1u) << "the roster is sent all the same";
  EXPECT_EQ(pushes[0]["type"], "computer.peers");
  mesh.connections->unregister_inbound("token-peer", 7);
  EXPECT_FALSE(mesh.connections->inbound_id_for_token("token-peer"));
  EXPECT_EQ(mesh.connections->status(), (std::map<std::string, bool>{}));
  EXPECT_EQ(mesh.input.calls(), (std::vector<std::string>{"release:remote:peer"}));
}

TEST(InboundRegistration, ATopologyUpdateIsKeptOnlyWhenValidAndDifferent) {
  Mesh mesh;
  mesh.add_inbound("peer");
  (void)mesh.pushes();
  mesh.connections->update_inbound_topology("token-peer", topology(1920, 1080));
  EXPECT_EQ(mesh.pushes().size(), 0u) << "the same topology changes nothing";
  mesh.connections->update_inbound_topology("token-peer", DisplayTopology{});
  EXPECT_EQ(mesh.pushes().size(), 0u) << "an invalid one changes nothing";
  mesh.connections->update_inbound_topology("token-peer", topology(800, 600));
  EXPECT_EQ(mesh.connections->display_topology("peer"), topology(800, 600));
  EXPECT_EQ(mesh.pushes().size(), 1u) << "a roster for the peer";
}

// ---- Sending -------------------------------------------------------------------------------------------

TEST(Sending, InboundFirstThenAConnectedSessionThenOneRelayHop) {
  Mesh mesh;
  mesh.add_inbound("both");
  auto both_queue = mesh.add_session("both");
  auto session_queue = mesh.add_session("session-only");
  mesh.add_session("asleep", false);
  (void)mesh.pushes();
  const json key = {{"type", "computer.key"}, {"keycode", 1}};

  EXPECT_TRUE(mesh.connections->send("both", key));
  auto pushes = mesh.pushes();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0]["targetToken"], "token-both");
  EXPECT_TRUE(Mesh::drain(*both_queue).empty()) << "the broadcast channel wins";

  EXPECT_TRUE(mesh.connections->send("session-only", key));
  EXPECT_EQ(Mesh::drain(*session_queue), (std::vector<json>{key}));
  EXPECT_FALSE(mesh.connections->send("asleep", key)) << "a session that is not connected is not queued";
  EXPECT_FALSE(mesh.connections->send("stranger", key));

  // Routes learnt from rosters: through the inbound computer, and through a relayed one.
  mesh.connections->accept_roster("both", json{{"peers", {{{"id", "far"}, {"topology", topology_json(800, 600)}}}}});
  (void)mesh.pushes();
  EXPECT_TRUE(mesh.connections->send("far", key));
  pushes = mesh.pushes();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0], (json{{"type", "computer.route"}, {"targetId", "far"}, {"event", key},
                             {"targetToken", "token-both"}}));

  mesh.connections->set_broadcaster(std::nullopt);
  EXPECT_FALSE(mesh.connections->send("both", key)) << "no broadcaster";
  EXPECT_FALSE(mesh.connections->send("far", key)) << "no broadcaster for the hop either";
}

TEST(Sending, ARelayThroughARelayedComputerIsNotFollowed) {
  Mesh mesh;
  auto queue = mesh.add_session("near");
  mesh.connections->accept_roster("near", json{{"peers", {{{"id", "mid"}, {"topology", topology_json(800, 600)}}}}});
  (void)Mesh::drain(*queue);
  // A route whose via is itself only relayed.
  mesh.connections->accept_roster("mid", json{{"peers", {{{"id", "end"}, {"topology", topology_json(800, 600)}}}}});
  ASSERT_EQ(mesh.connections->relay_table().at("end").via, "mid");
  (void)Mesh::drain(*queue);
  EXPECT_FALSE(mesh.connections->send("end", json{{"type", "computer.key"}}));
  EXPECT_TRUE(Mesh::drain(*queue).empty()) << "no second lookup for the via";
}

// ---- An outgoing session's messages ----------------------------------------------------------------

class PeerMessages : public ::testing::Test {
 protected:
  PeerMessages()
      : mesh({stored_link("peer")}, layout_with({placement("peer", 1, 0), placement("other", 2, 0)})) {
    peer_queue = mesh.add_session("peer");
    other_queue = mesh.add_session("other");
    fallback = mesh.connections->subscribe_fallback();
    link = *mesh.link_store.get("peer");
    (void)Mesh::drain(*peer_queue);
  }
  static ComputerLayout layout_with(std::vector<ComputerPlacement> computers) {
    ComputerLayout l;
    l.computers = std::move(computers);
    return l;
  }
  int fallbacks() {
    int n = 0;
    while (fallback.try_recv()) ++n;
    return n;
  }
  Mesh mesh;
  std::shared_ptr<TextQueue> peer_queue, other_queue;
  FallbackChannel::Receiver fallback;
  StoredComputerLink link;
};

TEST_F(PeerMessages, EachTypeReachesItsOperationOnlyWhenItsRulesHold) {
  struct Case {
    std::string what;
    json message;
    std::vector<std::string> input;  // input calls
    int fallbacks;
    std::vector<json> to_other;  // what the other session was sent
  };
  const json key = {{"type", "computer.key"}, {"keycode", 4}, {"down", true}};
  const json routed_key = {{"type", "computer.key"}, {"keycode", 4}, {"down", true}, {"computerId", "peer"}};
  const json unvouched = {{"type", "computer.key"}, {"keycode", 4}, {"down", true}, {"computerId", "nobody"}};
  const std::vector<Case> cases = {
      {"input about itself", key, {"input:remote:peer:computer.key"}, 0, {}},
      {"input of a computer it does not reach", unvouched, {}, 0, {}},
      {"takeover without computerId", {{"type", "computer.control.takeover"}}, {}, 0, {}},
      {"takeover", {{"type", "computer.control.takeover"}, {"computerId", "peer"}}, {}, 1, {}},
      {"route to another computer", {{"type", "computer.route"}, {"targetId", "other"}, {"event", key}}, {}, 0,
       {routed_key}},
      {"route to this computer", {{"type", "computer.route"}, {"targetId", testing::kOwnId}, {"event", key}}, {}, 0,
       {}},
      {"route back to its source", {{"type", "computer.route"}, {"targetId", "peer"}, {"event", key}}, {}, 0, {}},
      {"route of a type that is not relayed",
       {{"type", "computer.route"}, {"targetId", "other"}, {"event", {{"type", "computer.layout"}}}}, {}, 0, {}},
      {"route without an event", {{"type", "computer.route"}, {"targetId", "other"}}, {}, 0, {}},
  };
  for (const auto& c : cases) {
    mesh.input.clear();
    EXPECT_TRUE(mesh.connections->handle_peer_text(link, c.message.dump())) << c.what;
    EXPECT_EQ(mesh.input.calls(), c.input) << c.what;
    EXPECT_EQ(fallbacks(), c.fallbacks) << c.what;
    EXPECT_EQ(Mesh::drain(*other_queue), c.to_other) << c.what;
  }
  EXPECT_TRUE(mesh.connections->handle_peer_text(link, "not json"));
  mesh.connections->disconnect("peer");
  EXPECT_FALSE(mesh.connections->handle_peer_text(link, key.dump())) << "a session no longer in the table ends";
}

TEST_F(PeerMessages, DisplaysAndArrangementFromThePeer) {
  ASSERT_TRUE(mesh.connections->handle_peer_text(
      link, json{{"type", "computer.displays"}, {"topology", topology_json(1280, 800)}}.dump()));
  EXPECT_EQ(mesh.connections->display_topology("peer"), topology(1280, 800));
  ASSERT_TRUE(
      mesh.connections->handle_peer_text(link, json{{"type", "computer.displays"}, {"topology", json::object()}}.dump()));
  EXPECT_EQ(mesh.connections->display_topology("peer"), topology(1280, 800)) << "an unreadable one is ignored";

  // The peer's arrangement: this computer to its left, "other" to its right.
  ComputerLayout theirs;
  theirs.computers = {placement(testing::kOwnId, -1, 0), placement("other", 0, 1)};
  json shared = {{"type", "computer.layout"}, {"computerId", "someone-else"}, {"computerName", "X"},
                 {"layout", sorted_json(to_json(theirs))}};
  const auto before = mesh.layout_store.get();
  ASSERT_TRUE(mesh.connections->handle_peer_text(link, shared.dump()));
  EXPECT_EQ(mesh.layout_store.get(), before) << "the id must be the link's";
  shared["computerId"] = "peer";
  ASSERT_TRUE(mesh.connections->handle_peer_text(link, shared.dump()));
  auto now = mesh.layout_store.get();
  ASSERT_TRUE(now.find("other"));
  EXPECT_EQ(now.find("other")->x, 1) << "rebased into this frame: peer at (1, 0), other at (1, 1)";
  EXPECT_EQ(now.find("other")->y, 1);
  EXPECT_EQ(now.find("peer")->x, 1);
}

// ---- Roster ---------------------------------------------------------------------------------------------

TEST(Roster, ReadsFiveElementsAndTheirHopsAsItMust) {
  Mesh mesh;
  mesh.add_session("n");
  auto peers = json::array();
  auto element = [](const std::string& id, std::optional<json> hops) {
    json e = {{"id", id}, {"topology", topology_json(800, 600)}};
    if (hops) e["hops"] = *hops;
    return e;
  };
  peers.push_back(element("absent", std::nullopt));
  peers.push_back(element("negative", -3));
  peers.push_back(element("fraction", 2.5));
  peers.push_back(element("zero", 0));
  peers.push_back(element("five", 5));
  peers.push_back(element("sixth", 1));
  peers.push_back(element("seventh", 1));
  mesh.connections->accept_roster("n", json{{"peers", peers}});
  auto table = mesh.connections->relay_table();
  std::vector<std::string> ids;
  for (auto& [id, route] : table) {
    ids.push_back(id);
    EXPECT_EQ(route.hops, 2) << id;
    EXPECT_EQ(route.via, "n");
    EXPECT_EQ(route.name, id) << "a missing name takes the id";
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"absent", "fraction", "negative"}));
}

TEST(Roster, SkipsWhatItMayNotRouteAndPrefersTheShorterOrSmallerVia) {
  Mesh mesh;
  mesh.add_session("n1");
  mesh.add_session("n2");
  mesh.add_inbound("direct");
  auto element = [](const std::string& id, int hops = 1, std::optional<std::string> name = std::nullopt) {
    json e = {{"id", id}, {"hops", hops}, {"topology", topology_json(800, 600)}};
    if (name) e["name"] = *name;
    return e;
  };
  mesh.connections->accept_roster(
      "n2", json{{"peers", {element(testing::kOwnId), element("n2"), element("direct"), element(std::string(129, 'i')),
                            element("long-name", 1, std::string(121, 'n'))}}});
  EXPECT_TRUE(mesh.connections->relay_table().empty());
  mesh.connections->accept_roster("n2", json{{"peers", {element(std::string(125, 'j'))}}});
  EXPECT_TRUE(mesh.connections->relay_table().empty()) << "without a name the id of 125 bytes is too long a name";
  mesh.connections->accept_roster("n2", json{{"peers", {element("shared", 2)}}});
  mesh.connections->accept_roster("n1", json{{"peers", {element("shared", 2)}}});
  EXPECT_EQ(mesh.connections->relay_table().at("shared").via, "n1") << "a tie goes to the via that sorts first";
  mesh.connections->accept_roster("n2", json{{"peers", {element("shared", 1)}}});
  EXPECT_EQ(mesh.connections->relay_table().at("shared").via, "n2") << "fewer hops win";
  EXPECT_EQ(mesh.connections->relay_table().at("shared").hops, 2);
}

TEST(Roster, ALostRouteReleasesItsInputAndOwnershipAndIsAdvertised) {
  Mesh mesh;
  auto n1 = mesh.add_session("n1");
  auto n2 = mesh.add_session("n2");
  mesh.connections->accept_roster("n1", json{{"peers", {{{"id", "far"}, {"topology", topology_json(800, 600)}}}}});
  auto to_n2 = Mesh::drain(*n2);
  ASSERT_FALSE(to_n2.empty());
  auto ids_in = [](const json& roster) {
    std::vector<std::string> ids;
    for (auto& p : roster["peers"]) ids.push_back(p["id"]);
    return ids;
  };
  EXPECT_EQ(ids_in(to_n2.back()), (std::vector<std::string>{"far", "n1"}));
  EXPECT_EQ(ids_in(Mesh::drain(*n1).back()), (std::vector<std::string>{"n2"}))
      << "never the neighbour itself nor what it is the way to";

  ASSERT_TRUE(mesh.connections->receive_remote_input("far", "remote:far", json{{"type", "computer.key"}}));
  mesh.input.clear();
  mesh.connections->accept_roster("n1", json{{"peers", json::array()}});
  EXPECT_TRUE(mesh.connections->relay_table().empty());
  EXPECT_EQ(mesh.input.calls(), (std::vector<std::string>{"release:remote:far", "release:remote:far"}))
      << "its input, then its ownership";
  EXPECT_EQ(ids_in(Mesh::drain(*n2).back()), (std::vector<std::string>{"n1"}));
  mesh.connections->accept_roster("n1", json{{"peers", json::array()}});
  EXPECT_TRUE(Mesh::drain(*n2).empty()) << "an unchanged table sends nothing on";
}

TEST(Roster, ARouteOfFiveHopsIsKeptButNotAdvertised) {
  Mesh mesh;
  mesh.add_session("n1");
  auto n2 = mesh.add_session("n2");
  mesh.connections->accept_roster(
      "n1", json{{"peers", {{{"id", "edge"}, {"hops", 4}, {"topology", topology_json(800, 600)}}}}});
  EXPECT_EQ(mesh.connections->relay_table().at("edge").hops, 5);
  mesh.connections->sync_roster();
  for (auto& roster : Mesh::drain(*n2))
    for (auto& p : roster["peers"]) EXPECT_NE(p["id"], "edge");
}

// ---- The shared arrangement -------------------------------------------------------------------------------

TEST(SharedArrangement, ASameArrangementIsNeitherSavedNorForwarded) {
  ComputerLayout stored;
  stored.computers = {placement("peer", 1, 0), placement("other", 2, 0)};
  Mesh mesh({}, stored);
  mesh.add_session("peer");
  auto other = mesh.add_session("other");
  ComputerLayout theirs;  // the same, seen from "peer", off by less than 1e-6
  theirs.computers = {placement(testing::kOwnId, -1 + 4e-7, 0), placement("other", 1, 0)};
  theirs.computers[1].name = "Mac other";
  std::filesystem::remove(mesh.dir_.path() / "computer-layout.json");
  ASSERT_TRUE(mesh.connections->accept_layout("peer", "Mac peer", theirs));
  EXPECT_FALSE(std::filesystem::exists(mesh.dir_.path() / "computer-layout.json")) << "not saved";
  EXPECT_TRUE(Mesh::drain(*other).empty()) << "not forwarded";

  auto refused = mesh.connections->accept_layout("stranger", "X", theirs);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Shared arrangement did not come from a connected computer");
}

TEST(SharedArrangement, AChangeIsSavedMergedAndForwardedToTheOthersOnly) {
  ComputerLayout stored;
  stored.computers = {placement("peer", 1, 0), placement("kept", -1, 0)};
  Mesh mesh({}, stored);
  auto peer = mesh.add_session("peer");
  auto kept = mesh.add_session("kept");
  ComputerLayout theirs;  // lacks "kept", brings "new"
  theirs.computers = {placement(testing::kOwnId, -1, 0), placement("new", 1, 0)};
  ASSERT_TRUE(mesh.connections->accept_layout("peer", "Mac peer", theirs));
  auto now = mesh.layout_store.get();
  ASSERT_EQ(now.computers.size(), 3u);
  EXPECT_EQ(now.find("kept")->x, -1) << "stored computers keep their place";
  EXPECT_EQ(now.find("new")->x, 2);
  EXPECT_TRUE(Mesh::drain(*peer).empty()) << "not sent back to where it came from";
  auto forwarded = Mesh::drain(*kept);
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(forwarded[0]["type"], "computer.layout");
  EXPECT_EQ(forwarded[0]["layout"], sorted_json(to_json(now)));
}

TEST(SharedArrangement, WhoMaySeeAndPlaceWhat) {
  ComputerLayout stored;
  stored.computers = {placement("linked", 1, 0), placement("inbound", 2, 0), placement("relayed", 3, 0)};
  Mesh mesh({stored_link("linked")}, stored);
  mesh.add_inbound("inbound");
  auto links = mesh.connections->visible_links();
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0].id, "linked");
  EXPECT_EQ(links[1].address, "Connected directly");
  EXPECT_EQ(links[2].address, "Shared through a linked computer");
  EXPECT_EQ(links[2].fingerprint, "");
  ComputerLayout proposed;
  proposed.computers = {placement("relayed", 1, 0)};
  EXPECT_TRUE(mesh.connections->authorized_for_layout(proposed)) << "already in the stored layout";
  proposed.computers.push_back(placement("unknown", 2, 0));
  EXPECT_FALSE(mesh.connections->authorized_for_layout(proposed));
  EXPECT_TRUE(mesh.connections->authorized_for_layout(ComputerLayout{}));
}

TEST(SharedArrangement, TopologiesPreferInboundThenSessionThenRoute) {
  Mesh mesh;
  mesh.add_session("n", true, topology(1000, 1000));
  mesh.connections->accept_roster(
      "n", json{{"peers", {{{"id", "x"}, {"topology", topology_json(800, 600)}}, {{"id", "y"}, {"topology", topology_json(640, 480)}}}}});
  mesh.add_inbound("x", 1, topology(1200, 900));
  auto all = mesh.connections->display_topologies();
  EXPECT_EQ(all.at("x"), topology(1200, 900));
  EXPECT_EQ(all.at("y"), topology(640, 480));
  EXPECT_EQ(all.at("n"), topology(1000, 1000));
  EXPECT_TRUE(mesh.connections->supports_macos_gestures("y"));
}

// ---- Reachability ---------------------------------------------------------------------------------------

TEST(Reachability, StatusAndConnectedFollowTheirOrder) {
  Mesh mesh;
  mesh.add_session("both", false);
  mesh.add_inbound("both");
  mesh.add_session("sleepy", false);
  mesh.sessions["sleepy"].connected->store(true);
  mesh.connections->accept_roster("sleepy", json{{"peers", {{{"id", "far"}, {"topology", topology_json(800, 600)}}}}});
  mesh.sessions["sleepy"].connected->store(false);
  EXPECT_EQ(mesh.connections->status(),
            (std::map<std::string, bool>{{"both", true}, {"far", false}, {"sleepy", false}}));
  EXPECT_FALSE(mesh.connections->is_connected("far")) << "its via's session is not connected";
  EXPECT_TRUE(mesh.connections->source_is_vouched_by("far", "sleepy")) << "a session vouches, connected or not";

  auto fallback = mesh.connections->subscribe_fallback();
  mesh.connections->disconnect_all();
  EXPECT_TRUE(mesh.connections->status().empty());
  auto r = fallback.try_recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r.item, FallbackRequest{});
}

TEST(Reachability, DisconnectReleasesWhatTheSessionHeld) {
  Mesh mesh;
  auto n = mesh.add_session("n");
  auto other = mesh.add_session("other");
  mesh.connections->accept_roster("n", json{{"peers", {{{"id", "far"}, {"topology", topology_json(800, 600)}}}}});
  ASSERT_TRUE(mesh.connections->receive_remote_input("n", "remote:n", json{{"type", "computer.key"}}));
  auto fallback = mesh.connections->subscribe_fallback();
  mesh.input.clear();
  (void)Mesh::drain(*other);
  mesh.connections->disconnect("n");
  EXPECT_EQ(mesh.input.calls(),
            (std::vector<std::string>{"release:remote:n", "release:remote:n", "release:remote:far"}));
  std::vector<std::optional<std::string>> requests;
  while (auto r = fallback.try_recv()) requests.push_back(r.item->computer_id);
  EXPECT_EQ(requests, (std::vector<std::optional<std::string>>{"n", "far"}));
  EXPECT_FALSE(Mesh::drain(*other).empty()) << "the others learn the new roster";
  EXPECT_FALSE(mesh.connections->owner());
}

// ---- Ownership of this computer's input ------------------------------------------------------------------

TEST(Ownership, ANewOwnerDisplacesTheOldOneForTwoSeconds) {
  fixtures::ScopedManualClock clock;
  Mesh mesh;
  auto a = mesh.add_session("a");
  auto b = mesh.add_session("b");
  const json pointer = {{"type", "computer.pointer"}, {"x", 0.5}, {"y", 0.5}};
  ASSERT_TRUE(mesh.connections->receive_remote_input("a", "remote:a", pointer));
  ASSERT_TRUE(mesh.connections->receive_remote_input("a", "remote:a", pointer));
  EXPECT_TRUE(Mesh::drain(*a).empty()) << "a computer never displaces itself";
  ASSERT_TRUE(mesh.connections->receive_remote_input("b", "remote:b", pointer));
  EXPECT_EQ(Mesh::drain(*a), (std::vector<json>{{{"type", "computer.control.takeover"}, {"computerId", testing::kOwnId}}}));
  mesh.input.clear();
  clock->advance(std::chrono::milliseconds(1900));
  ASSERT_TRUE(mesh.connections->receive_remote_input("a", "remote:a", pointer));
  EXPECT_TRUE(mesh.input.calls().empty()) << "held off: dropped without a word";
  clock->advance(std::chrono::milliseconds(200));
  ASSERT_TRUE(mesh.connections->receive_remote_input("a", "remote:a", pointer));
  EXPECT_EQ(mesh.input.calls(), (std::vector<std::string>{"release:remote:b", "input:remote:a:computer.pointer"}));
  EXPECT_EQ(Mesh::drain(*b).size(), 1u) << "b is told to take its pointer back";
}

TEST(Ownership, WithoutInputAccessOneRefusalEveryTwoSeconds) {
  fixtures::ScopedManualClock clock;
  Mesh mesh;
  mesh.input.ready = false;
  auto a = mesh.add_session("a");
  const json key = {{"type", "computer.key"}, {"keycode", 1}};
  const json media = {{"type", "computer.media"}, {"command", "next"}};
  ASSERT_TRUE(mesh.connections->receive_remote_input("b-unheld", "remote:b-unheld", media))
      << "media needs no input access";
  auto first = mesh.connections->receive_remote_input("a", "remote:a", key);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().starts_with("Keyboard and pointer access is missing on this Mac."));
  EXPECT_EQ(Mesh::drain(*a).size(), 1u) << "one takeover";
  clock->advance(std::chrono::seconds(1));
  EXPECT_TRUE(mesh.connections->receive_remote_input("a", "remote:a", key));
  EXPECT_TRUE(mesh.connections->receive_remote_input("a", "remote:a", media)) << "held off, dropped";
  EXPECT_TRUE(Mesh::drain(*a).empty());
  clock->advance(std::chrono::milliseconds(1100));
  EXPECT_FALSE(mesh.connections->receive_remote_input("a", "remote:a", key));
  EXPECT_EQ(Mesh::drain(*a).size(), 1u);
  EXPECT_EQ(mesh.input.calls(), (std::vector<std::string>{"input:remote:b-unheld:computer.media"}));
}

TEST(Ownership, LocalActivityTakesControlBackAndTellsEveryone) {
  fixtures::ScopedManualClock clock;
  Mesh mesh;
  auto a = mesh.add_session("a");
  mesh.add_inbound("b");
  EXPECT_FALSE(mesh.connections->announce_local_activity()) << "no owner";
  (void)mesh.pushes();
  (void)Mesh::drain(*a);
  ASSERT_TRUE(mesh.connections->receive_remote_input("b", "token-b", json{{"type", "computer.key"}}));
  mesh.input.clear();
  EXPECT_TRUE(mesh.connections->announce_local_activity());
  EXPECT_EQ(mesh.input.calls(), (std::vector<std::string>{"release:token-b"}));
  EXPECT_EQ(Mesh::drain(*a).size(), 1u);
  EXPECT_EQ(mesh.pushes_to("token-b", "computer.control.takeover").size(), 1u);
  EXPECT_TRUE(mesh.connections->receive_remote_input("b", "token-b", json{{"type", "computer.key"}}));
  EXPECT_EQ(mesh.input.calls().size(), 1u) << "b is held off";
  mesh.connections->release_remote_owner("a");
  EXPECT_EQ(mesh.input.calls().size(), 1u) << "not the owner: nothing changes";
}

TEST(Fallback, ALateOrSlowReceiverLosesTheOldestRequests) {
  Mesh mesh;
  mesh.connections->request_fallback();  // nobody listens: lost, no failure
  auto rx = mesh.connections->subscribe_fallback();
  for (int i = 0; i < 18; ++i) mesh.connections->request_fallback_for_disconnected("c" + std::to_string(i));
  auto r = rx.try_recv();
  EXPECT_EQ(r.status, FallbackChannel::Status::Lagged);
  EXPECT_EQ(r.missed, 2u);
  r = rx.try_recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r.item->computer_id, "c2");
}

}  // namespace
}  // namespace computer_control

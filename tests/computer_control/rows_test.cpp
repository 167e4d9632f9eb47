// The dispatcher's rows for the messages of linked computers, through the real dispatcher:
// who gets "computer.displays", which sender may speak for which source, and what a relay
// envelope may carry; with the computer-control slot filled and empty.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "computer_control/sessions.h"
#include "fixtures/dispatch_doubles.h"
#include "mesh.h"
#include "server_dispatch/dispatcher.h"

namespace computer_control {
namespace {

using nlohmann::json;
using testing::placement;
using testing::topology;
using testing::topology_json;

const std::string kPhone(64, 'p');
const std::string kLinked = "token-linked";    // a paired computer, registered as "linked"
const std::string kStranger = "token-stranger";  // a paired computer that sent no hello

json with_source(json message, const std::string& source) {
  message["computerId"] = source;
  return message;
}

class Rows : public ::testing::Test {
 protected:
  Rows() : state_(server::make_bare_state(std::string(64, 'd'))) {
    attached_ = fixtures::attach_features(state_, {feature([] { return topology(1440, 900); })});
    pair(kPhone, "phone", "ios");
    pair(kLinked, "linked", "computer");
    pair(kStranger, "stranger", "computer");
    pushes_.emplace(state_);
  }

  void pair(const std::string& token, const std::string& id, const std::string& platform) {
    server::Device d;
    d.id = id;
    d.name = id;
    d.platform = platform;
    d.paired_at = "2026-01-02T03:04:05.000Z";
    auto model = state_.lock_model();
    model->devices_by_token[token] = d;
  }

  // Fills the slot with connections that know "linked" (inbound), "target" (a connected
  // session, enabled in the layout) and "disabled" (a session placed but not enabled), and
  // "far" reached through "linked".
  void fill_slot() {
    ComputerLayout layout;
    layout.computers = {placement("linked", 1, 0), placement("target", -1, 0), placement("disabled", 0, 1, 1, 1, false)};
    mesh_.emplace(std::vector<StoredComputerLink>{}, layout);
    mesh_->connections->set_broadcaster(state_.broadcast_tx);
    target_ = mesh_->add_session("target");
    mesh_->add_session("disabled");
    mesh_->add_inbound("linked");
    mesh_->connections->accept_roster("linked", json{{"peers", {{{"id", "far"}, {"topology", topology_json(800, 600)}}}}});
    attach_computer_control(state_, mesh_->connections);
    (void)Mesh::drain(*target_);
    (void)pushes_->take();
  }

  void send(const std::string& token, const json& message) {
    boost::asio::io_context io;
    auto ctx = fixtures::run_context(state_);
    const std::string text = message.dump();  // the dispatcher reads it until it completes
    auto done = boost::asio::co_spawn(io, server::handle_client_message(ctx, token, text, false),
                                      boost::asio::use_future);
    io.run();
    done.get();
  }

  std::vector<json> pushes_of(const std::string& type) {
    std::vector<json> out;
    for (auto& p : pushes_->take())
      if (p.value("type", "") == type) out.push_back(p);
    return out;
  }

  using Mesh = testing::Mesh;
  fixtures::TempConfigDir config_;
  server::CompanionState state_;
  server::AttachedFeatures attached_;
  std::optional<fixtures::PushCollector> pushes_;
  std::optional<Mesh> mesh_;
  std::shared_ptr<TextQueue> target_;
};

TEST_F(Rows, OnlyALinkedComputerIsAnsweredWithThisMacsDisplays) {
  for (bool filled : {false, true}) {
    if (filled) fill_slot();
    send(kPhone, {{"type", "client.hello"}, {"platform", "ios"}});
    send(kPhone, {{"type", "computer.displays.get"}});
    EXPECT_TRUE(pushes_of("computer.displays").empty()) << "a phone gets nothing";
    send(kStranger, {{"type", "client.hello"}, {"platform", "computer"}});
    send(kStranger, {{"type", "computer.displays.get"}});
    auto texts = pushes_->take_texts();
    ASSERT_EQ(texts.size(), 2u) << "filled: " << filled;
    const std::string expected = R"({"targetToken":")" + kStranger + R"(","topology":)" +
                                 sorted_json(to_json(topology(1440, 900))).dump() + R"(,"type":"computer.displays"})";
    EXPECT_EQ(texts[0], expected);
    EXPECT_EQ(texts[1], expected) << "also without a topology of its own";
  }
  send(kLinked, {{"type", "computer.displays.get"}, {"topology", topology_json(1000, 700)}});
  EXPECT_EQ(mesh_->connections->display_topology("linked"), topology(1000, 700));
}

TEST_F(Rows, InputIsAppliedOnlyForWhatTheSenderVouchesFor) {
  const json pointer = {{"type", "computer.pointer"}, {"x", 0.5}, {"y", 0.5}};
  send(kLinked, pointer);  // the slot is empty
  fill_slot();
  send(kStranger, pointer);
  EXPECT_TRUE(mesh_->input.calls().empty()) << "a paired computer that is not connected";
  send(kLinked, with_source(pointer, "target"));
  EXPECT_TRUE(mesh_->input.calls().empty()) << "not reached through the sender";
  send(kLinked, pointer);
  send(kLinked, with_source(pointer, "far"));
  EXPECT_EQ(mesh_->input.calls(), (std::vector<std::string>{"input:" + kLinked + ":computer.pointer", "release:" + kLinked,
                                                             "input:remote:far:computer.pointer"}))
      << "its own input under its token, relayed input under remote:";
}

TEST_F(Rows, ControlMessagesNeedTheirComputerId) {
  fill_slot();
  auto fallback = mesh_->connections->subscribe_fallback();
  send(kLinked, {{"type", "computer.control.takeover"}});
  EXPECT_FALSE(fallback.try_recv()) << "no computerId: dropped";
  send(kLinked, {{"type", "computer.control.takeover"}, {"computerId", "linked"}});
  EXPECT_TRUE(fallback.try_recv());
  send(kLinked, {{"type", "computer.pointer"}, {"x", 0.1}, {"y", 0.1}});
  mesh_->input.clear();
  send(kLinked, {{"type", "computer.control.release"}, {"computerId", "linked"}});
  EXPECT_EQ(mesh_->input.calls(), (std::vector<std::string>{"release:" + kLinked}));
}

TEST_F(Rows, ALayoutMustComeFromItsOwnComputerWithAName) {
  fill_slot();
  const auto before = mesh_->layout_store.get();
  ComputerLayout theirs;
  theirs.computers = {placement(testing::kOwnId, -1, 0), placement("target", -2, 0), placement("extra", 0, 1)};
  const json layout = sorted_json(to_json(theirs));
  send(kLinked, {{"type", "computer.layout"}, {"computerId", "target"}, {"computerName", "X"}, {"layout", layout}});
  send(kLinked, {{"type", "computer.layout"}, {"computerId", "linked"}, {"layout", layout}});
  EXPECT_EQ(mesh_->layout_store.get(), before);
  send(kLinked, {{"type", "computer.layout"}, {"computerId", "linked"}, {"computerName", "Mac linked"}, {"layout", layout}});
  EXPECT_TRUE(mesh_->layout_store.get().find("extra"));
}

TEST_F(Rows, ARouteIsForwardedOnlyToAConnectedEnabledOtherComputer) {
  fill_slot();
  const json key = {{"type", "computer.key"}, {"keycode", 7}, {"down", true}};
  struct Case {
    std::string what;
    json envelope;
    std::vector<json> forwarded;
  };
  const json release_of_far = {{"type", "computer.control.release"}, {"computerId", "far"}};
  const std::vector<Case> cases = {
      {"a key to the target", {{"type", "computer.route"}, {"targetId", "target"}, {"event", key}},
       std::vector<json>{with_source(key, "linked")}},
      {"a key of far to the target",
       {{"type", "computer.route"}, {"targetId", "target"}, {"event", with_source(key, "far")}},
       std::vector<json>{with_source(key, "far")}},
      {"to this desktop", {{"type", "computer.route"}, {"targetId", testing::kOwnId}, {"event", key}}, {}},
      {"back to its source", {{"type", "computer.route"}, {"targetId", "linked"}, {"event", key}}, {}},
      {"to a disabled computer", {{"type", "computer.route"}, {"targetId", "disabled"}, {"event", key}}, {}},
      {"to an unknown computer", {{"type", "computer.route"}, {"targetId", "nobody"}, {"event", key}}, {}},
      {"a type that is not relayed",
       {{"type", "computer.route"}, {"targetId", "target"}, {"event", {{"type", "computer.peers"}}}}, {}},
      {"a release without its own computerId",
       {{"type", "computer.route"}, {"targetId", "target"}, {"event", {{"type", "computer.control.release"}}}}, {}},
      {"a release of far", {{"type", "computer.route"}, {"targetId", "target"}, {"event", release_of_far}},
       std::vector<json>{release_of_far}},
      {"from a source the sender does not reach",
       {{"type", "computer.route"}, {"targetId", "target"}, {"event", with_source(key, "x")}},
       {}},
  };
  for (const auto& c : cases) {
    send(kLinked, c.envelope);
    EXPECT_EQ(Mesh::drain(*target_), c.forwarded) << c.what;
  }
  send(kStranger, cases[0].envelope);
  EXPECT_TRUE(Mesh::drain(*target_).empty()) << "a computer with no inbound registration";
}

}  // namespace
}  // namespace computer_control

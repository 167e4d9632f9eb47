// Saving paired-devices.json: the list is copied under the state lock and written after it is
// released, by every path that changes the paired devices; a copy older than one already
// written never lands after it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <functional>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "cable_transport/cable_auth.h"
#include "discovery/device_admin.h"
#include "fixtures/common.h"
#include "fixtures/dispatch_doubles.h"
#include "pairing/pairing.h"
#include "server/config.h"
#include "server_routes/server_routes.h"
#include "support/blocking_pool.h"
#include "support/private_file.h"

using namespace server;
using namespace std::chrono_literals;

namespace {

const std::string kDesktopToken = std::string(64, 'd');

PairingNetwork test_network() {
  PairingNetwork n;
  n.lan_ip = [] { return std::string("10.1.2.3"); };
  return n;
}

class RegistryWrites : public ::testing::Test {
 public:
  fixtures::TempConfigDir dir;
  CompanionState state = make_bare_state(kDesktopToken);

  // The tokens stored in the registry file.
  std::set<std::string> stored_tokens() {
    std::set<std::string> tokens;
    auto text = support::read_file(*config_dir() / kPairedDevicesFile);
    if (!text) return tokens;
    auto stored = read_stored_devices(*text);
    EXPECT_TRUE(stored) << *text;
    if (stored)
      for (const auto& entry : *stored) tokens.insert(entry.token);
    return tokens;
  }
  // The tokens of the paired devices in memory (the desktop's own entry left out).
  std::set<std::string> paired_tokens() {
    std::set<std::string> tokens;
    auto model = state.lock_model();
    for (const auto& [token, device] : model->devices_by_token)
      if (device.platform != kDesktopPlatform) tokens.insert(token);
    return tokens;
  }
  std::string add_device(const std::string& token, const std::string& platform) {
    Device d;
    d.id = "id-" + token;
    d.name = "Device " + token;
    d.platform = platform;
    d.paired_at = "2026-12-16T12:00:00.000Z";
    auto model = state.lock_model();
    model->devices_by_token.insert_or_assign(token, d);
    model->sync_devices();
    return d.id;
  }
  std::shared_ptr<RegistryWriter> writer() { return state.lock_model()->registry_writer(); }
};

TEST_F(RegistryWrites, ConcurrentSavesEndWithTheNewestList) {
  constexpr int kThreads = 6, kEach = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        RegistrySave save;
        {
          auto model = state.lock_model();
          Device d;
          d.id = "id";
          d.name = "n";
          d.platform = "ios";
          d.paired_at = "2026-12-16T12:00:00.000Z";
          model->devices_by_token.insert_or_assign("t" + std::to_string(t) + "-" + std::to_string(i), d);
          // Every other round also drops a device, so an older list would show.
          if (i % 2 == 1) model->devices_by_token.erase("t" + std::to_string(t) + "-" + std::to_string(i - 1));
          save = model->registry_save();
        }
        EXPECT_TRUE(save.write());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(paired_tokens().size(), static_cast<std::size_t>(kThreads * ((kEach + 1) / 2)));
  EXPECT_EQ(stored_tokens(), paired_tokens());
}

TEST_F(RegistryWrites, AnOlderCopyWrittenAfterANewerOneIsSkipped) {
  add_device("first", "ios");
  auto older = state.lock_model()->registry_save();
  add_device("second", "android");
  auto newer = state.lock_model()->registry_save();
  ASSERT_GT(newer.generation, older.generation);

  std::vector<std::uint64_t> written;
  writer()->set_write_hook([&written](std::uint64_t generation) { written.push_back(generation); });
  ASSERT_TRUE(newer.write());
  EXPECT_TRUE(older.write()) << "the newer list holds its change already";
  EXPECT_EQ(written, std::vector<std::uint64_t>{newer.generation});
  EXPECT_EQ(stored_tokens(), (std::set<std::string>{"first", "second"}));

  // A failed newer write is what an older copy answers too, and the older one still stays off
  // the disk.
  std::filesystem::remove(dir.path() / kPairedDevicesFile);
  std::filesystem::create_directories(dir.path() / kPairedDevicesFile);  // cannot be renamed over
  add_device("third", "ios");
  auto before_failure = state.lock_model()->registry_save();
  auto failing = state.lock_model()->registry_save();
  EXPECT_FALSE(failing.write());
  EXPECT_FALSE(before_failure.write());
  EXPECT_EQ(written.size(), 2u);
}

// Each path that changes the paired devices, run on its own thread while the registry write is
// held at a gate: meanwhile another thread takes the state lock and sees the change, and the
// file does not have it yet. Once the write goes on, the file holds the list in memory.
TEST_F(RegistryWrites, TheStateLockIsFreeWhileTheRegistryIsWritten) {
  struct Case {
    const char* name;
    std::function<void(RegistryWrites&)> setup;  // before the gate is set
    std::function<void(RegistryWrites&)> act;
  };
  const std::vector<Case> cases = {
      {"pairing confirmation", [](RegistryWrites& t) { start_pairing(t.state, test_network()); },
       [](RegistryWrites& t) {
         auto window = pairing_status(t.state);
         ASSERT_TRUE(window);
         EXPECT_EQ(confirm_pairing(t.state, "192.168.1.50", ConfirmPairingRequest{.pin = window->pin}).status, 200);
       }},
      {"pairing over the cable", [](RegistryWrites& t) { start_pairing(t.state, test_network()); },
       [](RegistryWrites& t) {
         EXPECT_TRUE(cable_transport::authenticate_cable(t.state, std::nullopt, "Phone", "ios"));
       }},
      {"a computer revoking itself",
       [](RegistryWrites& t) {
         t.add_device("computer-token", "computer");
         ASSERT_TRUE(t.state.lock_model()->try_save_devices());
       },
       [](RegistryWrites& t) {
         HttpHeaders headers;
         headers.add("authorization", "Bearer computer-token");
         EXPECT_EQ(computer_revoke_self(t.state, headers), 204);
       }},
      {"unpairing one device",
       [](RegistryWrites& t) {
         t.add_device("phone-token", "android");
         ASSERT_TRUE(t.state.lock_model()->try_save_devices());
       },
       [](RegistryWrites& t) { EXPECT_TRUE(revoke_device(t.state, "id-phone-token")); }},
      {"unpairing every computer",
       [](RegistryWrites& t) {
         t.add_device("computer-token", "computer");
         t.add_device("phone-token", "ios");
         ASSERT_TRUE(t.state.lock_model()->try_save_devices());
       },
       [](RegistryWrites& t) { EXPECT_TRUE(reset_computer_pairings(t.state)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::TempConfigDir case_dir;  // the configuration folder while it lives
    state = make_bare_state(kDesktopToken);
    ASSERT_NO_FATAL_FAILURE(c.setup(*this));
    const auto before = stored_tokens();

    auto gate = std::make_shared<fixtures::Gate>();
    writer()->set_write_hook([gate](std::uint64_t) { gate->arrive_and_wait(); });
    std::thread acting([&] { c.act(*this); });
    ASSERT_TRUE(gate->wait_for_arrival()) << "no registry write";

    auto changed = std::async(std::launch::async, [this] { return paired_tokens(); });
    const bool lock_taken = changed.wait_for(10s) == std::future_status::ready;
    gate->open();
    acting.join();
    ASSERT_TRUE(lock_taken) << "the state lock is held during the write";
    EXPECT_NE(changed.get(), before) << "the change is made before the write";
    EXPECT_EQ(stored_tokens(), paired_tokens());
  }
}

// On a run, the confirmation writes on the blocking pool: the runtime thread serves others
// (and takes the state lock) meanwhile, and the answer waits for the write, as does the answer
// to a retry of the same request.
TEST_F(RegistryWrites, ConfirmationAnswersAfterTheWriteOnTheBlockingPool) {
  auto window = start_pairing(state, test_network());
  auto pool = std::make_shared<support::BlockingPool>(2);
  auto gate = std::make_shared<fixtures::Gate>();
  std::thread::id writing_thread;
  std::atomic<int> writes{0};
  writer()->set_write_hook([gate, &writing_thread, &writes](std::uint64_t) {
    ++writes;
    writing_thread = std::this_thread::get_id();
    gate->arrive_and_wait();
  });

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  const std::string ip = "192.168.1.50";
  const ConfirmPairingRequest request{
      .pin = window.pin, .session_id = window.id, .request_id = "retry-of-the-same-request"};
  std::promise<ConfirmReply> answered, answered_again;
  auto confirm_into = [&](std::promise<ConfirmReply>& into) {
    boost::asio::co_spawn(io, confirm_pairing(state, pool, ip, request), [&into](std::exception_ptr e, ConfirmReply r) {
      if (e) {
        into.set_exception(e);
      } else {
        into.set_value(std::move(r));
      }
    });
  };
  confirm_into(answered);
  std::thread runtime([&io] { io.run(); });
  const auto runtime_id = runtime.get_id();
  auto answer = answered.get_future();
  auto replayed = answered_again.get_future();

  ASSERT_TRUE(gate->wait_for_arrival());
  // A retry of the same request while the first write runs: its answer waits for that write.
  std::promise<std::size_t> served;
  boost::asio::post(io, [&] {
    confirm_into(answered_again);
    // Queued behind the retry's start: the retry has reached its wait when this runs.
    boost::asio::post(io, [&] { served.set_value(state.lock_model()->devices_by_token.size()); });
  });
  auto other = served.get_future();
  const bool runtime_free = other.wait_for(10s) == std::future_status::ready;
  const bool answered_early = answer.wait_for(0s) == std::future_status::ready;
  const bool replayed_early = replayed.wait_for(0s) == std::future_status::ready;
  gate->open();
  const bool answered_late = answer.wait_for(10s) == std::future_status::ready;
  const bool replayed_late = replayed.wait_for(10s) == std::future_status::ready;
  work.reset();
  runtime.join();
  pool->stop_and_join();

  ASSERT_TRUE(runtime_free) << "the runtime thread or the state lock is taken during the write";
  EXPECT_EQ(other.get(), 2u);
  EXPECT_FALSE(answered_early);
  EXPECT_FALSE(replayed_early);
  ASSERT_TRUE(answered_late);
  ASSERT_TRUE(replayed_late);
  auto reply = answer.get();
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(replayed.get().body, reply.body);
  EXPECT_EQ(writes.load(), 1) << "the retry writes nothing again";
  EXPECT_NE(writing_thread, runtime_id);
  EXPECT_EQ(stored_tokens(), std::set<std::string>{reply.body.at("token").get<std::string>()});
}

}  // namespace

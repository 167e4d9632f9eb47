// One desktop instance per configuration folder, in one process: claims through separate open
// files conflict as two processes' claims do, so the first claim, a hand-over, a stale socket, a
// silent holder and an over-long folder path are all reached here with real unix sockets.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "desktop/single_instance.h"
#include "fixtures/common.h"

namespace fs = std::filesystem;
using desktop::claim_single_instance;
using desktop::HandedOver;
using desktop::InstanceLock;
using desktop::SecondLaunch;

namespace {

// The first instance's loop: a thread running an io_context that serves the hand-overs.
class FirstInstance {
 public:
  explicit FirstInstance(std::unique_ptr<InstanceLock> lock) : lock_(std::move(lock)), work_(io_.get_executor()) {
    lock_->serve(io_.get_executor(), [this](SecondLaunch launch) {
      std::lock_guard guard(mutex_);
      launches_.push_back(std::move(launch));
    });
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FirstInstance() {
    work_.reset();
    boost::asio::post(io_, [this] { lock_->stop(); });
    io_.stop();
    thread_.join();
    lock_.reset();
  }
  std::vector<SecondLaunch> launches() {
    std::lock_guard guard(mutex_);
    return launches_;
  }
  const InstanceLock& lock() const { return *lock_; }

 private:
  std::unique_ptr<InstanceLock> lock_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<SecondLaunch> launches_;
};

std::unique_ptr<InstanceLock> first_claim(const fs::path& folder) {
  auto claim = claim_single_instance(folder, SecondLaunch{{"first"}, "/"});
  if (!claim) {
    ADD_FAILURE() << claim.error();
    return nullptr;
  }
  if (!std::holds_alternative<std::unique_ptr<InstanceLock>>(*claim)) {
    ADD_FAILURE() << "the first claim was handed over";
    return nullptr;
  }
  return std::move(std::get<std::unique_ptr<InstanceLock>>(*claim));
}

TEST(SingleInstance, ASecondLaunchHandsOverItsArgumentsAndTheFirstGoesOn) {
  fixtures::TempDir home;
  const fs::path folder = home.path() / "config";  // created by the claim
  auto lock = first_claim(folder);
  ASSERT_TRUE(lock);
  EXPECT_EQ(fixtures::file_mode(folder / "instance"), 0700u);
  EXPECT_EQ(fixtures::file_mode(folder / "instance" / "socket") & 0777, 0600u);
  FirstInstance first(std::move(lock));

  // Arguments with a newline and bytes that are not UTF-8 travel as one message.
  const SecondLaunch second{{"brisquell-desktop", "--open", "two\nlines", "caf\xc3\xa9"}, "/tmp/some where"};
  for (int i = 0; i < 2; ++i) {
    auto claim = claim_single_instance(folder, second);
    ASSERT_TRUE(claim) << claim.error();
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*claim));
  }
  auto seen = first.launches();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].args, second.args);
  EXPECT_EQ(seen[0].cwd, second.cwd);
}

TEST(SingleInstance, TheEndOfTheFirstFreesTheFolderAndAStaleSocketIsReplaced) {
  fixtures::TempDir home;
  {
    auto lock = first_claim(home.path());
    ASSERT_TRUE(lock);
  }
  EXPECT_FALSE(fs::exists(home.path() / "instance" / "socket")) << "a clean end removes its socket";

  // A crashed instance leaves its socket behind, with nobody listening and the lock free.
  const fs::path socket_path = home.path() / "instance" / "socket";
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket_path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
  }
  ASSERT_TRUE(fs::is_socket(socket_path));
  auto lock = first_claim(home.path());
  ASSERT_TRUE(lock);
  FirstInstance first(std::move(lock));
  auto claim = claim_single_instance(home.path(), SecondLaunch{{"again"}, "/"});
  ASSERT_TRUE(claim) << claim.error();
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*claim));
  ASSERT_EQ(first.launches().size(), 1u);
  EXPECT_EQ(first.launches()[0].args, std::vector<std::string>{"again"});
}

TEST(SingleInstance, AHolderThatNeverAnswersIsAnErrorAfterThePatience) {
  fixtures::TempDir home;
  fs::create_directories(home.path() / "instance");
  // The lock is held, but nobody listens (a holder stuck before its socket exists).
  const int held = ::open((home.path() / "instance" / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const auto start = std::chrono::steady_clock::now();
  auto claim = claim_single_instance(home.path(), SecondLaunch{}, std::chrono::milliseconds(300));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  ASSERT_FALSE(claim);
  EXPECT_NE(claim.error().find("does not answer"), std::string::npos) << claim.error();
  // Freed, the folder is claimed at once.
  ::close(held);
  EXPECT_TRUE(first_claim(home.path()));
}

TEST(SingleInstance, AFolderPathLongerThanASocketAddressWorks) {
  fixtures::TempDir home;
  fs::path folder = home.path();
  while (folder.string().size() < 150) folder /= std::string(40, 'd');
  auto lock = first_claim(folder);
  ASSERT_TRUE(lock);
  EXPECT_TRUE(fs::is_socket(folder / "instance" / "socket"));
  FirstInstance first(std::move(lock));
  auto claim = claim_single_instance(folder, SecondLaunch{{"long"}, "/"});
  ASSERT_TRUE(claim) << claim.error();
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*claim));
  EXPECT_EQ(first.launches().size(), 1u);
}

TEST(SingleInstance, AnInstanceFolderOpenToOthersIsMadePrivate) {
  fixtures::TempDir home;
  fs::create_directories(home.path() / "instance");
  ::chmod((home.path() / "instance").c_str(), 0777);
  auto lock = first_claim(home.path());
  ASSERT_TRUE(lock);
  EXPECT_EQ(fixtures::file_mode(home.path() / "instance"), 0700u);
  // A file where the folder should be is an error, not a crash.
  fixtures::TempDir other;
  { std::ofstream(other.path() / "instance") << "x"; }
  auto claim = claim_single_instance(other.path(), SecondLaunch{});
  ASSERT_FALSE(claim);
}

TEST(SingleInstance, TheHandOverMessageIsReadStrictly) {
  const SecondLaunch launch{{"a", "b c"}, "/w"};
  auto back = desktop::decode_second_launch(desktop::encode_second_launch(launch));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->args, launch.args);
  EXPECT_EQ(back->cwd, launch.cwd);
  for (const char* bad : {"", "{", "[]", R"({"args":[]})", R"({"cwd":"/"})", R"({"args":"a","cwd":"/"})",
                          R"({"args":[1],"cwd":"/"})", R"({"args":[],"cwd":1})", R"({"args":[],"cwd":"/","x":1})",
                          R"({"args":[],"cwd":"/","cwd":"/"})"})
    EXPECT_FALSE(desktop::decode_second_launch(bad)) << bad;
}

}  // namespace

// Two real processes on one suite: each keeps its suite object (and so its
// connection) open throughout, and must still see the other's latest write on
// its very next call.
#include <tavelo/Platform/Settings.hpp>

#include <csignal>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "SettingsTestSupport.hpp"

extern char** environ;

namespace tavelo {
namespace {

// The peer program, talked to over its standard input and output.
class Peer {
 public:
  explicit Peer(std::string suite) {
    std::signal(SIGPIPE, SIG_IGN);  // a dead peer shows as a failed reply instead
    int toPeer[2];
    int fromPeer[2];
    if (::pipe2(toPeer, O_CLOEXEC) != 0 || ::pipe2(fromPeer, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toPeer[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromPeer[1], 1);
    std::string program = TAVELO_SETTINGS_PEER;
    char* argv[] = {program.data(), suite.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(toPeer[0]);
    ::close(fromPeer[1]);
    to_ = ::fdopen(toPeer[1], "w");
    from_ = ::fdopen(fromPeer[0], "r");
  }

  ~Peer() { finish(); }

  std::string reply() {
    std::string line;
    for (int ch; from_ != nullptr && (ch = std::fgetc(from_)) != EOF && ch != '\n';) line += static_cast<char>(ch);
    return line;
  }

  std::string ask(const std::string& command) {
    send(command);
    return reply();
  }

  void send(const std::string& command) {
    if (to_ == nullptr) return;
    std::fputs((command + "\n").c_str(), to_);
    std::fflush(to_);
  }

  // Closes the peer's input and gives its exit status.
  int finish() {
    if (to_ != nullptr) std::fclose(to_);
    if (from_ != nullptr) std::fclose(from_);
    to_ = from_ = nullptr;
    int status = -1;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  std::FILE* to_ = nullptr;
  std::FILE* from_ = nullptr;
};

using SettingsProcessTest = testing::SettingsFixture;

TEST_F(SettingsProcessTest, EachSeesTheOthersWritesOnTheNextCall) {
  auto suite = SettingsSuite::open("shared");
  ASSERT_NE(suite, nullptr);
  Peer peer("shared");
  ASSERT_EQ(peer.reply(), "ready");

  for (int round = 0; round < 25; ++round) {
    const std::string ping = "ping " + std::to_string(round);
    suite->set("ping", ping);
    ASSERT_EQ(peer.ask("get ping"), ping);
    ASSERT_EQ(peer.ask("set pong pong " + std::to_string(round)), "ok");
    ASSERT_EQ(suite->string("pong"), "pong " + std::to_string(round));
  }

  suite->remove("ping");
  EXPECT_EQ(peer.ask("get ping"), "(absent)");
  suite->set("pong", 7);  // a value of another type is absent to a string read
  EXPECT_EQ(peer.ask("get pong"), "(absent)");
  EXPECT_EQ(peer.ask("remove pong"), "ok");
  EXPECT_EQ(suite->object("pong"), std::nullopt);
  EXPECT_EQ(peer.finish(), 0);
}

TEST_F(SettingsProcessTest, SimultaneousWritersLoseNothing) {
  constexpr int count = 400;
  auto suite = SettingsSuite::open("busy");
  ASSERT_NE(suite, nullptr);
  Peer peer("busy");
  ASSERT_EQ(peer.reply(), "ready");

  peer.send("fill peer. " + std::to_string(count));
  for (int i = 0; i < count; ++i) suite->set("parent." + std::to_string(i), i);
  ASSERT_EQ(peer.reply(), "ok");

  int seen = 0;
  for (int i = 0; i < count; ++i) seen += suite->integer("peer." + std::to_string(i)) == i ? 1 : 0;
  EXPECT_EQ(seen, count);
  EXPECT_EQ(peer.ask("count parent. " + std::to_string(count)), std::to_string(count));
  EXPECT_EQ(peer.finish(), 0);
}

}  // namespace
}  // namespace tavelo

// The session record shared by real processes: many writing and reading at
// once, one killed in the middle of its writes, many taking commands that one
// sends, and an observer in another process.
#include <tavelo/AppGroup.hpp>
#include <tavelo/Platform/Notifications.hpp>

#include <array>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <poll.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "settings/SettingsTestSupport.hpp"
#include "support/ChildProcess.hpp"

namespace tavelo {
namespace {

using namespace std::chrono_literals;
using namespace AppGroup;
using Date = PropertyListDate;

constexpr int writers = 8;
constexpr int rounds = 600;
const Date epoch = Date(std::chrono::seconds(1'800'000'000));

int envInt(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? -1 : std::atoi(value);
}

// The values writer k writes in round i, and the checks that a read value is
// one of them for some writer and round.
std::string sessionIDOf(int k, int i) { return "p" + std::to_string(k) + "." + std::to_string(i); }
float levelOf(int k, int i) { return static_cast<float>(k * 100000 + i); }
Date createdOf(int k, int i) { return epoch + std::chrono::nanoseconds(k * 1'000'000 + i); }

bool writtenRound(int k, int i) { return k >= 0 && k < writers && i >= 0 && i < rounds; }

bool validSessionID(const std::optional<std::string>& id) {
  if (!id) return true;  // nothing written yet
  int k = -1, i = -1;
  char rest = 0;
  return std::sscanf(id->c_str(), "p%d.%d%c", &k, &i, &rest) == 2 && sessionIDOf(k, i) == *id && writtenRound(k, i);
}

bool validLevel(float level) {
  if (level == 0.0f) return true;  // nothing written yet, or writer 0's first
  const int whole = static_cast<int>(level);
  return static_cast<float>(whole) == level && writtenRound(whole / 100000, whole % 100000);
}

bool validCreated(const std::optional<Date>& at) {
  if (!at) return true;
  const auto offset = std::chrono::duration_cast<std::chrono::nanoseconds>(*at - epoch).count();
  return offset >= 0 && writtenRound(static_cast<int>(offset / 1'000'000), static_cast<int>(offset % 1'000'000));
}

bool validState(const std::optional<std::string>& state) {
  return !state || SessionState::fromRawValue(*state).has_value();
}

// Every value of the record is one some writer wrote. Prints what is not.
bool recordIsValid() {
  const auto id = read<std::string>(Key::sessionID);
  const auto state = read<std::string>(Key::state);
  const float level = readAudioLevel();
  const auto created = read<Date>(Key::createdAt);
  const bool valid = validSessionID(id) && validState(state) && validLevel(level) && validCreated(created);
  if (!valid) {
    std::fprintf(stderr, "unexpected record: id=%s state=%s level=%f\n", id.value_or("-").c_str(),
                 state.value_or("-").c_str(), static_cast<double>(level));
  }
  return valid;
}

// Writes TAVELO_ROUNDS rounds of the record (-1: until killed), reading it
// back between writes.
TAVELO_CHILD_ENTRY(RecordWriter) {
  const int k = envInt("TAVELO_WRITER");
  const int count = envInt("TAVELO_ROUNDS");
  for (int i = 0; count < 0 || i < count; ++i) {
    const int round = i % rounds;
    write(Key::sessionID, sessionIDOf(k, round));
    if (!recordIsValid()) return 1;
    write(Key::state, SessionState::allCases()[round % 6].rawValue());
    writeAudioLevel(levelOf(k, round));
    if (!recordIsValid()) return 1;
    write(Key::createdAt, createdOf(k, round));
    setAuthenticated(round % 2 == 0);
    if (currentState() == SessionState::idle && !recordIsValid()) return 1;
    if (i == 100) testing::reportLine("writing");
  }
  return recordIsValid() ? 0 : 1;
}

class AppGroupProcessTest : public testing::SettingsFixture {
 protected:
  std::filesystem::path recordFile() const { return suiteFile(std::string(identifier)); }
};

TEST_F(AppGroupProcessTest, EightProcessesWriteAndReadTheRecordAtOnce) {
  std::vector<testing::RunningChild> children;
  for (int k = 0; k < writers; ++k) {
    auto child = testing::RunningChild::start(
        "RecordWriter", {{"TAVELO_WRITER", std::to_string(k)}, {"TAVELO_ROUNDS", std::to_string(rounds)}});
    ASSERT_TRUE(child.has_value());
    children.push_back(std::move(*child));
  }
  for (auto& child : children) EXPECT_EQ(child.wait(), 0);
  EXPECT_TRUE(recordIsValid());
  EXPECT_TRUE(read<std::string>(Key::sessionID).has_value());
  EXPECT_EQ(testing::integrityCheck(recordFile()), "ok");
}

TEST_F(AppGroupProcessTest, AWriterKilledMidWriteLeavesTheStoreIntact) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto child = testing::RunningChild::start("RecordWriter", {{"TAVELO_WRITER", "3"}, {"TAVELO_ROUNDS", "-1"}});
    ASSERT_TRUE(child.has_value());
    ASSERT_EQ(child->readLine(), "writing");
    child->kill(SIGKILL);
    EXPECT_EQ(child->wait(), -1);

    EXPECT_EQ(testing::integrityCheck(recordFile()), "ok");
    EXPECT_TRUE(recordIsValid());
    // The next process reads and writes as usual.
    EXPECT_EQ(testing::runChild("RecordWriter", {{"TAVELO_WRITER", "5"}, {"TAVELO_ROUNDS", "50"}}), 0);
  }
}

// Takes commands until the control suite says "done", then prints how many of
// each it took.
TAVELO_CHILD_ENTRY(CommandTaker) {
  std::array<int, 3> taken{};
  auto control = SettingsSuite::open("mailbox-control");
  if (control == nullptr) return 1;
  testing::reportLine("ready");
  for (;;) {
    if (auto command = takeCommand()) {
      ++taken[static_cast<std::size_t>(*command)];
    } else if (control->boolean("done") == true) {
      break;
    } else {
      std::this_thread::sleep_for(50us);
    }
  }
  std::ostringstream counts;
  counts << taken[0] << " " << taken[1] << " " << taken[2];
  testing::reportLine(counts.str());
  return 0;
}

TEST_F(AppGroupProcessTest, EightTakersTakeEachCommandOnceAndLoseNone) {
  constexpr int sends = 1000;
  std::vector<testing::RunningChild> takers;
  for (int k = 0; k < writers; ++k) {
    auto child = testing::RunningChild::start("CommandTaker");
    ASSERT_TRUE(child.has_value());
    takers.push_back(std::move(*child));
  }
  for (auto& taker : takers) ASSERT_EQ(taker.readLine(), "ready");

  // Each command waits in the mailbox until someone takes it, so none is
  // overwritten: every one sent must be taken exactly once.
  std::array<int, 3> sent{};
  for (int i = 0; i < sends; ++i) {
    const Command command = Command::allCases()[static_cast<std::size_t>(i % 3)];
    sendCommand(command);
    ++sent[static_cast<std::size_t>(command)];
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (read<std::string>(Key::command).has_value()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "command " << i << " was never taken";
      std::this_thread::sleep_for(20us);
    }
  }
  SettingsSuite::open("mailbox-control")->set("done", true);

  std::array<int, 3> taken{};
  for (auto& taker : takers) {
    const auto line = taker.readLine();
    ASSERT_TRUE(line.has_value());
    std::istringstream counts(*line);
    for (int& count : taken) {
      int one = 0;
      counts >> one;
      count += one;
    }
    EXPECT_EQ(taker.wait(), 0);
  }
  EXPECT_EQ(taken, sent);
}

// Observes the command notification with the host-loop descriptor and looks
// into the mailbox at each one, until it takes a command. (Other tests on the
// same bus post the same name, so a notification may find it empty.)
TAVELO_CHILD_ENTRY(CommandObserver) {
  std::string received;
  bool announced = false;
  auto observer = Notifications::observe(commandNotificationName, [&](std::string_view name) {
    received = name;
    announced = true;
  });
  bool otherReceived = false;
  auto other = Notifications::observe(std::string(commandNotificationName) + ".other",
                                      [&](std::string_view) { otherReceived = true; });
  if (observer == nullptr || other == nullptr) return 1;
  testing::reportLine("ready");
  std::optional<Command> taken;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!taken && std::chrono::steady_clock::now() < deadline) {
    pollfd fds[] = {{observer->fileDescriptor(), POLLIN, 0}, {other->fileDescriptor(), POLLIN, 0}};
    (void)::poll(fds, 2, 100);
    observer->dispatch();
    other->dispatch();
    if (std::exchange(announced, false)) taken = takeCommand();
  }
  testing::reportLine("received " + received);
  testing::reportLine("took " + std::string(taken ? taken->rawValue() : "nothing"));
  return otherReceived ? 2 : 0;
}

TEST_F(AppGroupProcessTest, AnObserverInAnotherProcessReceivesTheCommand) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under a session bus (scripts/test.sh)";
  auto child = testing::RunningChild::start("CommandObserver");
  ASSERT_TRUE(child.has_value());
  ASSERT_EQ(child->readLine(), "ready");
  sendCommand(Command::cancel);
  EXPECT_EQ(child->readLine(), "received " + std::string(commandNotificationName));
  EXPECT_EQ(child->readLine(), "took cancel");
  EXPECT_EQ(child->wait(), 0);
  EXPECT_EQ(read<std::string>(Key::command), std::nullopt);
}

}  // namespace
}  // namespace tavelo

// The session record in one process: constants, the key table, typed reads
// and writes, the time rules at their exact boundaries, staleness, clearing,
// the mailbox, and an unavailable suite.
#include <tavelo/AppGroup.hpp>
#include <tavelo/Platform/Notifications.hpp>
#include <tavelo/ProductSettings.hpp>

#include <cctype>
#include <chrono>
#include <functional>
#include <fstream>
#include <future>
#include <memory>
#include <thread>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <poll.h>

#include <gtest/gtest.h>

#include "AppGroupClock.hpp"
#include "settings/SettingsTestSupport.hpp"
#include "support/PrivateBus.hpp"
#include "support/ScopedEnv.hpp"
#include "support/SilentBus.hpp"

namespace tavelo {
namespace {

using namespace std::chrono_literals;
using namespace AppGroup;
using Date = PropertyListDate;

// A fixed instant with a fraction, so that whole-second rounding would show.
const Date T = Date(std::chrono::nanoseconds(1'790'000'000'123'456'789));

std::chrono::nanoseconds seconds(double s) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

class AppGroupTest : public testing::SettingsFixture {
 protected:
  void SetUp() override {
    appgroup::setClock([] { return T; });
  }
  void TearDown() override { appgroup::setClock({}); }

  static void store(Key key, const PropertyList& value) { defaults()->set(key.rawValue(), value); }
  static std::optional<PropertyList> stored(Key key) { return defaults()->object(key.rawValue()); }
};

TEST_F(AppGroupTest, ConstantsComeFromTheProductSettings) {
  const std::string bundle = product::bundleIdentifier;
  EXPECT_EQ(identifier, "group." + bundle);
  EXPECT_EQ(identifier, product::appGroupIdentifier);
  EXPECT_EQ(didFinalizeNotificationName, bundle + ".didFinalize");
  EXPECT_EQ(commandNotificationName, bundle + ".command");
  EXPECT_EQ(pendingTimeout, 60.0);
  EXPECT_EQ(readyTimeout, 60.0);
  EXPECT_EQ(foregroundHeartbeatTTL, 2.0);
}

TEST_F(AppGroupTest, KeyTableMatchesExactly) {
  const std::vector<std::string> table = {"session.id",           "session.state",          "session.resultText",
                                          "session.errorMessage", "session.createdAt",      "session.finalizedAt",
                                          "session.audioLevel",   "session.dictationStyle", "session.command",
                                          "session.warmUntil",    "app.foregroundAt",       "app.isAuthenticated"};
  const auto& keys = Key::allCases();
  ASSERT_EQ(keys.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(keys[i]), i);
    EXPECT_EQ(keys[i].rawValue(), table[i]);
    EXPECT_EQ(Key::fromRawValue(table[i]), keys[i]);
    // Any letter in the other case, or a space added, matches nothing.
    for (std::size_t at = 0; at < table[i].size(); ++at) {
      std::string changed = table[i];
      const auto c = static_cast<unsigned char>(changed[at]);
      if (!std::isalpha(c)) continue;
      changed[at] = static_cast<char>(std::islower(c) ? std::toupper(c) : std::tolower(c));
      EXPECT_EQ(Key::fromRawValue(changed), std::nullopt) << changed;
    }
    for (const std::string& padded : {" " + table[i], table[i] + " ", table[i] + "\n"}) {
      EXPECT_EQ(Key::fromRawValue(padded), std::nullopt) << padded;
    }
  }
  EXPECT_EQ(Key::fromRawValue("session.id"), Key::sessionID);
  EXPECT_EQ(Key::fromRawValue(""), std::nullopt);
  EXPECT_EQ(Key::fromRawValue("session"), std::nullopt);
}

TEST_F(AppGroupTest, EnumerationsListTheirCasesInTableOrder) {
  const std::vector<std::string> states = {"idle", "pending", "recording", "processing", "ready", "error"};
  ASSERT_EQ(SessionState::allCases().size(), states.size());
  for (std::size_t i = 0; i < states.size(); ++i) {
    const SessionState state = SessionState::allCases()[i];
    EXPECT_EQ(static_cast<std::size_t>(state), i);
    EXPECT_EQ(state.rawValue(), states[i]);
    EXPECT_EQ(SessionState::fromRawValue(states[i]), state);
    std::string capital = states[i];
    capital[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(capital[0])));
    EXPECT_EQ(SessionState::fromRawValue(capital), std::nullopt);
  }
  const std::vector<std::string> commands = {"complete", "cancel", "start"};
  ASSERT_EQ(Command::allCases().size(), commands.size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(Command::allCases()[i]), i);
    EXPECT_EQ(Command::allCases()[i].rawValue(), commands[i]);
    EXPECT_EQ(Command::fromRawValue(commands[i]), Command::allCases()[i]);
    EXPECT_EQ(Command::fromRawValue(commands[i] + " "), std::nullopt);
  }
  EXPECT_EQ(Command::fromRawValue("Start"), std::nullopt);
  const std::array<StaleReason, 3> reasons = {StaleReason::pendingTimedOut, StaleReason::readyExpired,
                                              StaleReason::sessionMismatch};
  EXPECT_EQ(StaleReason::allCases(), reasons);

  // Equal values hash alike, and distinct cases stay distinct in a set.
  EXPECT_EQ(std::hash<SessionState>{}(SessionState::ready),
            std::hash<SessionState>{}(*SessionState::fromRawValue("ready")));
  EXPECT_EQ(std::unordered_set<Key>(Key::allCases().begin(), Key::allCases().end()).size(), 12u);
  EXPECT_EQ(std::unordered_set<SessionState>(SessionState::allCases().begin(), SessionState::allCases().end()).size(),
            6u);
  EXPECT_EQ(std::unordered_set<StaleReason>(reasons.begin(), reasons.end()).size(), 3u);
  EXPECT_EQ(std::unordered_set<Command>(Command::allCases().begin(), Command::allCases().end()).size(), 3u);
  EXPECT_NE(SessionState(SessionState::idle), SessionState::error);
}

TEST_F(AppGroupTest, DefaultsIsANewSuiteObjectEachTime) {
  auto first = defaults();
  auto second = defaults();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(first->name(), identifier);
  first->set("probe", 1);
  EXPECT_EQ(second->integer("probe"), 1);
}

TEST_F(AppGroupTest, TypedReadsOfAnotherTypeAreAbsentAndLeaveTheValue) {
  const struct {
    const char* what;
    PropertyList value;
    std::optional<std::string> asString;
    std::optional<float> asFloat;
    std::optional<bool> asBool;
    std::optional<Date> asDate;
  } cases[] = {
      {"string", "pending", "pending", std::nullopt, std::nullopt, std::nullopt},
      {"date", T, std::nullopt, std::nullopt, std::nullopt, T},
      {"float", 0.25f, std::nullopt, 0.25f, std::nullopt, std::nullopt},
      {"boolean", true, std::nullopt, 1.0f, true, std::nullopt},
      {"integer 0", 0, std::nullopt, 0.0f, false, std::nullopt},
      {"data", PropertyListData{1, 2}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write(Key::resultText, c.value);
    EXPECT_EQ(read<std::string>(Key::resultText), c.asString);
    EXPECT_EQ(read<float>(Key::resultText), c.asFloat);
    EXPECT_EQ(read<bool>(Key::resultText), c.asBool);
    EXPECT_EQ(read<Date>(Key::resultText), c.asDate);
    EXPECT_EQ(read<PropertyList>(Key::resultText), c.value);
  }
  EXPECT_EQ(read<std::string>(Key::errorMessage), std::nullopt);
}

TEST_F(AppGroupTest, AbsentValuesRemoveTheKey) {
  const struct {
    const char* what;
    Key key;
    std::function<void()> writeValue;
    std::function<void()> writeAbsent;
  } cases[] = {
      {"write", Key::dictationStyle, [] { write(Key::dictationStyle, "formal"); },
       [] { write(Key::dictationStyle, std::nullopt); }},
      {"audio level", Key::audioLevel, [] { writeAudioLevel(0.5f); }, [] { write(Key::audioLevel, std::nullopt); }},
      {"warm until", Key::warmUntil, [] { setWarmUntil(T + 10s); }, [] { setWarmUntil(std::nullopt); }},
      {"foreground", Key::appForegroundAt, [] { setAppForeground(T); }, [] { setAppForeground(std::nullopt); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.writeValue();
    ASSERT_NE(stored(c.key), std::nullopt);
    c.writeAbsent();
    EXPECT_EQ(stored(c.key), std::nullopt);
  }
  EXPECT_EQ(readAudioLevel(), 0.0f);
  EXPECT_FALSE(isWarm());
  EXPECT_FALSE(isAppForeground());
}

TEST_F(AppGroupTest, TypedAccessorsStoreTheirEncodings) {
  writeAudioLevel(0.1f);
  EXPECT_EQ(readAudioLevel(), 0.1f);
  EXPECT_EQ(stored(Key::audioLevel), PropertyList(static_cast<double>(0.1f)));
  setWarmUntil(T);
  EXPECT_EQ(stored(Key::warmUntil), PropertyList(T));
  setAppForeground(T);
  EXPECT_EQ(stored(Key::appForegroundAt), PropertyList(T));
  EXPECT_FALSE(isAuthenticated());
  setAuthenticated(true);
  EXPECT_EQ(stored(Key::isAuthenticated), PropertyList(true));
  EXPECT_TRUE(isAuthenticated());
  setAuthenticated(false);
  EXPECT_FALSE(isAuthenticated());

  // Another type reads as the default.
  store(Key::audioLevel, "loud");
  EXPECT_EQ(readAudioLevel(), 0.0f);
  store(Key::isAuthenticated, "yes");
  EXPECT_FALSE(isAuthenticated());
  store(Key::warmUntil, 1);
  EXPECT_FALSE(isWarm());
}

TEST_F(AppGroupTest, WarmAndForegroundAtTheirBoundaries) {
  const struct {
    const char* what;
    std::optional<std::chrono::nanoseconds> offset;  // stored time minus now
    bool warm;
    bool foreground;
  } cases[] = {
      {"nothing stored", std::nullopt, false, false},
      {"now", 0ns, false, true},
      {"one nanosecond later", 1ns, true, true},
      {"one second later", 1s, true, true},
      {"five seconds later", 5s, true, true},
      {"one second ago", -1s, false, true},
      {"1.9 s ago", -seconds(1.9), false, true},
      {"just under 2 s ago", -(2s - 1ns), false, true},
      {"2.0 s ago", -2s, false, false},
      {"an hour ago", -1h, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    setWarmUntil(c.offset ? std::optional<Date>(T + *c.offset) : std::nullopt);
    setAppForeground(c.offset ? std::optional<Date>(T + *c.offset) : std::nullopt);
    EXPECT_EQ(isWarm(), c.warm);
    EXPECT_EQ(isAppForeground(), c.foreground);
  }
}

// The clock moves the stored value when it is read: a check that took the
// time before reading would see the moved value.
TEST_F(AppGroupTest, TheTimeIsTakenOnceAfterTheRead) {
  int calls = 0;
  std::function<void()> onClock;
  appgroup::setClock([&] {
    ++calls;
    if (onClock) onClock();
    return T;
  });
  setWarmUntil(T + 1s);
  onClock = [] { setWarmUntil(T - 1s); };
  EXPECT_TRUE(isWarm());
  EXPECT_EQ(calls, 1);

  calls = 0;
  setAppForeground(T - 1s);
  onClock = [] { setAppForeground(T - 1h); };
  EXPECT_TRUE(isAppForeground());
  EXPECT_EQ(calls, 1);

  calls = 0;
  write(Key::sessionID, "s");
  write(Key::state, "pending");
  write(Key::createdAt, T - 61s);
  onClock = [] { write(Key::createdAt, T); };
  EXPECT_EQ(staleReason("s"), StaleReason::pendingTimedOut);
  EXPECT_EQ(calls, 1);
}

TEST_F(AppGroupTest, CurrentStateReadsUnknownAsIdle) {
  EXPECT_EQ(currentState(), SessionState::idle);
  for (SessionState state : SessionState::allCases()) {
    write(Key::state, state.rawValue());
    EXPECT_EQ(currentState(), state);
  }
  for (const PropertyList& unknown :
       {PropertyList("Pending"), PropertyList("ready "), PropertyList(""), PropertyList(1)}) {
    store(Key::state, unknown);
    EXPECT_EQ(currentState(), SessionState::idle);
  }
}

TEST_F(AppGroupTest, StalenessInItsOrder) {
  struct Case {
    std::string what;
    std::optional<std::string> state;
    std::optional<std::string> sessionID;
    std::optional<std::string> expected;
    std::optional<std::chrono::nanoseconds> createdAgo;
    std::optional<std::chrono::nanoseconds> finalizedAgo;
    std::optional<StaleReason> reason;
  };
  std::vector<Case> cases = {
      {"nothing stored", {}, {}, {}, {}, {}, {}},
      {"nothing stored, an identifier expected", {}, {}, "a", {}, {}, {}},
      {"no stored identifier, pending an hour old", "pending", {}, "a", 1h, {}, {}},
      {"mismatch before age", "pending", "a", "b", 1h, {}, StaleReason::sessionMismatch},
      {"unknown state with a mismatch", "Pending", "a", "b", {}, {}, StaleReason::sessionMismatch},
      {"unknown state, old", "Pending", "a", "a", 1h, 1h, {}},
      {"canonically equal identifiers", "pending", "caf\xc3\xa9", "cafe\xcc\x81", 1s, {}, {}},
      {"no identifier expected, old", "pending", "a", {}, 61s, {}, StaleReason::pendingTimedOut},
      {"ready, created long ago, finalized 10 s ago", "ready", "a", "a", 1h, 10s, {}},
      {"ready, finalized exactly 60 s ago", "ready", "a", "a", 1h, 60s, {}},
      {"ready, finalized 61 s ago", "ready", "a", "a", 10s, 61s, StaleReason::readyExpired},
      {"ready, finalized in the future", "ready", "a", "a", 1h, -10s, {}},
      {"ready, no finalization time", "ready", "a", "a", 1h, {}, {}},
      {"error, both times an hour old", "error", "a", "a", 1h, 1h, {}},
      {"idle, both times an hour old", "idle", "a", "a", 1h, 1h, {}},
  };
  for (const char* state : {"idle", "pending", "recording", "processing", "ready", "error"}) {
    cases.push_back({std::string(state) + ", mismatch", state, "a", "b", 1s, 1s, StaleReason::sessionMismatch});
  }
  for (const char* state : {"pending", "recording", "processing"}) {
    const std::string s = state;
    cases.push_back({s + ", exactly 60.0 s", s, "a", "a", 60s, {}, {}});
    cases.push_back({s + ", 60 s and a nanosecond", s, "a", "a", 60s + 1ns, {}, StaleReason::pendingTimedOut});
    cases.push_back({s + ", 61 s", s, "a", "a", 61s, {}, StaleReason::pendingTimedOut});
    cases.push_back({s + ", no creation time", s, "a", "a", {}, 1h, {}});
    cases.push_back({s + ", created in the future", s, "a", "a", -10s, {}, {}});
    cases.push_back({s + ", aged from creation only", s, "a", "a", 10s, 1h, {}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clearAllOwnedState();
    if (c.state) write(Key::state, *c.state);
    if (c.sessionID) write(Key::sessionID, *c.sessionID);
    if (c.createdAgo) write(Key::createdAt, T - *c.createdAgo);
    if (c.finalizedAgo) write(Key::finalizedAt, T - *c.finalizedAgo);
    EXPECT_EQ(staleReason(c.expected), c.reason);
    // Judging removes nothing.
    EXPECT_EQ(read<std::string>(Key::sessionID), c.sessionID);
  }
  // A time of another type is no time.
  clearAllOwnedState();
  write(Key::sessionID, "a");
  write(Key::state, "pending");
  write(Key::createdAt, "an hour ago");
  EXPECT_EQ(staleReason("a"), std::nullopt);
}

void fillRecord() {
  for (Key key : Key::allCases()) write(key, "x");
  write(Key::warmUntil, T + 1h);
  write(Key::appForegroundAt, T);
  write(Key::isAuthenticated, true);
}

TEST_F(AppGroupTest, ClearingKeepsWhatOutlivesTheSession) {
  fillRecord();
  defaults()->set("not.ours", 1);
  EXPECT_TRUE(isWarm());
  EXPECT_TRUE(isAppForeground());
  EXPECT_TRUE(isAuthenticated());

  clearSession();
  for (Key key : Key::allCases()) {
    const bool kept = key == Key::warmUntil || key == Key::appForegroundAt || key == Key::isAuthenticated;
    EXPECT_EQ(stored(key).has_value(), kept) << key.rawValue();
  }
  EXPECT_TRUE(isWarm());
  EXPECT_TRUE(isAppForeground());
  EXPECT_TRUE(isAuthenticated());

  fillRecord();
  clearAllOwnedState();
  for (Key key : Key::allCases()) EXPECT_EQ(stored(key), std::nullopt) << key.rawValue();
  EXPECT_FALSE(isWarm());
  EXPECT_FALSE(isAppForeground());
  EXPECT_FALSE(isAuthenticated());
  EXPECT_EQ(defaults()->integer("not.ours"), 1);
}

TEST_F(AppGroupTest, MailboxHoldsOneCommand) {
  for (Command command : Command::allCases()) {
    sendCommand(command);
    EXPECT_EQ(read<std::string>(Key::command), command.rawValue());
    EXPECT_EQ(takeCommand(), command);
    EXPECT_EQ(stored(Key::command), std::nullopt);
  }
  sendCommand(Command::cancel);
  sendCommand(Command::start);
  EXPECT_EQ(takeCommand(), Command::start);
  EXPECT_EQ(takeCommand(), std::nullopt);
}

TEST_F(AppGroupTest, AnUnknownCommandStaysUntilOverwrittenOrCleared) {
  for (const PropertyList& unknown : {PropertyList("Start"), PropertyList("stop"), PropertyList(2)}) {
    store(Key::command, unknown);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(takeCommand(), std::nullopt);
    EXPECT_EQ(stored(Key::command), unknown);
  }
  sendCommand(Command::complete);
  EXPECT_EQ(takeCommand(), Command::complete);
  store(Key::command, "Start");
  clearSession();
  EXPECT_EQ(stored(Key::command), std::nullopt);
}

TEST_F(AppGroupTest, SendCommandStoresAndReturnsWithoutAWorkingBus) {
  testing::SilentBus silent;
  const std::string silentAddress = silent.address();
  for (const char* address : {"unix:path=/nonexistent/tavelo-bus", silentAddress.c_str()}) {
    SCOPED_TRACE(address);
    testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address);
    clearAllOwnedState();
    // A hang guard, not a timing: a stalled call fails the test instead of
    // stalling it.
    auto done = std::make_shared<std::promise<void>>();
    auto returned = done->get_future();
    std::thread([done] {
      sendCommand(Command::cancel);
      done->set_value();
    }).detach();
    ASSERT_EQ(returned.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(read<std::string>(Key::command), "cancel");
  }
  EXPECT_GE(silent.accepted(), 1);
}

TEST_F(AppGroupTest, AnUnavailableSuiteReadsAbsentTakesNothingAndStillPosts) {
  // The configuration folder is a plain file.
  std::ofstream(config()) << "x";
  ASSERT_EQ(defaults(), nullptr);
  write(Key::sessionID, "a");
  writeAudioLevel(1.0f);
  setWarmUntil(T + 1h);
  setAppForeground(T);
  setAuthenticated(true);
  EXPECT_EQ(read<std::string>(Key::sessionID), std::nullopt);
  EXPECT_EQ(read<PropertyList>(Key::audioLevel), std::nullopt);
  EXPECT_EQ(readAudioLevel(), 0.0f);
  EXPECT_FALSE(isWarm());
  EXPECT_FALSE(isAppForeground());
  EXPECT_FALSE(isAuthenticated());
  EXPECT_EQ(currentState(), SessionState::idle);
  EXPECT_EQ(staleReason("b"), std::nullopt);
  EXPECT_EQ(staleReason(std::nullopt), std::nullopt);
  clearSession();
  clearAllOwnedState();
  EXPECT_EQ(takeCommand(), std::nullopt);

  // On a bus of its own: on the shared one, another test's post of the same
  // name would pass for this one.
  testing::PrivateBus bus;
  bool announced = false;
  auto observer = Notifications::observe(commandNotificationName, [&](std::string_view) { announced = true; });
  ASSERT_NE(observer, nullptr);
  sendCommand(Command::start);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!announced && std::chrono::steady_clock::now() < deadline) {
    pollfd fd{observer->fileDescriptor(), POLLIN, 0};
    (void)::poll(&fd, 1, 100);
    observer->dispatch();
  }
  EXPECT_TRUE(announced);
  EXPECT_EQ(takeCommand(), std::nullopt);
}

}  // namespace
}  // namespace tavelo

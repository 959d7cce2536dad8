#include <tavelo/AppGroup.hpp>
#include <tavelo/Platform/Notifications.hpp>
#include <tavelo/ProductSettings.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "AppGroupClock.hpp"
#include "Platform/SettingsInternal.hpp"
#include "Text/UnicodeText.hpp"

namespace tavelo {

// ---- Constants ---------------------------------------------------------------

namespace {

constexpr std::size_t length(const char* text) { return std::char_traits<char>::length(text); }

// Two texts joined at compile time, so the names are constants of the build.
template <std::size_t N>
struct Joined {
  std::array<char, N + 1> chars{};
  constexpr Joined(const char* first, const char* second) {
    std::size_t at = 0;
    for (const char* c = first; *c != '\0'; ++c) chars[at++] = *c;
    for (const char* c = second; *c != '\0'; ++c) chars[at++] = *c;
  }
  constexpr std::string_view view() const { return {chars.data(), N}; }
};

constexpr const char* didFinalizeSuffix = ".didFinalize";
constexpr const char* commandSuffix = ".command";
constexpr Joined<length(product::bundleIdentifier) + length(didFinalizeSuffix)> didFinalizeName{
    product::bundleIdentifier, didFinalizeSuffix};
constexpr Joined<length(product::bundleIdentifier) + length(commandSuffix)> commandName{product::bundleIdentifier,
                                                                                        commandSuffix};

// The raw values, in table order. Each is plain ASCII with no character that
// another text is canonically equivalent to, so an exact byte comparison is
// the same as a comparison of canonical equivalence.
constexpr std::array<std::string_view, 12> keyStrings = {
    "session.id",        "session.state",       "session.resultText", "session.errorMessage",
    "session.createdAt", "session.finalizedAt", "session.audioLevel", "session.dictationStyle",
    "session.command",   "session.warmUntil",   "app.foregroundAt",   "app.isAuthenticated",
};
constexpr std::array<std::string_view, 6> stateStrings = {"idle",       "pending", "recording",
                                                          "processing", "ready",   "error"};
constexpr std::array<std::string_view, 3> commandStrings = {"complete", "cancel", "start"};

template <typename Enumeration, std::size_t N>
std::optional<Enumeration> fromTable(const std::array<std::string_view, N>& strings, std::string_view raw) {
  const auto found = std::find(strings.begin(), strings.end(), raw);
  if (found == strings.end()) return std::nullopt;
  return static_cast<typename Enumeration::Case>(found - strings.begin());
}

}  // namespace

namespace AppGroup {

constinit const std::string_view identifier = product::appGroupIdentifier;
constinit const std::string_view didFinalizeNotificationName = didFinalizeName.view();
constinit const std::string_view commandNotificationName = commandName.view();

// ---- Enumerations --------------------------------------------------------------

const std::array<Key, 12>& Key::allCases() noexcept {
  static constexpr std::array<Key, 12> cases = {sessionID, state,       resultText,      errorMessage,
                                                createdAt, finalizedAt, audioLevel,      dictationStyle,
                                                command,   warmUntil,   appForegroundAt, isAuthenticated};
  return cases;
}
std::string_view Key::rawValue() const noexcept { return keyStrings[value_]; }
std::optional<Key> Key::fromRawValue(std::string_view raw) noexcept { return fromTable<Key>(keyStrings, raw); }

const std::array<SessionState, 6>& SessionState::allCases() noexcept {
  static constexpr std::array<SessionState, 6> cases = {idle, pending, recording, processing, ready, error};
  return cases;
}
std::string_view SessionState::rawValue() const noexcept { return stateStrings[value_]; }
std::optional<SessionState> SessionState::fromRawValue(std::string_view raw) noexcept {
  return fromTable<SessionState>(stateStrings, raw);
}

const std::array<StaleReason, 3>& StaleReason::allCases() noexcept {
  static constexpr std::array<StaleReason, 3> cases = {pendingTimedOut, readyExpired, sessionMismatch};
  return cases;
}

const std::array<Command, 3>& Command::allCases() noexcept {
  static constexpr std::array<Command, 3> cases = {complete, cancel, start};
  return cases;
}
std::string_view Command::rawValue() const noexcept { return commandStrings[value_]; }
std::optional<Command> Command::fromRawValue(std::string_view raw) noexcept {
  return fromTable<Command>(commandStrings, raw);
}

}  // namespace AppGroup

// ---- Clock ---------------------------------------------------------------------

namespace appgroup {

namespace {
std::atomic<const Clock*> installedClock{nullptr};
}  // namespace

void setClock(Clock clock) {
  // Every clock ever installed is kept: a call on another thread may still be
  // reading the one replaced.
  static auto* kept = new std::vector<std::unique_ptr<const Clock>>;
  static auto* keptMutex = new std::mutex;
  const Clock* installed = nullptr;
  if (clock) {
    std::lock_guard lock(*keptMutex);
    installed = kept->emplace_back(std::make_unique<const Clock>(std::move(clock))).get();
  }
  installedClock.store(installed, std::memory_order_release);
}

std::chrono::system_clock::time_point now() {
  if (const Clock* clock = installedClock.load(std::memory_order_acquire)) return (*clock)();
  return std::chrono::system_clock::now();
}

}  // namespace appgroup

// ---- The record ----------------------------------------------------------------

namespace AppGroup {

namespace {

double secondsBetween(PropertyListDate earlier, PropertyListDate later) {
  return std::chrono::duration<double>(later - earlier).count();
}

// String equality of session identifiers is canonical equivalence.
bool sameText(std::string_view a, std::string_view b) {
  return a == b || text::canonicallyEqual(text::fromUtf8(a), text::fromUtf8(b));
}

// The reason, when the time under `key` lies more than `timeout` before now.
std::optional<StaleReason> agedOut(Key key, double timeout, StaleReason reason) {
  const auto since = read<PropertyListDate>(key);
  if (!since) return std::nullopt;
  if (secondsBetween(*since, appgroup::now()) > timeout) return reason;
  return std::nullopt;
}

}  // namespace

std::unique_ptr<SettingsSuite> defaults() { return SettingsSuite::open(identifier); }

void write(Key key, std::optional<PropertyList> value) {
  auto suite = defaults();
  if (suite == nullptr) return;
  if (value) {
    suite->set(key.rawValue(), *value);
  } else {
    suite->remove(key.rawValue());
  }
}

void writeAudioLevel(float level) { write(Key::audioLevel, level); }
float readAudioLevel() { return read<float>(Key::audioLevel).value_or(0.0f); }

void setWarmUntil(std::optional<PropertyListDate> date) { write(Key::warmUntil, date); }
bool isWarm() {
  const auto until = read<PropertyListDate>(Key::warmUntil);
  return until && *until > appgroup::now();
}

void setAppForeground(std::optional<PropertyListDate> date) { write(Key::appForegroundAt, date); }
bool isAppForeground() {
  const auto at = read<PropertyListDate>(Key::appForegroundAt);
  return at && secondsBetween(*at, appgroup::now()) < foregroundHeartbeatTTL;
}

void setAuthenticated(bool authenticated) { write(Key::isAuthenticated, authenticated); }
bool isAuthenticated() { return read<bool>(Key::isAuthenticated).value_or(false); }

SessionState currentState() {
  const auto stored = read<std::string>(Key::state);
  if (!stored) return SessionState::idle;
  return SessionState::fromRawValue(*stored).value_or(SessionState::idle);
}

std::optional<StaleReason> staleReason(std::optional<std::string_view> expectedSessionID) {
  const SessionState state = currentState();
  const auto storedSessionID = read<std::string>(Key::sessionID);
  if (!storedSessionID) return std::nullopt;
  if (expectedSessionID && !sameText(*expectedSessionID, *storedSessionID)) return StaleReason::sessionMismatch;
  switch (state) {
    case SessionState::pending:
    case SessionState::recording:
    case SessionState::processing:
      return agedOut(Key::createdAt, pendingTimeout, StaleReason::pendingTimedOut);
    case SessionState::ready:
      return agedOut(Key::finalizedAt, readyTimeout, StaleReason::readyExpired);
    case SessionState::idle:
    case SessionState::error:
      break;
  }
  return std::nullopt;
}

// sessionID to command; warmUntil and the two app keys outlive a session.
constexpr std::size_t sessionKeyCount = 9;

void clearSession() {
  for (Key key : std::span(Key::allCases()).first<sessionKeyCount>()) write(key, std::nullopt);
}

void clearAllOwnedState() {
  for (Key key : Key::allCases()) write(key, std::nullopt);
}

void sendCommand(Command command) {
  write(Key::command, command.rawValue());
  Notifications::post(commandNotificationName);
}

std::optional<Command> takeCommand() {
  auto suite = defaults();
  if (suite == nullptr) return std::nullopt;
  const auto taken = settings::takeStringIfKnown(*suite, Key(Key::command).rawValue(), commandStrings);
  if (!taken) return std::nullopt;
  return Command::fromRawValue(*taken);
}

}  // namespace AppGroup
}  // namespace tavelo

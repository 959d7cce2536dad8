// The dictation session record that the processes of the app group share: its
// twelve keys in the app group's settings suite, typed reads and writes, the
// session states and their staleness, clearing, and the one-slot command
// mailbox announced on the session bus.
//
// Nothing here keeps state: every call opens the suite afresh and reads or
// writes the store itself, so a value written by another process is seen by
// the next call. No call throws; a suite that cannot be opened reads as absent
// and takes no writes.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tavelo/Export.hpp>
#include <tavelo/Platform/Settings.hpp>

namespace tavelo::AppGroup {

// The app-group identifier ("group." and the bundle identifier): the name of
// the settings suite that holds the record.
TAVELO_EXPORT extern const std::string_view identifier;
// The bundle identifier and ".didFinalize". Only provided: the library neither
// posts nor observes it.
TAVELO_EXPORT extern const std::string_view didFinalizeNotificationName;
// The bundle identifier and ".command", posted by sendCommand().
TAVELO_EXPORT extern const std::string_view commandNotificationName;

// Seconds.
inline constexpr double pendingTimeout = 60.0;
inline constexpr double readyTimeout = 60.0;
inline constexpr double foregroundHeartbeatTTL = 2.0;

// The record's keys; the raw value is the stored key string.
class TAVELO_EXPORT Key {
 public:
  enum Case : std::uint8_t {
    sessionID,
    state,
    resultText,
    errorMessage,
    createdAt,
    finalizedAt,
    audioLevel,
    dictationStyle,
    command,
    warmUntil,
    appForegroundAt,
    isAuthenticated,
  };
  constexpr Key(Case value) noexcept : value_(value) {}
  constexpr operator Case() const noexcept { return value_; }
  static const std::array<Key, 12>& allCases() noexcept;
  std::string_view rawValue() const noexcept;
  // Exact and case-sensitive: no trimming, no case folding.
  static std::optional<Key> fromRawValue(std::string_view raw) noexcept;

 private:
  Case value_;
};

class TAVELO_EXPORT SessionState {
 public:
  enum Case : std::uint8_t { idle, pending, recording, processing, ready, error };
  constexpr SessionState(Case value) noexcept : value_(value) {}
  constexpr operator Case() const noexcept { return value_; }
  static const std::array<SessionState, 6>& allCases() noexcept;
  std::string_view rawValue() const noexcept;
  static std::optional<SessionState> fromRawValue(std::string_view raw) noexcept;

 private:
  Case value_;
};

// Never stored, so it has no raw value.
class TAVELO_EXPORT StaleReason {
 public:
  enum Case : std::uint8_t { pendingTimedOut, readyExpired, sessionMismatch };
  constexpr StaleReason(Case value) noexcept : value_(value) {}
  constexpr operator Case() const noexcept { return value_; }
  static const std::array<StaleReason, 3>& allCases() noexcept;

 private:
  Case value_;
};

class TAVELO_EXPORT Command {
 public:
  enum Case : std::uint8_t { complete, cancel, start };
  constexpr Command(Case value) noexcept : value_(value) {}
  constexpr operator Case() const noexcept { return value_; }
  static const std::array<Command, 3>& allCases() noexcept;
  std::string_view rawValue() const noexcept;
  static std::optional<Command> fromRawValue(std::string_view raw) noexcept;

 private:
  Case value_;
};

// A new suite object for the app group's suite on every call; nullptr when it
// cannot be opened.
TAVELO_EXPORT std::unique_ptr<SettingsSuite> defaults();

namespace detail {
template <typename T>
concept StoredValue = std::same_as<T, PropertyList> || std::same_as<T, std::string> || std::same_as<T, std::int64_t> ||
    std::same_as<T, double> || std::same_as<T, float> || std::same_as<T, bool> || std::same_as<T, PropertyListDate> ||
    std::same_as<T, PropertyListData> || std::same_as<T, PropertyListArray> || std::same_as<T, PropertyListDictionary>;

template <StoredValue T>
std::optional<T> as(const PropertyList& value) {
  if constexpr (std::same_as<T, PropertyList>) {
    return value;
  } else if constexpr (std::same_as<T, std::string>) {
    return value.asString();
  } else if constexpr (std::same_as<T, std::int64_t>) {
    return value.asInteger();
  } else if constexpr (std::same_as<T, double>) {
    return value.asDouble();
  } else if constexpr (std::same_as<T, float>) {
    return value.asFloat();
  } else if constexpr (std::same_as<T, bool>) {
    return value.asBool();
  } else if constexpr (std::same_as<T, PropertyListDate>) {
    return value.asDate();
  } else if constexpr (std::same_as<T, PropertyListData>) {
    return value.asData();
  } else if constexpr (std::same_as<T, PropertyListArray>) {
    return value.asArray();
  } else {
    return value.asDictionary();
  }
}
}  // namespace detail

// The value stored under `key` as a T, or absent: nothing stored, the suite
// unavailable, or a value of another type (which stays as it is). Numbers and
// booleans convert as PropertyList's views say.
template <detail::StoredValue T>
std::optional<T> read(Key key) {
  auto suite = defaults();
  if (suite == nullptr) return std::nullopt;
  auto value = suite->object(key.rawValue());
  if (!value) return std::nullopt;
  return detail::as<T>(*value);
}

// Stores `value` under `key`, replacing what was there; an absent value
// removes the key.
TAVELO_EXPORT void write(Key key, std::optional<PropertyList> value);

// The audio level, as a 32-bit float; 0.0 when none is readable.
TAVELO_EXPORT void writeAudioLevel(float level);
TAVELO_EXPORT float readAudioLevel();

// Warm while the stored time lies strictly after now. An absent date removes it.
TAVELO_EXPORT void setWarmUntil(std::optional<PropertyListDate> date);
TAVELO_EXPORT bool isWarm();

// The host's heartbeat: in the foreground while the stored time lies less than
// foregroundHeartbeatTTL before now (a time in the future counts too).
TAVELO_EXPORT void setAppForeground(std::optional<PropertyListDate> date);
TAVELO_EXPORT bool isAppForeground();

TAVELO_EXPORT void setAuthenticated(bool authenticated);
TAVELO_EXPORT bool isAuthenticated();

// The stored state; idle when none or an unknown one is stored.
TAVELO_EXPORT SessionState currentState();

// Why the stored session is stale, or absent when it is not. With no stored
// session identifier it is never stale. An expected identifier that differs
// from the stored one gives sessionMismatch in every state; an absent one
// skips that test. Pending, recording and processing age from createdAt,
// ready from finalizedAt, each stale after more than 60 s; idle and error
// never are.
TAVELO_EXPORT std::optional<StaleReason> staleReason(std::optional<std::string_view> expectedSessionID);

// Removes the nine keys of the session, sessionID to command; warmUntil, the
// foreground heartbeat and the authenticated flag stay.
TAVELO_EXPORT void clearSession();
// Removes all twelve keys.
TAVELO_EXPORT void clearAllOwnedState();

// Stores the command, replacing one not yet taken, then posts
// commandNotificationName on the session bus (also when the suite was
// unavailable).
TAVELO_EXPORT void sendCommand(Command command);
// Takes the stored command out of the mailbox. Of processes taking at once,
// one gets it. A stored string that is no command gives absent and stays.
TAVELO_EXPORT std::optional<Command> takeCommand();

}  // namespace tavelo::AppGroup

template <>
struct std::hash<tavelo::AppGroup::Key> {
  std::size_t operator()(tavelo::AppGroup::Key key) const noexcept {
    return std::hash<std::uint8_t>{}(static_cast<tavelo::AppGroup::Key::Case>(key));
  }
};

template <>
struct std::hash<tavelo::AppGroup::SessionState> {
  std::size_t operator()(tavelo::AppGroup::SessionState state) const noexcept {
    return std::hash<std::uint8_t>{}(static_cast<tavelo::AppGroup::SessionState::Case>(state));
  }
};

template <>
struct std::hash<tavelo::AppGroup::StaleReason> {
  std::size_t operator()(tavelo::AppGroup::StaleReason reason) const noexcept {
    return std::hash<std::uint8_t>{}(static_cast<tavelo::AppGroup::StaleReason::Case>(reason));
  }
};

template <>
struct std::hash<tavelo::AppGroup::Command> {
  std::size_t operator()(tavelo::AppGroup::Command command) const noexcept {
    return std::hash<std::uint8_t>{}(static_cast<tavelo::AppGroup::Command::Case>(command));
  }
};

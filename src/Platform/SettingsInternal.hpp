// What the library's own units need of the settings store beyond its public
// interface.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <sys/types.h>

#include <tavelo/Platform/Settings.hpp>

namespace tavelo::settings {

// Removes the string stored under `key` and returns it when it is one of
// `known`, in one transaction, so that of any number of processes taking at
// once exactly one gets it. Anything else stored there stays; absent when the
// store fails.
std::optional<std::string> takeStringIfKnown(const SettingsSuite& suite, std::string_view key,
                                             std::span<const std::string_view> known);

// The process that made the connection `suite` holds now. Each call of a
// suite inherited through fork() moves it to a connection of its own first.
pid_t connectionProcess(const SettingsSuite& suite);

// How many connections this process is in the middle of making.
int connectionsInProgress();

}  // namespace tavelo::settings

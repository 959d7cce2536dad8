// The user's standard folders, resolved from the environment first and the
// password database last. Safe to call from any thread.
#pragma once

#include <filesystem>
#include <optional>

namespace tavelo::locations {

// $HOME when set and not empty, else the password database's home folder.
std::optional<std::filesystem::path> homeDirectory();

// $XDG_CONFIG_HOME when absolute (a relative one is invalid and ignored), else
// ".config" in $HOME or, failing that, in the password database's home folder,
// each only when absolute.
std::optional<std::filesystem::path> configurationDirectory();

}  // namespace tavelo::locations

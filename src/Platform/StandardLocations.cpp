#include "Platform/StandardLocations.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace tavelo::locations {

namespace {

// getpwuid shares one buffer between threads; the reentrant form fills ours.
std::optional<std::string> passwordDatabaseHome() {
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr || entry.pw_dir == nullptr) return std::nullopt;
    return std::string(entry.pw_dir);
  }
}

const char* environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

std::optional<std::filesystem::path> homeDirectory() {
  if (const char* home = environment("HOME")) return std::filesystem::path(home);
  if (auto home = passwordDatabaseHome()) return std::filesystem::path(*home);
  return std::nullopt;
}

std::optional<std::filesystem::path> configurationDirectory() {
  if (const char* xdg = environment("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  if (const char* home = environment("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / ".config";
  }
  if (auto home = passwordDatabaseHome(); home && home->starts_with('/')) {
    return std::filesystem::path(*home) / ".config";
  }
  return std::nullopt;
}

}  // namespace tavelo::locations

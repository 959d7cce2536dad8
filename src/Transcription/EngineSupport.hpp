// Small helpers shared by the engine's source files.
#pragma once

#include <exception>
#include <filesystem>
#include <string>

namespace tavelo::engine_support {

// Attempts of every model download, the primary's and the alternate's.
inline constexpr int kDownloadAttempts = 3;

// The last path component, ignoring trailing separators ("/a/b/" gives "b").
inline std::string lastPathComponent(const std::filesystem::path& path) {
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  auto slash = text.rfind('/');
  return slash == std::string::npos || text.size() == 1 ? text : text.substr(slash + 1);
}

// The textual description of the exception being handled.
inline std::string currentErrorDescription() {
  try {
    throw;
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace tavelo::engine_support

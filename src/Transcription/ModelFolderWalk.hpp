// The folder walk below a model directory and the shallow listing of one
// folder. Both read directory entries only: the walk takes the directory flag
// from the listing itself and never stats an entry whose type it already knows.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavelo::folders {

enum class WalkStep { proceed, stop };

// Called for every folder below the root, depth first, each folder before its
// contents, the entries of one folder in the file system's order. `path` is
// the root joined with the folder's path relative to it. Hidden entries are
// neither reported nor entered, folders that cannot be opened are passed
// over, and symbolic links are never followed below the root (a link to a
// folder is not a folder here), so a link loop cannot trap the walk. The
// visitor may remove the folder it is given: the walk goes on with the next
// entry.
using WalkVisitor = std::function<WalkStep(std::string_view name, const std::string& path)>;

void walkFolders(const std::filesystem::path& root, const WalkVisitor& visitor);

// All names directly inside `folder`, hidden ones included, in the file
// system's order; none when it is missing, not a folder or unreadable.
std::optional<std::vector<std::string>> listFolder(const std::filesystem::path& folder);

// A file name as text for a log line: invalid UTF-8 shows as U+FFFD.
std::string printableName(std::string_view name);

// The names as ["a", "b"], at most `limit` of them, with a quotation mark or
// backslash inside a name preceded by a backslash.
std::string bracketedList(const std::vector<std::string>& names, std::size_t limit = std::string::npos);

}  // namespace tavelo::folders

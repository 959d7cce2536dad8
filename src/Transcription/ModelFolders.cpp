// Model folders on disk: completeness, the searches, the removal of partial
// downloads, and the diagnostic listings. Nothing here throws for a file-system
// failure; it shows as an empty result or a log line.
#include <tavelo/ProductSettings.hpp>
#include <tavelo/Transcription/TranscriptionEngine.hpp>

#include <algorithm>
#include <system_error>

#include "Transcription/ModelFolderWalk.hpp"
#include "Text/UnicodeText.hpp"

namespace tavelo {

namespace {

namespace fs = std::filesystem;

// Marks any compiled bundle, whether or not it is one of the required three. It leads
// findExistingModelFolder to a candidate folder and is the condition for a deletion in
// discardPartialModelFolder.
constexpr std::string_view kBundleSuffix = ".mlmodelc";

// An empty text counts as ASCII, so nameMatches compares two empty strings by bytes.
bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A match counts only where it covers whole characters: "whisper-basé" does
// not contain "whisper-base".
bool onCharacterBoundaries(const icu::UnicodeString& text, int32_t start, int32_t end) {
  return text::isGraphemeBoundary(text, start) && text::isGraphemeBoundary(text, end);
}

enum class NameTest { contains, endsWith, equals };

// Case-sensitive, canonically equivalent spellings equal. Names and texts that
// are both ASCII compare by bytes, which is exact for them.
bool nameMatches(std::string_view name, std::string_view text, NameTest test) {
  if (isAscii(name) && isAscii(text)) {
    switch (test) {
      case NameTest::contains: return name.find(text) != std::string_view::npos;
      case NameTest::endsWith: return name.ends_with(text);
      case NameTest::equals: return name == text;
    }
  }
  if (test == NameTest::equals) return text::canonicallyEqual(text::fromUtf8(name), text::fromUtf8(text));
  const icu::UnicodeString haystack = text::canonicalForm(text::fromUtf8(name));
  const icu::UnicodeString needle = text::canonicalForm(text::fromUtf8(text));
  if (needle.isEmpty()) return true;
  if (test == NameTest::endsWith) {
    return haystack.endsWith(needle) &&
           onCharacterBoundaries(haystack, haystack.length() - needle.length(), haystack.length());
  }
  for (int32_t at = haystack.indexOf(needle); at >= 0; at = haystack.indexOf(needle, at + 1)) {
    if (onCharacterBoundaries(haystack, at, at + needle.length())) return true;
  }
  return false;
}

bool contains(std::string_view name, std::string_view text) { return nameMatches(name, text, NameTest::contains); }
bool endsWith(std::string_view name, std::string_view text) { return nameMatches(name, text, NameTest::endsWith); }

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// "base" becomes "whisper-base". The search and the removal share this needle, so both consider
// the same folder names.
std::string variantNeedle(std::string_view variant) { return "whisper-" + std::string(variant); }

void emit(const TranscriptionEngine::Logger& log, const std::string& line) {
  if (log) log(line);
}

}  // namespace

// The order here is also the order in which missing bundles are named in the log.
const std::array<std::string_view, 3> TranscriptionEngine::requiredModelBundles = {
    "AudioEncoder.mlmodelc", "MelSpectrogram.mlmodelc", "TextDecoder.mlmodelc"};

// Reads the listing once and looks up each required bundle in it. Only names are compared, never
// the type or contents of an entry. A folder that cannot be listed is incomplete.
bool TranscriptionEngine::isCompleteModelFolder(const fs::path& folder) const {
  const auto listing = folders::listFolder(folder);
  if (!listing) return false;
  return std::all_of(requiredModelBundles.begin(), requiredModelBundles.end(), [&](std::string_view bundle) {
    return std::any_of(listing->begin(), listing->end(),
                       [&](const std::string& name) { return nameMatches(name, bundle, NameTest::equals); });
  });
}

// Lists the folder anew, independently of isCompleteModelFolder. A folder that cannot be listed is
// reported as lacking all three bundles.
std::vector<std::string> TranscriptionEngine::missingModelBundles(const fs::path& folder) const {
  const std::vector<std::string> listing = folders::listFolder(folder).value_or(std::vector<std::string>{});
  std::vector<std::string> missing;
  for (std::string_view bundle : requiredModelBundles) {
    const bool present = std::any_of(listing.begin(), listing.end(),
                                     [&](const std::string& name) { return nameMatches(name, bundle, NameTest::equals); });
    if (!present) missing.emplace_back(bundle);
  }
  return missing;
}

// Walks the whole tree for complete folders whose name contains the needle. The first whose name
// also ends with it stops the walk; failing that, the first other complete one is returned.
std::optional<fs::path> TranscriptionEngine::findModelFolder(std::string_view variant, const fs::path& root) const {
  const std::string needle = variantNeedle(variant);
  std::optional<fs::path> fallback;
  std::optional<fs::path> exact;
  folders::walkFolders(root, [&](std::string_view name, const std::string& path) {
    if (!contains(name, needle)) return folders::WalkStep::proceed;
    if (!isCompleteModelFolder(path)) {
      emit(log_, "📂 Ignoring partial model folder " + folders::printableName(name) + " -- missing " +
                     joined(missingModelBundles(path)));
      // The walk still enters a partial folder, so a complete one nested inside it can be found.
      return folders::WalkStep::proceed;
    }
    // For the variant "base", "my-whisper-base" is exact, while "whisper-base.en" only contains
    // the needle and can at best be the fallback.
    if (endsWith(name, needle)) {
      exact = fs::path(path);
      return folders::WalkStep::stop;
    }
    // Only the first fallback is kept, and the walk goes on because an exact name may still follow
    // in the file system's order.
    if (!fallback) fallback = fs::path(path);
    return folders::WalkStep::proceed;
  });
  return exact ? exact : fallback;
}

// Finds a model of any variant by looking for a bundle and testing the folder around it. The walk
// does not report its root, but a bundle directly inside the root makes the model directory itself
// the result.
std::optional<fs::path> TranscriptionEngine::findExistingModelFolder() const {
  std::optional<fs::path> found;
  folders::walkFolders(modelDirectory(), [&](std::string_view name, const std::string& path) {
    if (!endsWith(name, kBundleSuffix)) return folders::WalkStep::proceed;
    fs::path parent = fs::path(path).parent_path();
    if (isCompleteModelFolder(parent)) {
      emit(log_, "📂 Found existing model folder: " + folders::printableName(parent.native()));
      // The move comes after the log line, which still needs the path.
      found = std::move(parent);
      return folders::WalkStep::stop;
    }
    // Runs for each bundle met, so a partial folder holding two bundles is logged twice.
    emit(log_, "📂 Ignoring partial model folder " + folders::printableName(parent.filename().native()) + " -- missing " +
                   joined(missingModelBundles(parent)));
    return folders::WalkStep::proceed;
  });
  return found;
}

// Removes a folder only if its name contains the needle, it is incomplete and it directly holds a
// bundle.
void TranscriptionEngine::discardPartialModelFolder(std::string_view variant, const fs::path& root) const {
  const std::string needle = variantNeedle(variant);
  folders::walkFolders(root, [&](std::string_view name, const std::string& path) {
    if (!contains(name, needle) || isCompleteModelFolder(path)) return folders::WalkStep::proceed;
    const std::vector<std::string> listing = folders::listFolder(path).value_or(std::vector<std::string>{});
    const bool holdsBundle = std::any_of(listing.begin(), listing.end(),
                                         [](const std::string& entry) { return endsWith(entry, kBundleSuffix); });
    // Protects folders that merely carry the variant's name, such as a parent with the model one
    // level deeper; the walk then looks inside. An unlistable folder yields no names and is kept
    // too.
    if (!holdsBundle) return folders::WalkStep::proceed;
    std::error_code error;
    // The error_code overload reports a failed removal through `error`, so it ends as a log line
    // and the walk continues.
    fs::remove_all(path, error);
    if (error) {
      emit(log_, "⚠️ Could not remove partial model folder " + folders::printableName(name) + ": " + error.message());
    } else {
      emit(log_, "🧹 Removed partial model folder " + folders::printableName(name) + " before re-download");
    }
    return folders::WalkStep::proceed;
  });
}

// A quick guess from the names directly inside the model directory. Completeness is not checked,
// so true does not promise that findExistingModelFolder returns a folder.
bool TranscriptionEngine::hasDownloadedModel() const {
  const fs::path directory = modelDirectory();
  emit(log_, "📁 Checking for models at: " + folders::printableName(directory.native()));
  const auto listing = folders::listFolder(directory);
  // An existing but empty directory passes this test and ends as false below.
  if (!listing) {
    emit(log_, "📁 Model directory does not exist or is empty");
    return false;
  }
  emit(log_, "📁 Model directory contents: " + folders::bracketedList(*listing));
  // Plain files count as well as folders. "models" must be the whole name: "my-models" alone does
  // not qualify.
  const bool found = std::any_of(listing->begin(), listing->end(), [](const std::string& name) {
    return contains(name, "huggingface") || contains(name, "whisper") ||
           contains(name, product::modelPublisherMarker) || endsWith(name, kBundleSuffix) ||
           nameMatches(name, "models", NameTest::equals);
  });
  emit(log_, std::string("📁 Has downloaded models: ") + (found ? "true" : "false"));
  return found;
}

// Only writes log lines. A location for which the path provider has no folder is left out.
void TranscriptionEngine::debugModelLocations() const {
  emit(log_, "🔍 === Checking all possible model locations ===");
  logDirectoryContents("Custom model dir", modelDirectory());
  if (auto folder = pathProvider_->huggingFaceHomeDirectory()) logDirectoryContents("HuggingFace cache", *folder);
  if (auto folder = pathProvider_->appSupportSubdirectory()) logDirectoryContents("App Support", *folder);
  emit(log_, "🔍 === END ===");
}

void TranscriptionEngine::logDirectoryContents(std::string_view label, const fs::path& folder) const {
  const std::string heading = "📂 " + std::string(label) + " [" + folders::printableName(folder.native()) + "]: ";
  const auto listing = folders::listFolder(folder);
  if (!listing) {
    emit(log_, heading + "DOES NOT EXIST");
    return;
  }
  emit(log_, heading + folders::bracketedList(*listing));
  // The limit counts entries, not folders: if three of the first ten are files, at most seven
  // subfolders are shown.
  const std::size_t shown = std::min<std::size_t>(10, listing->size());
  for (std::size_t i = 0; i < shown; ++i) {
    // Listing fails for anything that is not a folder, so it doubles as the folder test.
    const auto subfolder = folders::listFolder(folder / (*listing)[i]);
    if (subfolder) emit(log_, "  📂 " + folders::printableName((*listing)[i]) + "/: " + folders::bracketedList(*subfolder, 15));
  }
}

}  // namespace tavelo

// Reaches the engine's private members from tests and benchmarks.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tavelo/Transcription/TranscriptionEngine.hpp>

namespace tavelo {

struct TranscriptionEngineTestAccess {
  static bool isCompleteModelFolder(const TranscriptionEngine& engine, const std::filesystem::path& folder) {
    return engine.isCompleteModelFolder(folder);
  }
  static std::vector<std::string> missingModelBundles(const TranscriptionEngine& engine,
                                                      const std::filesystem::path& folder) {
    return engine.missingModelBundles(folder);
  }
  static std::optional<std::filesystem::path> findExistingModelFolder(const TranscriptionEngine& engine) {
    return engine.findExistingModelFolder();
  }
  static void discardPartialModelFolder(const TranscriptionEngine& engine, std::string_view variant,
                                        const std::filesystem::path& root) {
    engine.discardPartialModelFolder(variant, root);
  }
  static void logDirectoryContents(const TranscriptionEngine& engine, std::string_view label,
                                   const std::filesystem::path& folder) {
    engine.logDirectoryContents(label, folder);
  }
};

}  // namespace tavelo

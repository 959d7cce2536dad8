// Reaches the engine's private members from tests and benchmarks.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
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
  static std::optional<std::filesystem::path> cachedModelFolder(const TranscriptionEngine& engine) {
    return engine.cachedModelFolder_;
  }
  static void setCachedModelFolder(TranscriptionEngine& engine, std::optional<std::filesystem::path> folder) {
    engine.cachedModelFolder_ = std::move(folder);
  }
  static std::shared_ptr<SpeechEngine> primaryEngine(const TranscriptionEngine& engine) {
    return engine.primaryEngine();
  }
  static std::shared_ptr<SpeechEngine> alternateEngine(const TranscriptionEngine& engine) {
    return engine.alternateSpeechEngine_;
  }
  static void setAlternate(TranscriptionEngine& engine, std::shared_ptr<SpeechEngine> instance,
                           std::optional<std::string> variant) {
    engine.alternateSpeechEngine_ = std::move(instance);
    engine.alternateModelVariant_ = std::move(variant);
  }
  static void setRetrySleep(TranscriptionEngine& engine,
                            std::function<void(std::chrono::seconds, std::stop_token)> sleep) {
    engine.retrySleep_ = std::move(sleep);
  }
  static void setClock(TranscriptionEngine& engine, std::function<std::chrono::steady_clock::time_point()> clock) {
    engine.clock_ = std::move(clock);
  }
  static std::filesystem::path downloadModelWithRetry(TranscriptionEngine& engine, std::optional<std::string> variant,
                                                      const std::filesystem::path& modelDir,
                                                      TranscriptionEngine::ProgressCallback progress, int maxRetries,
                                                      std::stop_token stopToken = {}) {
    return engine.downloadModelWithRetry(std::move(variant), modelDir, std::move(progress), maxRetries,
                                         std::move(stopToken));
  }
  static bool hasLoadingTask(const TranscriptionEngine& engine) {
    std::lock_guard lock(engine.kitLock_);
    return engine.loadingTask_ != nullptr;
  }
};

}  // namespace tavelo

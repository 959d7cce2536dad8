// The transcription engine: model catalog, model folders on disk, download
// with retry, loading and lazy loading, and the transcription paths.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <tavelo/Export.hpp>
#include <tavelo/Platform/SpeechEngine.hpp>
#include <tavelo/Transcription/TranscriptionTypes.hpp>

namespace tavelo {

// Supplied by the host: where models live, and two folders that only the
// diagnostic listing shows.
class TAVELO_EXPORT TranscriptionPathProvider {
 public:
  virtual ~TranscriptionPathProvider() = default;
  virtual std::filesystem::path modelDirectory() const = 0;
  // Only modelDirectory() has to be implemented; a host that leaves the two diagnostic folders out
  // reports them as absent.
  virtual std::optional<std::filesystem::path> huggingFaceHomeDirectory() const { return std::nullopt; }
  virtual std::optional<std::filesystem::path> appSupportSubdirectory() const { return std::nullopt; }
};

struct TranscriptionEngineTestAccess;

class TAVELO_EXPORT TranscriptionEngine {
 public:
  using Logger = std::function<void(const std::string& line)>;
  using PrivacyLogger = std::function<void(const std::string& label, const std::string& text)>;
  using MemoryMonitor = std::function<double()>;
  // An empty function means no provider.
  using DictionaryPromptProvider = std::function<std::optional<std::string>()>;
  using VerboseLoggingEnabled = std::function<bool()>;
  using ProgressCallback = std::function<void(double fraction)>;

  // The engine is shared by reference: the lazy load holds it weakly.
  // Construction stores its arguments and does nothing else.
  static std::shared_ptr<TranscriptionEngine> create(
      std::shared_ptr<const TranscriptionPathProvider> pathProvider, Logger logger, PrivacyLogger privacyLogger,
      MemoryMonitor memoryMonitor, DictionaryPromptProvider dictionaryPromptProvider,
      VerboseLoggingEnabled verboseLoggingEnabled,
      std::shared_ptr<SpeechEngineFactory> speechEngineFactory = defaultSpeechEngineFactory());

  ~TranscriptionEngine();
  TranscriptionEngine(const TranscriptionEngine&) = delete;
  TranscriptionEngine& operator=(const TranscriptionEngine&) = delete;

  // Catalog tables, taken from WhisperModelCatalog.
  static const std::vector<std::string>& availableVariants();
  // A hash map iterates in no fixed order, so a list for display has to follow availableVariants()
  // and look each size up here.
  static const std::unordered_map<std::string, int>& variantSizes();
  static const std::vector<std::string>& recommendedVariants();
  static const std::unordered_map<std::string, std::string>& variantDescriptions();

  // The joined, trimmed raw text of the last main-path transcription: a copy,
  // safe to take while transcriptions run.
  std::string lastRawTranscription() const;
  const std::optional<std::string>& alternateModelVariant() const { return alternateModelVariant_; }
  // Persisted in the standard settings store under "whisperModelVariant".
  std::string activeModelVariant() const;
  void setActiveModelVariant(const std::string& variant);
  bool isModelLoaded() const;
  bool isAlternateModelLoaded() const { return alternateSpeechEngine_ != nullptr; }
  std::filesystem::path modelDirectory() const;

  // Loading.
  std::future<void> loadModel();
  std::future<void> ensureLoaded();
  void unloadModel();

  // The alternate model: a second instance beside the primary, to try and
  // then promote or drop. With a variant already on disk, the final progress
  // report is delivered on the main actor and awaited before the instance is
  // created, so a host that waits on the future from the thread that drains
  // the main actor keeps draining while it waits. `stopToken` cuts short the
  // waits between download attempts.
  std::future<void> loadAlternateModel(std::string variant, ProgressCallback progressCallback,
                                       std::stop_token stopToken = {});
  void unloadAlternateModel();
  void promoteAlternateModel();

  // Model folders on disk.
  bool hasDownloadedModel() const;
  void debugModelLocations() const;
  std::optional<std::filesystem::path> findModelFolder(std::string_view variant,
                                                       const std::filesystem::path& root) const;

  // Download. `stopToken` cuts short the waits between attempts.
  std::future<void> downloadAndInitialize(ProgressCallback progressCallback, std::stop_token stopToken = {});
  // A default-constructed token has no stop source behind it: stop_requested() stays false, and
  // the waits between attempts run their full length.
  std::future<void> downloadModelIfNeeded(ProgressCallback progressCallback, std::stop_token stopToken = {});

  // Transcription of 16 kHz mono samples.
  std::future<std::optional<std::string>> transcribe(std::span<const float> samples);
  std::future<std::optional<std::string>> transcribeWithAlternate(std::span<const float> samples);
  std::future<std::optional<std::string>> transcribePreview(std::span<const float> samples);
  // The text with the decoder's measures; short, low-confidence input is
  // decoded once more at a higher temperature. Writes no engine field.
  std::future<std::optional<TranscriptionOutput>> transcribeWithDiagnostics(std::span<const float> samples);

 private:
  friend struct TranscriptionEngineTestAccess;
  using Sleeper = std::function<void(std::chrono::seconds, std::stop_token)>;

  // Private, so callers go through create() and the engine is owned by a shared_ptr. weakSelf_
  // cannot be set in here, because no shared_ptr owns the object while its constructor runs.
  TranscriptionEngine(std::shared_ptr<const TranscriptionPathProvider> pathProvider, Logger logger,
                      PrivacyLogger privacyLogger, MemoryMonitor memoryMonitor,
                      DictionaryPromptProvider dictionaryPromptProvider, VerboseLoggingEnabled verboseLoggingEnabled,
                      std::shared_ptr<SpeechEngineFactory> speechEngineFactory);

  // The length is part of the type. Adding a bundle means changing the 3 as well, and a definition
  // with fewer entries still compiles, leaving empty names at the end.
  static const std::array<std::string_view, 3> requiredModelBundles;

  bool isCompleteModelFolder(const std::filesystem::path& folder) const;
  std::vector<std::string> missingModelBundles(const std::filesystem::path& folder) const;
  std::optional<std::filesystem::path> findExistingModelFolder() const;
  void discardPartialModelFolder(std::string_view variant, const std::filesystem::path& root) const;
  void logDirectoryContents(std::string_view label, const std::filesystem::path& folder) const;

  // Bodies of the asynchronous operations, run on a worker.
  void loadModelNow();
  struct LazyLoad;
  struct LazyLoadCaller;
  using LoadTask = std::shared_ptr<LazyLoad>;
  // Finds or creates the shared lazy load and joins `caller` to it.
  std::pair<LoadTask, bool> loadTaskForEnsureLoaded(std::shared_ptr<LazyLoadCaller> caller);
  std::shared_ptr<SpeechEngine> createSpeechEngine(const std::filesystem::path& modelFolder);
  void downloadModelIfNeededNow(const ProgressCallback& progressCallback, std::stop_token stopToken);
  std::filesystem::path downloadModelWithRetry(std::optional<std::string> variant,
                                               const std::filesystem::path& modelDir,
                                               ProgressCallback progressCallback, int maxRetries,
                                               std::stop_token stopToken);
  void handleDownloadProgress(double fraction, const ProgressCallback& progressCallback) const;
  enum class EngineSlot { primary, alternate, preview };
  std::future<std::optional<std::string>> startTranscription(std::span<const float> samples, EngineSlot slot);
  std::optional<std::string> transcribeWith(std::shared_ptr<SpeechEngine> engine, std::vector<float> samples);
  std::optional<std::string> transcribePreviewWith(std::shared_ptr<SpeechEngine> engine,
                                                   std::vector<float> samples);
  std::optional<TranscriptionOutput> transcribeWithMetrics(std::shared_ptr<SpeechEngine> engine,
                                                           std::vector<float> samples);
  std::shared_ptr<SpeechEngine> primaryEngine() const;
  // Where transcription times are read.
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  Clock clock_ = [] { return std::chrono::steady_clock::now(); };

  const std::shared_ptr<const TranscriptionPathProvider> pathProvider_;
  const Logger log_;
  const PrivacyLogger privacyLog_;
  const MemoryMonitor memoryMonitor_;
  const DictionaryPromptProvider dictionaryPromptProvider_;
  const VerboseLoggingEnabled verboseLoggingEnabled_;
  mutable std::mutex kitLock_;
  std::shared_ptr<SpeechEngine> speechEngine_;           // guarded by kitLock_
  std::shared_ptr<SpeechEngine> alternateSpeechEngine_;
  mutable std::mutex rawTranscriptionLock_;
  std::string lastRawTranscription_;                     // guarded by rawTranscriptionLock_
  // Not mutable, so const lookups such as findExistingModelFolder can read this path but cannot
  // fill it in.
  std::optional<std::filesystem::path> cachedModelFolder_;
  std::optional<std::string> alternateModelVariant_;
  // Null while no load is recorded. Because the future sits behind a shared_ptr, two loads can be
  // told apart by comparing pointers.
  LoadTask loadingTask_;                                 // guarded by kitLock_

  const std::shared_ptr<SpeechEngineFactory> speechEngineFactory_;
  // Weak, since a strong reference to itself would keep the engine alive for good. Work that locks
  // it must expect null once the last owner has let go.
  std::weak_ptr<TranscriptionEngine> weakSelf_;
  // Returns nothing, unlike sleepFor, so code that waits through it has to ask the stop token
  // whether the wait was cut short. Not const, so it can be replaced after construction.
  Sleeper retrySleep_;
};

}  // namespace tavelo

#include <tavelo/Transcription/TranscriptionEngine.hpp>

#include <tavelo/Platform/Runtime.hpp>
#include <tavelo/Platform/Settings.hpp>
#include <tavelo/Transcription/WhisperModelCatalog.hpp>

namespace tavelo {

namespace {
// The getter and the setter below share this key; under a different key a choice stored earlier is
// no longer found and the default applies.
constexpr const char* kActiveVariantKey = "whisperModelVariant";
constexpr const char* kDefaultVariant = "base.en";

void realRetrySleep(std::chrono::seconds duration, std::stop_token token) { sleepFor(duration, std::move(token)); }
}  // namespace

std::shared_ptr<TranscriptionEngine> TranscriptionEngine::create(
    std::shared_ptr<const TranscriptionPathProvider> pathProvider, Logger logger, PrivacyLogger privacyLogger,
    MemoryMonitor memoryMonitor, DictionaryPromptProvider dictionaryPromptProvider,
    VerboseLoggingEnabled verboseLoggingEnabled, std::shared_ptr<SpeechEngineFactory> speechEngineFactory) {
  std::shared_ptr<TranscriptionEngine> engine(new TranscriptionEngine(
      std::move(pathProvider), std::move(logger), std::move(privacyLogger), std::move(memoryMonitor),
      std::move(dictionaryPromptProvider), std::move(verboseLoggingEnabled), std::move(speechEngineFactory)));
  // Must follow the construction: while the constructor runs, no shared_ptr owns the engine yet.
  engine->weakSelf_ = engine;
  return engine;
}

TranscriptionEngine::TranscriptionEngine(std::shared_ptr<const TranscriptionPathProvider> pathProvider, Logger logger,
                                         PrivacyLogger privacyLogger, MemoryMonitor memoryMonitor,
                                         DictionaryPromptProvider dictionaryPromptProvider,
                                         VerboseLoggingEnabled verboseLoggingEnabled,
                                         std::shared_ptr<SpeechEngineFactory> speechEngineFactory)
    : pathProvider_(std::move(pathProvider)),
      log_(std::move(logger)),
      privacyLog_(std::move(privacyLogger)),
      memoryMonitor_(std::move(memoryMonitor)),
      dictionaryPromptProvider_(std::move(dictionaryPromptProvider)),
      verboseLoggingEnabled_(std::move(verboseLoggingEnabled)),
      speechEngineFactory_(std::move(speechEngineFactory)),
      retrySleep_(realRetrySleep) {}

TranscriptionEngine::~TranscriptionEngine() = default;

const std::vector<std::string>& TranscriptionEngine::availableVariants() {
  return WhisperModelCatalog::availableVariants();
}
const std::unordered_map<std::string, int>& TranscriptionEngine::variantSizes() {
  return WhisperModelCatalog::variantSizes();
}
const std::vector<std::string>& TranscriptionEngine::recommendedVariants() {
  return WhisperModelCatalog::recommendedVariants();
}
const std::unordered_map<std::string, std::string>& TranscriptionEngine::variantDescriptions() {
  return WhisperModelCatalog::variantDescriptions();
}

// Answers "base.en" both when there is no settings suite and when the suite holds no string under
// the key. A stored name is returned as it is, without a lookup in the catalog.
std::string TranscriptionEngine::activeModelVariant() const {
  if (auto suite = SettingsSuite::standard()) {
    if (auto value = suite->string(kActiveVariantKey)) return *value;
  }
  return kDefaultVariant;
}

// Does nothing without a settings suite; the getter then keeps answering the default.
void TranscriptionEngine::setActiveModelVariant(const std::string& variant) {
  if (auto suite = SettingsSuite::standard()) suite->set(kActiveVariantKey, PropertyList(variant));
}

std::string TranscriptionEngine::lastRawTranscription() const {
  std::lock_guard lock(rawTranscriptionLock_);
  return lastRawTranscription_;
}

// A snapshot: the answer can be out of date as soon as the lock is released. To use the engine,
// take the pointer from primaryEngine() once and test that.
bool TranscriptionEngine::isModelLoaded() const { return primaryEngine() != nullptr; }

// Copies the shared_ptr under the lock, so the caller's engine stays alive even if the member is
// replaced afterwards.
std::shared_ptr<SpeechEngine> TranscriptionEngine::primaryEngine() const {
  std::lock_guard lock(kitLock_);
  return speechEngine_;
}

std::filesystem::path TranscriptionEngine::modelDirectory() const { return pathProvider_->modelDirectory(); }

}  // namespace tavelo

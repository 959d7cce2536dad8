// Loading the primary model, the shared lazy load, and unloading.
#include <tavelo/Platform/Runtime.hpp>
#include <tavelo/Transcription/TranscriptionEngine.hpp>

#include "Transcription/EngineSupport.hpp"
#include "Text/Printf.hpp"

namespace tavelo {

using engine_support::currentErrorDescription;
using engine_support::lastPathComponent;

std::shared_ptr<SpeechEngine> TranscriptionEngine::createSpeechEngine(const std::filesystem::path& modelFolder) {
  SpeechEngineConfiguration configuration;
  configuration.modelFolder = modelFolder.string();
  configuration.tokenizerFolder = modelDirectory();
  configuration.verbose = true;
  configuration.logLevel = SpeechEngineLogLevel::info;
  configuration.prewarm = true;
  configuration.load = true;
  configuration.download = false;
  configuration.useBackgroundDownloadSession = false;
  auto instance = speechEngineFactory_->create(configuration);
  if (!instance) throw std::runtime_error("The speech engine factory returned no instance");
  return instance;
}

void TranscriptionEngine::loadModelNow() {
  std::filesystem::path folder;
  if (cachedModelFolder_) {
    folder = *cachedModelFolder_;
  } else if (auto found = findModelFolder(activeModelVariant(), modelDirectory())) {
    folder = *found;
  } else if (auto existing = findExistingModelFolder()) {
    folder = *existing;
  } else {
    log_("loadModel called but no model folder found");
    throw TranscriptionEngineError::modelNotDownloaded();
  }
  cachedModelFolder_ = folder;

  const double before = memoryMonitor_();
  log_("Loading SpeechEngine model \"" + activeModelVariant() + "\" from: " + lastPathComponent(folder) +
       " | Memory before: " + strprintf("%.0f", before) + " MB");
  const auto start = std::chrono::steady_clock::now();

  std::shared_ptr<SpeechEngine> instance;
  try {
    instance = createSpeechEngine(folder);
  } catch (...) {
    log_("SpeechEngine load FAILED: " + currentErrorDescription());
    throw;
  }
  std::shared_ptr<SpeechEngine> previous;
  {
    std::lock_guard lock(kitLock_);
    previous = std::exchange(speechEngine_, std::move(instance));
  }
  previous.reset();  // outside the lock: freeing a model may take a while

  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double after = memoryMonitor_();
  log_("SpeechEngine \"" + activeModelVariant() + "\" loaded in " + strprintf("%.1f", elapsed) +
       "s | Memory: " + strprintf("%.0f", before) + " \u2192 " + strprintf("%.0f", after) + " MB (+" +
       strprintf("%.0f", after - before) + " MB)");
}

std::future<void> TranscriptionEngine::loadModel() {
  return runAsync([self = weakSelf_.lock()] { self->loadModelNow(); });
}

std::pair<TranscriptionEngine::LoadTask, bool> TranscriptionEngine::loadTaskForEnsureLoaded() {
  std::lock_guard lock(kitLock_);
  if (loadingTask_) return {loadingTask_, false};
  // The body holds the engine weakly, so a pending load never keeps it alive
  // by itself.
  auto task = std::make_shared<const std::shared_future<void>>(runAsync([weak = weakSelf_] {
                                                                  if (auto self = weak.lock()) self->loadModelNow();
                                                                }).share());
  loadingTask_ = task;
  return {task, true};
}

std::future<void> TranscriptionEngine::ensureLoaded() {
  return runAsync([self = weakSelf_.lock()] {
    if (self->primaryEngine()) return;
    const auto [shared, created] = self->loadTaskForEnsureLoaded();
    const LoadTask task = shared;
    self->log_(created ? "Lazy-loading SpeechEngine model..."
                       : "Lazy-loading SpeechEngine model already in progress \u2014 waiting");
    auto clearSlot = [&] {
      std::lock_guard lock(self->kitLock_);
      // A newer load may already sit in the slot after a failure; it is not ours to clear.
      if (self->loadingTask_ == task) self->loadingTask_.reset();
    };
    try {
      task->get();
    } catch (...) {
      clearSlot();
      throw;
    }
    clearSlot();
  });
}

void TranscriptionEngine::unloadModel() {
  const double before = memoryMonitor_();
  const std::string name = activeModelVariant();
  std::shared_ptr<SpeechEngine> previous;
  {
    std::lock_guard lock(kitLock_);
    previous = std::move(speechEngine_);
  }
  previous.reset();
  const double after = memoryMonitor_();
  log_("SpeechEngine \"" + name + "\" unloaded | Memory: " + strprintf("%.0f", before) + " \u2192 " +
       strprintf("%.0f", after) + " MB (" + strprintf("%.0f", after - before) + " MB)");
}

}  // namespace tavelo

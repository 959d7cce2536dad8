// The alternate model: loading it beside the primary, dropping it, and
// promoting it to primary.
#include <tavelo/Platform/Runtime.hpp>
#include <tavelo/Transcription/TranscriptionEngine.hpp>

#include "Transcription/EngineSupport.hpp"
#include "Text/Printf.hpp"

namespace tavelo {

using engine_support::kDownloadAttempts;

namespace {

// Runs the callback on the main actor and returns once it has run there.
void deliverOnMainActorAndWait(const TranscriptionEngine::ProgressCallback& progressCallback, double fraction) {
  if (!progressCallback) return;
  auto delivered = std::make_shared<std::promise<void>>();
  auto done = delivered->get_future();
  MainActor::post([progressCallback, fraction, delivered] {
    // A failing progress report neither stops the load nor the host's other
    // main-actor jobs.
    try {
      progressCallback(fraction);
    } catch (...) {
    }
    delivered->set_value();
  });
  done.wait();
}

}  // namespace

std::future<void> TranscriptionEngine::loadAlternateModel(std::string variant, ProgressCallback progressCallback,
                                                          std::stop_token stopToken) {
  return runAsync([self = weakSelf_.lock(), variant = std::move(variant),
                   progressCallback = std::move(progressCallback), stopToken = std::move(stopToken)] {
    TranscriptionEngine& engine = *self;
    engine.log_("\U0001F504 Loading alternate model: " + variant);
    const std::filesystem::path directory = engine.modelDirectory();
    std::filesystem::create_directories(directory);

    std::filesystem::path folder;
    if (auto found = engine.findModelFolder(variant, directory)) {
      folder = *found;
      engine.log_("\U0001F504 Alternate model \"" + variant + "\" already on disk");
      deliverOnMainActorAndWait(progressCallback, 1.0);
    } else {
      engine.log_("\U0001F504 Downloading alternate model \"" + variant + "\"");
      folder = engine.downloadModelWithRetry(variant, directory, progressCallback, kDownloadAttempts, stopToken);
    }

    const double before = engine.memoryMonitor_();
    std::shared_ptr<SpeechEngine> instance = engine.createSpeechEngine(folder);
    // Instance and variant change together; the replaced instance goes after.
    std::shared_ptr<SpeechEngine> previous = std::exchange(engine.alternateSpeechEngine_, std::move(instance));
    engine.alternateModelVariant_ = variant;
    previous.reset();
    const double after = engine.memoryMonitor_();
    engine.log_("\U0001F504 Alternate model \"" + variant + "\" loaded | Memory: +" + strprintf("%.0f", after - before) +
                " MB");
  });
}

void TranscriptionEngine::unloadAlternateModel() {
  const double before = memoryMonitor_();
  std::shared_ptr<SpeechEngine> previous = std::move(alternateSpeechEngine_);
  alternateModelVariant_.reset();
  previous.reset();
  const double after = memoryMonitor_();
  log_("\U0001F504 Alternate model unloaded | Memory: " + strprintf("%.0f", before) + " \u2192 " +
       strprintf("%.0f", after) + " MB");
}

void TranscriptionEngine::promoteAlternateModel() {
  if (!alternateModelVariant_) return;
  const std::string variant = *alternateModelVariant_;
  const double before = memoryMonitor_();
  std::shared_ptr<SpeechEngine> previous;
  {
    std::lock_guard lock(kitLock_);
    previous = std::exchange(speechEngine_, alternateSpeechEngine_);
  }
  previous.reset();  // outside the lock: freeing a model may take a while
  alternateSpeechEngine_.reset();
  alternateModelVariant_.reset();
  setActiveModelVariant(variant);
  cachedModelFolder_ = findModelFolder(variant, modelDirectory());
  const double after = memoryMonitor_();
  log_("\U0001F504 Promoted \"" + variant + "\" to primary model | Memory: " + strprintf("%.0f", before) + " \u2192 " +
       strprintf("%.0f", after) + " MB");
}

}  // namespace tavelo

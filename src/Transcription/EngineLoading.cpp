// Loading the primary model, the shared lazy load, and unloading.
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

#include <tavelo/Platform/Runtime.hpp>
#include <tavelo/Transcription/TranscriptionEngine.hpp>

#include "Transcription/EngineSupport.hpp"
#include "Text/Printf.hpp"

namespace tavelo {

using engine_support::currentErrorDescription;
using engine_support::lastPathComponent;

// Builds an engine from files already on disk, with downloading switched off. The tokenizer folder
// is the common model directory, not the folder of the variant. A null result from the factory
// becomes an exception, so callers need no null check.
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

// Takes the folder from the first source that has one: the cached path, the active variant's
// folder, then any existing model folder. Always builds a new instance, even if one is already
// loaded.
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
  // Stored before the load, so after a failed load the next try starts from the same folder
  // without a search.
  cachedModelFolder_ = folder;

  const double before = memoryMonitor_();
  log_("Loading SpeechEngine model \"" + activeModelVariant() + "\" from: " + lastPathComponent(folder) +
       " | Memory before: " + strprintf("%.0f", before) + " MB");
  const auto start = std::chrono::steady_clock::now();

  // The new instance is built without the lock and the old one stays in use until the swap. A
  // failed load therefore leaves the previous model in place, at the price of both being in memory
  // for a while.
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
  // Measured after the old instance was released here, so the difference is the net effect of the
  // swap, not the size of the new model alone.
  const double after = memoryMonitor_();
  log_("SpeechEngine \"" + activeModelVariant() + "\" loaded in " + strprintf("%.1f", elapsed) +
       "s | Memory: " + strprintf("%.0f", before) + " \u2192 " + strprintf("%.0f", after) + " MB (+" +
       strprintf("%.0f", after - before) + " MB)");
}

// Loads unconditionally and bypasses loadingTask_, so it neither joins a pending lazy load nor is
// joined by one.
std::future<void> TranscriptionEngine::loadModel() {
  return runAsync([self = weakSelf_.lock()] { self->loadModelNow(); });
}

// The shared lazy load. Its callers hold no worker while it runs: a caller
// joins the load when it finds or creates it (under kitLock_, so nobody joins
// a load that has ended), and the loading job settles every caller when it
// ends. A caller's future completes only after its own log line is out, so
// each caller is settled twice, by the load and by itself, and the second
// settles it. No copy of the load's error outlives the handing over to the
// callers' futures.
struct TranscriptionEngine::LazyLoadCaller {
  // `own`: the caller's own step (a failure there wins over the load's).
  void settle(std::exception_ptr error, bool own) {
    std::exception_ptr outcome;
    std::promise<void> done;
    {
      std::lock_guard lock(mutex);
      (own ? ownError : loadError) = std::move(error);
      if (++events < 2) return;
      outcome = ownError ? std::move(ownError) : std::move(loadError);
      ownError = loadError = nullptr;
      done = std::move(promise);
    }
    // Set and let go of at once: nothing of this caller outlives the hand-over.
    if (outcome) {
      done.set_exception(std::move(outcome));
    } else {
      done.set_value();
    }
  }

  std::promise<void> promise;
  std::mutex mutex;
  int events = 0;
  std::exception_ptr ownError;
  std::exception_ptr loadError;
};

struct TranscriptionEngine::LazyLoad {
  std::mutex mutex;
  std::vector<std::shared_ptr<LazyLoadCaller>> callers;
};

std::pair<TranscriptionEngine::LoadTask, bool> TranscriptionEngine::loadTaskForEnsureLoaded(
    std::shared_ptr<LazyLoadCaller> caller) {
  LoadTask task;
  {
    std::lock_guard lock(kitLock_);
    if (loadingTask_) {
      std::lock_guard join(loadingTask_->mutex);
      loadingTask_->callers.push_back(std::move(caller));
      return {loadingTask_, false};
    }
    task = std::make_shared<LazyLoad>();
    task->callers.push_back(std::move(caller));
    loadingTask_ = task;
  }
  // Ends the load: empties the slot while the engine is there to hold it,
  // then settles everyone who joined.
  auto end = [task](const std::shared_ptr<TranscriptionEngine>& self, std::exception_ptr error) {
    if (self) {
      std::lock_guard lock(self->kitLock_);
      if (self->loadingTask_ == task) self->loadingTask_.reset();
    }
    std::vector<std::shared_ptr<LazyLoadCaller>> callers;
    {
      std::lock_guard lock(task->mutex);
      callers.swap(task->callers);
    }
    for (std::size_t i = 0; i < callers.size(); ++i) {
      callers[i]->settle(i + 1 < callers.size() ? error : std::move(error), false);
    }
  };
  // The body holds the engine weakly, so a pending load never keeps it alive
  // by itself.
  try {
    WorkerPool::shared().post([weak = weakSelf_, end] {
      std::exception_ptr error;
      auto self = weak.lock();
      if (self) {
        try {
          self->loadModelNow();
        } catch (...) {
          error = std::current_exception();
        }
      }
      end(self, std::move(error));
    });
  } catch (...) {
    end(weakSelf_.lock(), std::current_exception());
  }
  return {task, true};
}

std::future<void> TranscriptionEngine::ensureLoaded() {
  auto caller = std::make_shared<LazyLoadCaller>();
  auto future = caller->promise.get_future();
  WorkerPool::shared().post([self = weakSelf_.lock(), caller] {
    bool joined = false;
    try {
      if (self->primaryEngine()) return caller->promise.set_value();
      const bool created = self->loadTaskForEnsureLoaded(caller).second;
      joined = true;
      self->log_(created ? "Lazy-loading SpeechEngine model..."
                         : "Lazy-loading SpeechEngine model already in progress \u2014 waiting");
      caller->settle(nullptr, true);
    } catch (...) {
      if (joined) {
        caller->settle(std::current_exception(), true);
      } else {
        caller->promise.set_exception(std::current_exception());
      }
    }
  });
  return future;
}

// Drops the engine's own reference to the primary model. A transcription in progress holds another
// one, so the memory is freed only when that call ends. cachedModelFolder_ stays set, and the next
// load needs no search.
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

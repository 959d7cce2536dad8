#include "support/ScriptedSpeechEngine.hpp"

#include <stdexcept>
#include <thread>

namespace tavelo::testing {

void Gate::open() {
  std::lock_guard lock(mutex_);
  open_ = true;
  // Wakes both held callers and threads in waitForWaiters, since they share one condition
  // variable. The gate never closes again, so later callers pass straight through.
  changed_.notify_all();
}

void Gate::wait() {
  std::unique_lock lock(mutex_);
  ++waiters_;
  // Announces the new waiter to waitForWaiters. With a count of 2, the first arrival leaves that
  // thread waiting and the second lets it go on.
  changed_.notify_all();
  changed_.wait(lock, [&] { return open_; });
  --waiters_;
}

void Gate::waitForWaiters(std::size_t count) {
  std::unique_lock lock(mutex_);
  // An open gate also ends this wait, because callers may already have passed and lowered waiters_
  // below the count.
  changed_.wait(lock, [&] { return waiters_ >= count || open_; });
}

// Counts itself as live from construction to destruction, and keeps the factory alive so that a
// decode can still reach the script.
class ScriptedSpeechEngineFactory::Instance final : public SpeechEngine {
 public:
  Instance(std::shared_ptr<ScriptedSpeechEngineFactory> factory, std::shared_ptr<std::atomic<std::size_t>> live)
      : factory_(std::move(factory)), live_(std::move(live)) {
    ++*live_;
  }
  ~Instance() override { --*live_; }
  std::vector<TranscriptionResult> transcribe(std::span<const float> audio, const DecodingOptions& options) override {
    return factory_->decode(audio, options);
  }

 private:
  std::shared_ptr<ScriptedSpeechEngineFactory> factory_;
  std::shared_ptr<std::atomic<std::size_t>> live_;
};

void ScriptedSpeechEngineFactory::scriptCreate(CreateStep step) {
  std::lock_guard lock(mutex_);
  createSteps_.push_back(std::move(step));
}

void ScriptedSpeechEngineFactory::scriptTranscribe(TranscribeStep step) {
  std::lock_guard lock(mutex_);
  transcribeSteps_.push_back(std::move(step));
}

void ScriptedSpeechEngineFactory::scriptDownload(DownloadStep step) {
  std::lock_guard lock(mutex_);
  downloadSteps_.push_back(std::move(step));
}

void ScriptedSpeechEngineFactory::setDefaultResults(std::vector<TranscriptionResult> results) {
  std::lock_guard lock(mutex_);
  defaultResults_ = std::move(results);
}

void ScriptedSpeechEngineFactory::downloadThroughHub(bool enabled) {
  std::lock_guard lock(mutex_);
  throughHub_ = enabled;
}

std::shared_ptr<SpeechEngine> ScriptedSpeechEngineFactory::create(const SpeechEngineConfiguration& configuration) {
  // With no step queued, this default has no gate, delay or error, so creation falls through to
  // success.
  CreateStep step;
  {
    std::lock_guard lock(mutex_);
    ++creations_;
    configurations_.push_back(configuration);
    if (!createSteps_.empty()) {
      step = std::move(createSteps_.front());
      createSteps_.pop_front();
    }
  }
  // Waits outside the lock; otherwise a held creation would block the test from reading
  // creations() or adding steps.
  if (step.gate) step.gate->wait();
  if (step.delay.count() > 0) std::this_thread::sleep_for(step.delay);
  if (step.error) std::rethrow_exception(step.error);
  // shared_from_this needs the factory to be owned by a shared_ptr; on a stack object it throws
  // bad_weak_ptr.
  return std::make_shared<Instance>(shared_from_this(), live_);
}

std::vector<TranscriptionResult> ScriptedSpeechEngineFactory::decode(std::span<const float> audio,
                                                                     const DecodingOptions& options) {
  std::optional<TranscribeStep> step;
  std::vector<TranscriptionResult> results;
  {
    std::lock_guard lock(mutex_);
    decodes_.push_back({std::vector<float>(audio.begin(), audio.end()), options});
    if (!transcribeSteps_.empty()) {
      step = std::move(transcribeSteps_.front());
      transcribeSteps_.pop_front();
    } else {
      results = defaultResults_;
    }
  }
  if (!step) return results;
  if (step->gate) step->gate->wait();
  if (step->delay.count() > 0) std::this_thread::sleep_for(step->delay);
  if (step->effect) step->effect();
  if (step->error) std::rethrow_exception(step->error);
  return step->results;
}

std::filesystem::path ScriptedSpeechEngineFactory::download(const SpeechEngineDownloadRequest& request) {
  std::optional<DownloadStep> step;
  {
    std::unique_lock lock(mutex_);
    downloads_.push_back(request);
    if (throughHub_) {
      // Releases the mutex before the real download, which may be slow or call back into the test.
      // Scripted steps stay queued on this path.
      lock.unlock();
      return defaultSpeechEngineFactory()->download(request);
    }
    if (!downloadSteps_.empty()) {
      step = std::move(downloadSteps_.front());
      downloadSteps_.pop_front();
    }
  }
  if (!step) throw std::runtime_error("no download scripted");
  // Progress comes before the delay and the error, so a failing step can still report 0.5 first.
  // The effect runs only when no error is set.
  for (double fraction : step->progress) {
    if (request.progress) request.progress(fraction);
  }
  if (step->delay.count() > 0) std::this_thread::sleep_for(step->delay);
  if (step->error) std::rethrow_exception(step->error);
  if (step->effect) step->effect(request);
  return step->folder;
}

std::size_t ScriptedSpeechEngineFactory::creations() const {
  std::lock_guard lock(mutex_);
  return creations_;
}

std::vector<SpeechEngineConfiguration> ScriptedSpeechEngineFactory::configurations() const {
  std::lock_guard lock(mutex_);
  return configurations_;
}

std::vector<RecordedDecode> ScriptedSpeechEngineFactory::decodes() const {
  std::lock_guard lock(mutex_);
  return decodes_;
}

std::vector<SpeechEngineDownloadRequest> ScriptedSpeechEngineFactory::downloads() const {
  std::lock_guard lock(mutex_);
  return downloads_;
}

std::size_t ScriptedSpeechEngineFactory::liveInstances() const { return live_->load(); }

TranscriptionResult textResult(std::string text, float avgLogprob) {
  TranscriptionResult result;
  // Copied here because the segment takes the same string by move below.
  result.text = text;
  TranscriptionSegment segment;
  segment.text = std::move(text);
  segment.avgLogprob = avgLogprob;
  segment.compressionRatio = 1.5f;
  segment.noSpeechProb = 0.1f;
  segment.tokens = {1, 2, 3};
  result.segments.push_back(std::move(segment));
  return result;
}

}  // namespace tavelo::testing

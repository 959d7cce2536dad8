// The scripted speech engine: returns chosen results and errors after chosen
// delays, counts creations and records every value it receives.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <tavelo/Platform/SpeechEngine.hpp>

namespace tavelo::testing {

// Holds callers at a point until released.
class Gate {
 public:
  void open();
  void wait();
  // Waits until `count` callers are held at the gate.
  void waitForWaiters(std::size_t count);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  std::size_t waiters_ = 0;
};

struct CreateStep {
  std::chrono::milliseconds delay{0};
  std::exception_ptr error;
  std::shared_ptr<Gate> gate;  // when set, creation waits for it to open
};

struct TranscribeStep {
  std::vector<TranscriptionResult> results;
  std::exception_ptr error;
  std::chrono::milliseconds delay{0};
  std::shared_ptr<Gate> gate;
  // Runs before the results or the error come back, e.g. to move a test clock.
  std::function<void()> effect;
};

struct DownloadStep {
  std::filesystem::path folder;  // returned on success
  std::exception_ptr error;
  std::vector<double> progress;  // reported before finishing
  std::chrono::milliseconds delay{0};
  // Runs before the folder is returned, e.g. to put files on disk.
  std::function<void(const SpeechEngineDownloadRequest&)> effect;
};

struct RecordedDecode {
  std::vector<float> samples;
  DecodingOptions options;
};

class ScriptedSpeechEngineFactory final : public SpeechEngineFactory,
                                          public std::enable_shared_from_this<ScriptedSpeechEngineFactory> {
 public:
  // Steps are taken in order; when none is left, creation succeeds at once,
  // a decode returns `defaultResults` and a download fails.
  void scriptCreate(CreateStep step);
  void scriptTranscribe(TranscribeStep step);
  void scriptDownload(DownloadStep step);
  void setDefaultResults(std::vector<TranscriptionResult> results);
  // Downloads go to the real model-hub downloader instead of the script.
  void downloadThroughHub(bool enabled);

  std::shared_ptr<SpeechEngine> create(const SpeechEngineConfiguration& configuration) override;
  std::filesystem::path download(const SpeechEngineDownloadRequest& request) override;

  std::size_t creations() const;
  std::vector<SpeechEngineConfiguration> configurations() const;
  std::vector<RecordedDecode> decodes() const;
  std::vector<SpeechEngineDownloadRequest> downloads() const;
  // Instances created and not yet destroyed.
  std::size_t liveInstances() const;

 private:
  class Instance;
  friend class Instance;
  std::vector<TranscriptionResult> decode(std::span<const float> audio, const DecodingOptions& options);

  mutable std::mutex mutex_;
  std::deque<CreateStep> createSteps_;
  std::deque<TranscribeStep> transcribeSteps_;
  std::deque<DownloadStep> downloadSteps_;
  std::vector<TranscriptionResult> defaultResults_;
  std::vector<SpeechEngineConfiguration> configurations_;
  std::vector<RecordedDecode> decodes_;
  std::vector<SpeechEngineDownloadRequest> downloads_;
  std::size_t creations_ = 0;
  bool throughHub_ = false;
  std::shared_ptr<std::atomic<std::size_t>> live_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// One result with the given text and one segment.
TranscriptionResult textResult(std::string text, float avgLogprob = -0.2f);

}  // namespace tavelo::testing

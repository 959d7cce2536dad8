// The speech engine for Whisper-family models, as the library uses it: create
// an instance from a model folder, transcribe 16 kHz mono samples, download
// one variant from a model hub. A host plugs a real decoder in through
// SpeechEngineFactory.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include <tavelo/Export.hpp>

namespace tavelo {

enum class SpeechEngineLogLevel { debug, info, error, none };

// Settings an instance is created from. Absent means the speech engine's own
// default or component.
struct SpeechEngineConfiguration {
  std::optional<std::string> modelName;
  std::optional<std::filesystem::path> downloadBase;
  std::optional<std::string> modelRepository;
  std::optional<std::string> modelToken;
  std::optional<std::string> modelEndpoint;
  std::optional<std::string> modelFolder;
  std::optional<std::filesystem::path> tokenizerFolder;
  std::optional<std::string> computeOptions;
  std::optional<std::string> audioInputConfig;
  std::optional<std::string> audioProcessor;
  std::optional<std::string> featureExtractor;
  std::optional<std::string> audioEncoder;
  std::optional<std::string> textDecoder;
  std::optional<std::vector<std::string>> logitsFilters;
  std::optional<std::string> segmentSeeker;
  std::optional<std::string> voiceActivityDetector;
  bool verbose = false;
  SpeechEngineLogLevel logLevel = SpeechEngineLogLevel::none;
  bool prewarm = false;
  bool load = false;
  bool download = false;
  bool useBackgroundDownloadSession = false;
};

enum class DecodingTask { transcribe, translate };
enum class ChunkingStrategy { vad };

// Options of one decode. Absent means the speech engine's own default.
struct DecodingOptions {
  bool verbose = false;
  DecodingTask task = DecodingTask::transcribe;
  std::optional<std::string> language;
  float temperature = 0.0f;
  float temperatureIncrementOnFallback = 0.2f;
  int temperatureFallbackCount = 5;
  int sampleLength = 224;
  int topK = 5;
  bool usePrefillPrompt = true;
  bool usePrefillCache = true;
  std::optional<bool> detectLanguage;
  bool skipSpecialTokens = false;
  bool withoutTimestamps = false;
  bool wordTimestamps = false;
  std::optional<float> maxInitialTimestamp;
  std::optional<float> maxWindowSeek;
  std::vector<float> clipTimestamps;
  float windowClipTime = 1.0f;
  std::optional<std::vector<int>> promptTokens;
  std::optional<std::vector<int>> prefixTokens;
  bool suppressBlank = false;
  std::optional<std::vector<int>> suppressTokens;
  std::optional<float> compressionRatioThreshold;
  std::optional<float> logProbThreshold;
  std::optional<float> firstTokenLogProbThreshold;
  std::optional<float> noSpeechThreshold;
  std::optional<int> concurrentWorkerCount;
  std::optional<ChunkingStrategy> chunkingStrategy;
};

struct TranscriptionSegment {
  std::string text;
  float avgLogprob = 0.0f;
  float compressionRatio = 0.0f;
  float noSpeechProb = 0.0f;
  std::vector<int> tokens;
};

struct TranscriptionResult {
  std::string text;
  std::vector<TranscriptionSegment> segments;
};

// One loaded model. Dropping the last reference unloads it.
class TAVELO_EXPORT SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;
  // Decodes 16 kHz mono samples into results in audio order. Blocks the
  // calling worker; reports failure by throwing.
  virtual std::vector<TranscriptionResult> transcribe(std::span<const float> audio,
                                                      const DecodingOptions& options) = 0;
};

// What the download of one variant is given.
struct SpeechEngineDownloadRequest {
  std::string variant;
  std::filesystem::path downloadBase;
  bool useBackgroundSession = false;
  std::string repository;
  std::optional<std::string> token;
  std::string endpoint;
  // Completed fraction (0 to 1), reported from the transfer thread.
  std::function<void(double)> progress;
  // The operation's stop token: a stop cuts the download's waits short (a
  // rate limit's, another download's of the same variant) and fails the
  // attempt. Empty by default.
  std::stop_token stopToken;
};

class TAVELO_EXPORT SpeechEngineFactory {
 public:
  virtual ~SpeechEngineFactory() = default;
  // Returns only when the instance is ready to transcribe, or throws. Called
  // on a worker thread; may block for as long as loading takes.
  virtual std::shared_ptr<SpeechEngine> create(const SpeechEngineConfiguration& configuration) = 0;
  // Downloads one variant below the download base and returns its local
  // folder, or throws. Called on a worker thread.
  virtual std::filesystem::path download(const SpeechEngineDownloadRequest& request) = 0;
};

// Thrown by the platform's own factory: no decoder for the compiled model
// bundles exists on this platform.
class TAVELO_EXPORT SpeechEngineUnavailableError : public std::runtime_error {
 public:
  SpeechEngineUnavailableError();
};

// The platform's factory: creation fails with SpeechEngineUnavailableError,
// download fetches the variant from the model hub.
TAVELO_EXPORT std::shared_ptr<SpeechEngineFactory> defaultSpeechEngineFactory();

}  // namespace tavelo

// The transcription paths: the full path on the primary or the alternate
// model, and the unfiltered preview.
#include <cmath>
#include <ctime>

#include <tavelo/Platform/Runtime.hpp>
#include <tavelo/Transcription/HallucinationFilter.hpp>
#include <tavelo/Transcription/TranscriptionEngine.hpp>

#include "Audio/WAVFormat.hpp"
#include "Transcription/EngineSupport.hpp"
#include "Text/Printf.hpp"
#include "Text/UnicodeText.hpp"
#include "Platform/Console.hpp"
#include "Platform/StandardLocations.hpp"

namespace tavelo {

using engine_support::currentErrorDescription;

namespace {

constexpr std::size_t kSampleRate = 16000;
constexpr std::size_t kMinimumSamples = 24000;
constexpr float kChunkingThreshold = 25.0f;
constexpr float kWordRateMinimumDuration = 10.0f;
constexpr float kLowWordRate = 0.5f;
constexpr float kSilenceFigure = -100.0f;

DecodingOptions decodingOptions(bool voiceActivityChunking) {
  DecodingOptions options;
  options.verbose = false;
  options.task = DecodingTask::transcribe;
  options.language = "en";
  options.temperature = 0.0f;
  options.temperatureIncrementOnFallback = 0.2f;
  options.temperatureFallbackCount = 5;
  options.sampleLength = 224;
  options.topK = 5;
  options.usePrefillPrompt = true;
  options.usePrefillCache = true;
  options.detectLanguage = std::nullopt;
  options.skipSpecialTokens = false;
  options.withoutTimestamps = false;
  options.wordTimestamps = false;
  options.maxInitialTimestamp = std::nullopt;
  options.maxWindowSeek = std::nullopt;
  options.clipTimestamps = {};
  options.windowClipTime = 1.0f;
  options.promptTokens = std::nullopt;
  options.prefixTokens = std::nullopt;
  options.suppressBlank = false;
  options.suppressTokens = std::nullopt;
  options.compressionRatioThreshold = 2.4f;
  options.logProbThreshold = -1.0f;
  options.firstTokenLogProbThreshold = -1.5f;
  options.noSpeechThreshold = 0.6f;
  options.concurrentWorkerCount = std::nullopt;
  options.chunkingStrategy = voiceActivityChunking ? std::optional(ChunkingStrategy::vad) : std::nullopt;
  return options;
}

// The speech engine is never given less than 1.5 s.
bool padToMinimum(std::vector<float>& samples) {
  if (samples.size() >= kMinimumSamples) return false;
  samples.resize(kMinimumSamples, 0.0f);
  return true;
}

struct Levels {
  float rms;
  float peak;
};

Levels meter(const std::vector<float>& samples) {
  // The sum of squares is added in sample order, one dependent addition after
  // another; the peak's eight independent lanes run in the same pass, in the
  // time those additions wait for each other.
  float sumOfSquares = 0.0f;
  float lanes[8] = {};
  std::size_t i = 0;
  for (; i + 8 <= samples.size(); i += 8) {
    for (std::size_t k = 0; k < 8; ++k) {
      const float x = samples[i + k];
      sumOfSquares += x * x;
      const float a = std::fabs(x);
      lanes[k] = a > lanes[k] ? a : lanes[k];
    }
  }
  float peak = 0.0f;
  for (float lane : lanes) peak = lane > peak ? lane : peak;
  for (; i < samples.size(); ++i) {
    const float x = samples[i];
    sumOfSquares += x * x;
    const float a = std::fabs(x);
    peak = a > peak ? a : peak;
  }
  const float meanSquare = sumOfSquares / static_cast<float>(samples.size());
  return {meanSquare > 0.0f ? 20.0f * std::log10(std::sqrt(meanSquare)) : kSilenceFigure,
          peak > 0.0f ? 20.0f * std::log10(peak) : kSilenceFigure};
}

std::string joinedTrimmedText(const std::vector<TranscriptionResult>& results) {
  std::string joined;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += results[i].text;
  }
  return text::trimWhitespaceAndNewlines(joined);
}

std::size_t wordCount(const std::string& text) {
  std::size_t words = 0;
  bool inWord = false;
  for (char c : text) {
    if (c == ' ') {
      inWord = false;
    } else if (!inWord) {
      inWord = true;
      ++words;
    }
  }
  return words;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

std::future<std::optional<std::string>> TranscriptionEngine::transcribe(std::span<const float> samples) {
  return startTranscription(samples, EngineSlot::primary);
}

std::future<std::optional<std::string>> TranscriptionEngine::transcribeWithAlternate(std::span<const float> samples) {
  return startTranscription(samples, EngineSlot::alternate);
}

std::future<std::optional<std::string>> TranscriptionEngine::transcribePreview(std::span<const float> samples) {
  return startTranscription(samples, EngineSlot::preview);
}

std::future<std::optional<std::string>> TranscriptionEngine::startTranscription(std::span<const float> samples,
                                                                                EngineSlot slot) {
  return runAsync([self = weakSelf_.lock(), slot,
                   samples = std::vector<float>(samples.begin(), samples.end())]() mutable {
    // The counted reference keeps the instance alive for this call, whatever
    // happens to the engine's fields meanwhile.
    auto engine = slot == EngineSlot::alternate ? self->alternateSpeechEngine_ : self->primaryEngine();
    if (!engine) {
      self->log_(slot == EngineSlot::primary     ? "\u26A0\uFE0F transcribe called but speechEngine is nil"
                 : slot == EngineSlot::alternate ? "\u26A0\uFE0F transcribeWithAlternate called but alternateSpeechEngine is nil"
                                                 : "\u26A0\uFE0F transcribePreview called but speechEngine is nil");
      return std::optional<std::string>();
    }
    if (slot == EngineSlot::preview) return self->transcribePreviewWith(std::move(engine), std::move(samples));
    return self->transcribeWith(std::move(engine), std::move(samples));
  });
}

std::optional<std::string> TranscriptionEngine::transcribeWith(std::shared_ptr<SpeechEngine> engine,
                                                               std::vector<float> samples) {
  if (samples.empty()) {
    log_("\u26A0\uFE0F transcribe called with empty samples");
    return std::nullopt;
  }
  const std::size_t original = samples.size();
  if (padToMinimum(samples)) {
    log_(strprintf("\U0001F3A4 Padding short audio (%zu samples) with %zu silence samples", original,
                   kMinimumSamples - original));
  }
  const std::size_t count = samples.size();
  const float duration = static_cast<float>(count) / static_cast<float>(kSampleRate);

  const double memoryBefore = memoryMonitor_();
  const Levels levels = meter(samples);
  log_(strprintf("\U0001F3A4 Transcribing %zu samples (%.1fs) | rms=%.1fdB peak=%.1fdB | Memory: %.0f MB", count,
                 duration, levels.rms, levels.peak, memoryBefore));
  consoleLog(strprintf("[Tavelo][transcribe] samples=%zu rms=%.1fdB peak=%.1fdB", count, levels.rms, levels.peak));

  if (verboseLoggingEnabled_()) {
    const long long seconds = static_cast<long long>(std::time(nullptr));
    const std::string path = locations::homeDirectory().value_or("/").string() + "/Library/Logs/Tav3lo-transcribe-" + std::to_string(seconds) + ".wav";
    // The recording is the user's voice: no other user may read it.
    WAVWriter::writeOwnerOnly16k(samples, path);
    log_("\U0001F3A4 Dumped audio to: " + path);
  }

  const auto start = std::chrono::steady_clock::now();
  const bool chunking = duration > kChunkingThreshold;
  const DecodingOptions options = decodingOptions(chunking);
  if (dictionaryPromptProvider_ && dictionaryPromptProvider_()) {
    log_("\U0001F3A4 Prompt path disabled (SpeechEngine promptTokens bug); using DictionaryProcessor post-strip for "
         "term corrections");
  }
  if (chunking) log_(strprintf("\U0001F3A4 Audio is %.1fs \u2014 using VAD chunking", duration));

  std::vector<TranscriptionResult> results;
  try {
    results = engine->transcribe(samples, options);
  } catch (...) {
    log_("\u274C Transcription FAILED: " + currentErrorDescription());
    throw;
  }

  const std::string raw = joinedTrimmedText(results);
  {
    std::string stored = raw;  // copied, and the old text freed, outside the lock
    std::lock_guard lock(rawTranscriptionLock_);
    lastRawTranscription_.swap(stored);
  }
  const double memoryAfter = memoryMonitor_();
  log_(strprintf("\u2705 Raw transcription in %.1fs | Memory: %.0f \u2192 %.0f MB", secondsSince(start), memoryBefore,
                 memoryAfter));
  privacyLog_("\u2705 Raw text", raw);

  std::string kept = raw;
  if (const RegularExpression* hallucinations = HallucinationFilter::hallucinationRegex()) {
    kept = hallucinations->replacingMatches(raw, "");
  }
  kept = text::trimWhitespaceAndNewlines(kept);
  if (kept.empty()) {
    log_(strprintf("\U0001F6AB Discarded full-hallucination output (%zu chars)", text::graphemeCount(raw)));
    return std::nullopt;
  }
  std::string cleaned = kept;
  if (const RegularExpression* spaces = HallucinationFilter::multiSpaceRegex()) {
    cleaned = spaces->replacingMatches(kept, " ");
  }
  privacyLog_("\u2705 Cleaned text", cleaned);

  if (duration > kWordRateMinimumDuration) {
    const float rate = static_cast<float>(wordCount(cleaned)) / duration;
    if (rate < kLowWordRate) {
      log_(strprintf("\u26A0\uFE0F Low word rate: %.1f words/sec for %.1fs audio \u2014 possible truncation", rate,
                     duration));
    }
  }
  if (cleaned.empty()) return std::nullopt;
  return cleaned;
}

std::optional<std::string> TranscriptionEngine::transcribePreviewWith(std::shared_ptr<SpeechEngine> engine,
                                                                      std::vector<float> samples) {
  if (samples.empty()) return std::nullopt;
  padToMinimum(samples);
  const std::string text = joinedTrimmedText(engine->transcribe(samples, decodingOptions(false)));
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace tavelo

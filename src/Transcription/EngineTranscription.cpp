// The transcription paths: the full path on the primary or the alternate
// model, the unfiltered preview, and the diagnostic path with its measures
// and its one low-confidence retry.
#include <cmath>
#include <cstdint>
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
constexpr float kLowConfidence = -0.5f;
constexpr float kRetryMaximumDuration = 5.0f;
constexpr float kRetryTemperature = 0.2f;

// Marks the diagnostic path's own lines among those it shares with the full
// path; the full path's carry none.
constexpr const char* kMetricsMark = "[metrics] ";

// One set of options for all paths, so preview and full transcription differ only in the chunking
// strategy. The language is fixed to English and detectLanguage is left unset.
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
  // Stays unset even when the dictionary offers a prompt; transcribeWith then merely logs that the
  // prompt path is off.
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
  // The silence goes at the end, so the speech keeps its position from the start. The result tells
  // the caller whether anything was added.
  if (samples.size() >= kMinimumSamples) return false;
  samples.resize(kMinimumSamples, 0.0f);
  return true;
}

// The opening of the full and the diagnostic paths: empty input ends the
// call, in each path's own words; short input is extended, with a line.
bool prepareSamples(std::vector<float>& samples, const TranscriptionEngine::Logger& log, const char* emptyLine) {
  if (samples.empty()) {
    log(emptyLine);
    return false;
  }
  const std::size_t original = samples.size();
  if (padToMinimum(samples)) {
    log(strprintf("\U0001F3A4 Padding short audio (%zu samples) with %zu silence samples", original,
                  kMinimumSamples - original));
  }
  return true;
}

float durationOf(const std::vector<float>& samples) {
  return static_cast<float>(samples.size()) / static_cast<float>(kSampleRate);
}

// The options of a first decode and the lines that go with them. The
// dictionary prompt is asked for, but the decoder's prompt tokens misbehave,
// so it is never passed on.
DecodingOptions firstDecodeOptions(float duration, const TranscriptionEngine::DictionaryPromptProvider& prompt,
                                   const TranscriptionEngine::Logger& log, const char* promptDisabledLine) {
  const bool chunking = duration > kChunkingThreshold;
  DecodingOptions options = decodingOptions(chunking);
  if (prompt && prompt()) log(promptDisabledLine);
  if (chunking) log(strprintf("\U0001F3A4 Audio is %.1fs \u2014 using VAD chunking", duration));
  return options;
}

std::vector<TranscriptionResult> decode(SpeechEngine& engine, const std::vector<float>& samples,
                                        const DecodingOptions& options, const TranscriptionEngine::Logger& log,
                                        const char* mark) {
  try {
    return engine.transcribe(samples, options);
  } catch (...) {
    log(std::string("\u274C ") + mark + "Transcription FAILED: " + currentErrorDescription());
    throw;
  }
}

// Both in decibels relative to an amplitude of 1.0, which is 0 dB.
struct Levels {
  float rms;
  float peak;
};

// Needs at least one sample, since the sum is divided by the count; transcribeWith rejects empty
// input first. A constant 0.5 gives a mean square of 0.25, a root of 0.5 and about -6.0 dB for
// both figures.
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
  // The up to seven samples left after the blocks of eight: 24001 samples make 3000 blocks and one
  // pass here. Without this loop they would be missing from both figures.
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

// Results that bring their own leading space end up with two between them: " Hello" and " world"
// become "Hello  world" after trimming. transcribeWith evens this out later, the preview does not.
std::string joinedTrimmedText(const std::vector<TranscriptionResult>& results) {
  std::string joined;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += results[i].text;
  }
  return text::trimWhitespaceAndNewlines(joined);
}

// Empty when the text was nothing but hallucination.
std::string withoutHallucinations(const std::string& raw) {
  std::string kept = raw;
  if (const RegularExpression* hallucinations = HallucinationFilter::hallucinationRegex()) {
    kept = hallucinations->replacingMatches(raw, "");
  }
  return text::trimWhitespaceAndNewlines(kept);
}

std::string collapsingSpaceRuns(const std::string& text) {
  if (const RegularExpression* spaces = HallucinationFilter::multiSpaceRegex()) {
    return spaces->replacingMatches(text, " ");
  }
  return text;
}

// Counts runs of characters other than the space. A tab or line break does not end a word, so
// "a\nb" counts as one.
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

// Few words over long audio suggest a decode that stopped early; the text is
// kept all the same.
void warnOnLowWordRate(const std::string& cleaned, float duration, const TranscriptionEngine::Logger& log,
                       const char* mark) {
  if (duration <= kWordRateMinimumDuration) return;
  const float rate = static_cast<float>(wordCount(cleaned)) / duration;
  if (rate < kLowWordRate) {
    log(strprintf("\u26A0\uFE0F %sLow word rate: %.1f words/sec for %.1fs audio \u2014 possible truncation", mark,
                  rate, duration));
  }
}

// Means over all segments of a decode, in segment order; 0 without segments.
struct SegmentMeasures {
  float avgLogProb = 0.0f;
  float compressionRatio = 0.0f;
  float noSpeechProb = 0.0f;
  std::int64_t tokenCount = 0;
};

SegmentMeasures measure(const std::vector<TranscriptionResult>& results) {
  SegmentMeasures sums;
  std::size_t segments = 0;
  for (const TranscriptionResult& result : results) {
    for (const TranscriptionSegment& segment : result.segments) {
      sums.avgLogProb += segment.avgLogprob;
      sums.compressionRatio += segment.compressionRatio;
      sums.noSpeechProb += segment.noSpeechProb;
      sums.tokenCount += static_cast<std::int64_t>(segment.tokens.size());
      ++segments;
    }
  }
  if (segments == 0) return sums;
  const float count = static_cast<float>(segments);
  return {sums.avgLogProb / count, sums.compressionRatio / count, sums.noSpeechProb / count, sums.tokenCount};
}

double asSeconds(std::chrono::steady_clock::duration elapsed) {
  return std::chrono::duration<double>(elapsed).count();
}

std::int64_t wholeMilliseconds(std::chrono::steady_clock::duration elapsed) {
  return static_cast<std::int64_t>(asSeconds(elapsed) * 1000.0);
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

std::future<std::optional<TranscriptionOutput>> TranscriptionEngine::transcribeWithDiagnostics(
    std::span<const float> samples) {
  return runAsync([self = weakSelf_.lock(), samples = std::vector<float>(samples.begin(), samples.end())]() mutable {
    // Both decodes of a retry run on this one counted reference.
    auto engine = self->primaryEngine();
    if (!engine) {
      self->log_("\u26A0\uFE0F transcribeWithDiagnostics called but speechEngine is nil");
      return std::optional<TranscriptionOutput>();
    }
    return self->transcribeWithMetrics(std::move(engine), std::move(samples));
  });
}

// Common entry for the three public calls. Preview and primary use the same model and differ in
// the processing afterwards; only the alternate slot selects another instance.
std::future<std::optional<std::string>> TranscriptionEngine::startTranscription(std::span<const float> samples,
                                                                                EngineSlot slot) {
  // The samples are copied before this method returns, because the span does not own them and the
  // caller may reuse the buffer while the task runs. The lambda is mutable so that the copy can be
  // moved on.
  return runAsync([self = weakSelf_.lock(), slot,
                   samples = std::vector<float>(samples.begin(), samples.end())]() mutable {
    // The counted reference keeps the instance alive for this call, whatever
    // happens to the engine's fields meanwhile.
    auto engine = slot == EngineSlot::alternate ? self->alternateSpeechEngine_ : self->primaryEngine();
    // A model that is not loaded gives an empty result, not an exception, and starts no load;
    // callers who want one use ensureLoaded first.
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
  if (!prepareSamples(samples, log_, "\u26A0\uFE0F transcribe called with empty samples")) return std::nullopt;
  const std::size_t count = samples.size();
  const float duration = durationOf(samples);

  const double memoryBefore = memoryMonitor_();
  const Levels levels = meter(samples);
  log_(strprintf("\U0001F3A4 Transcribing %zu samples (%.1fs) | rms=%.1fdB peak=%.1fdB | Memory: %.0f MB", count,
                 duration, levels.rms, levels.peak, memoryBefore));
  consoleLog(strprintf("[Tavelo][transcribe] samples=%zu rms=%.1fdB peak=%.1fdB", count, levels.rms, levels.peak));

  if (verboseLoggingEnabled_()) {
    const long long seconds = static_cast<long long>(std::time(nullptr));
    const std::string path = locations::homeDirectory().value_or("/").string() + "/Library/Logs/Tav3lo-transcribe-" +
                             std::to_string(seconds) + ".wav";
    // The recording is the user's voice: no other user may read it.
    WAVWriter::writeOwnerOnly16k(samples, path);
    log_("\U0001F3A4 Dumped audio to: " + path);
  }

  const auto start = clock_();
  const DecodingOptions options = firstDecodeOptions(
      duration, dictionaryPromptProvider_, log_,
      "\U0001F3A4 Prompt path disabled (SpeechEngine promptTokens bug); using DictionaryProcessor post-strip for "
      "term corrections");
  const std::vector<TranscriptionResult> results = decode(*engine, samples, options, log_, "");

  const std::string raw = joinedTrimmedText(results);
  {
    std::string stored = raw;  // copied, and the old text freed, outside the lock
    std::lock_guard lock(rawTranscriptionLock_);
    lastRawTranscription_.swap(stored);
  }
  const double memoryAfter = memoryMonitor_();
  log_(strprintf("\u2705 Raw transcription in %.1fs | Memory: %.0f \u2192 %.0f MB", asSeconds(clock_() - start),
                 memoryBefore, memoryAfter));
  privacyLog_("\u2705 Raw text", raw);

  const std::string kept = withoutHallucinations(raw);
  if (kept.empty()) {
    log_(strprintf("\U0001F6AB Discarded full-hallucination output (%zu chars)", text::graphemeCount(raw)));
    return std::nullopt;
  }
  const std::string cleaned = collapsingSpaceRuns(kept);
  privacyLog_("\u2705 Cleaned text", cleaned);
  warnOnLowWordRate(cleaned, duration, log_, "");
  if (cleaned.empty()) return std::nullopt;
  return cleaned;
}

// Decodes without chunking, whatever the length, and skips the filter, the logging and
// lastRawTranscription_. An engine exception passes through unlogged.
std::optional<std::string> TranscriptionEngine::transcribePreviewWith(std::shared_ptr<SpeechEngine> engine,
                                                                      std::vector<float> samples) {
  if (samples.empty()) return std::nullopt;
  padToMinimum(samples);
  const std::string text = joinedTrimmedText(engine->transcribe(samples, decodingOptions(false)));
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<TranscriptionOutput> TranscriptionEngine::transcribeWithMetrics(std::shared_ptr<SpeechEngine> engine,
                                                                              std::vector<float> samples) {
  if (!prepareSamples(samples, log_, "\u26A0\uFE0F transcribeWithMetrics called with empty samples")) {
    return std::nullopt;
  }
  const std::size_t count = samples.size();
  const float duration = durationOf(samples);

  // No levels, console line or audio dump on this path.
  const double memoryBefore = memoryMonitor_();
  log_(strprintf("\U0001F3A4 [metrics] Transcribing %zu samples (%.1fs) | Memory: %.0f MB", count, duration,
                 memoryBefore));

  const auto start = clock_();
  const DecodingOptions options = firstDecodeOptions(
      duration, dictionaryPromptProvider_, log_,
      "\U0001F3A4 [metrics] Prompt path disabled (SpeechEngine promptTokens bug); using DictionaryProcessor "
      "post-strip");
  const bool chunking = options.chunkingStrategy.has_value();
  const std::vector<TranscriptionResult> results = decode(*engine, samples, options, log_, kMetricsMark);
  const SegmentMeasures measures = measure(results);

  // Unlike the full path, this one leaves lastRawTranscription alone.
  const std::string raw = joinedTrimmedText(results);
  const double memoryAfter = memoryMonitor_();
  log_(strprintf("\u2705 [metrics] Raw transcription in %.1fs | Memory: %.0f \u2192 %.0f MB",
                 asSeconds(clock_() - start), memoryBefore, memoryAfter));
  privacyLog_("\u2705 [metrics] Raw text", raw);

  const std::string kept = withoutHallucinations(raw);
  if (kept.empty()) {
    // However low the confidence, a discard is not retried.
    log_("\U0001F6AB [metrics] Entire output was hallucination, discarding");
    return std::nullopt;
  }
  const std::string cleaned = collapsingSpaceRuns(kept);
  privacyLog_("\u2705 [metrics] Cleaned text", cleaned);
  warnOnLowWordRate(cleaned, duration, log_, kMetricsMark);

  TranscriptionOutput first(cleaned, raw, measures.avgLogProb, measures.compressionRatio, measures.noSpeechProb,
                            measures.tokenCount, wholeMilliseconds(clock_() - start), chunking, "", false);
  if (!(first.avgLogProb < kLowConfidence && duration < kRetryMaximumDuration)) return first;

  log_(strprintf("\U0001F504 Low confidence (%.2f) on short audio \u2014 retrying with temperature 0.2",
                 first.avgLogProb));
  DecodingOptions retryOptions = options;
  retryOptions.temperature = kRetryTemperature;
  const auto retryStart = clock_();
  const std::vector<TranscriptionResult> retryResults = decode(*engine, samples, retryOptions, log_, kMetricsMark);
  const SegmentMeasures retryMeasures = measure(retryResults);
  const std::string retryRaw = joinedTrimmedText(retryResults);
  // The retry's text keeps its runs of spaces.
  const std::string retryText = withoutHallucinations(retryRaw);
  log_(strprintf("\U0001F504 Retry result: avgLogProb=%.2f (%.1fs)", retryMeasures.avgLogProb,
                 asSeconds(clock_() - retryStart)));
  privacyLog_("\U0001F504 Retry result", retryText);

  if (first.avgLogProb < retryMeasures.avgLogProb && !retryText.empty()) {
    log_("\U0001F504 Retry had higher confidence \u2014 using retry result");
    return TranscriptionOutput(retryText, retryRaw, retryMeasures.avgLogProb, retryMeasures.compressionRatio,
                               retryMeasures.noSpeechProb, retryMeasures.tokenCount,
                               wholeMilliseconds(clock_() - start), chunking, "", true);
  }
  log_("\U0001F504 Original had equal or higher confidence \u2014 keeping original");
  return first;
}

}  // namespace tavelo

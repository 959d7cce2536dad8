// The diagnostic transcription: its record, its measures and its one
// low-confidence retry.
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <stdexcept>
#include <type_traits>

#include <gtest/gtest.h>

#include <tavelo/Transcription/TranscriptionEngine.hpp>

#include "support/EngineFixture.hpp"
#include "support/EngineTestAccess.hpp"

namespace tavelo {
namespace {

using Access = TranscriptionEngineTestAccess;
using testing::EngineFixture;
using testing::Gate;
using testing::makeCompleteModelFolder;
using testing::textResult;
using testing::TranscribeStep;
using namespace std::chrono_literals;

static_assert(std::copyable<TranscriptionOutput>);
static_assert(!std::equality_comparable<TranscriptionOutput>);
static_assert(!std::is_default_constructible_v<TranscriptionOutput>);

const std::string kLowConfidence = "\U0001F504 Low confidence (";
const std::string kUsingRetry = "\U0001F504 Retry had higher confidence \u2014 using retry result";
const std::string kKeepingOriginal = "\U0001F504 Original had equal or higher confidence \u2014 keeping original";
const std::string kDiscarded = "\U0001F6AB [metrics] Entire output was hallucination, discarding";

TranscriptionSegment segment(float avgLogprob, float compressionRatio = 1.5f, float noSpeechProb = 0.1f,
                             std::size_t tokens = 3) {
  TranscriptionSegment s;
  s.avgLogprob = avgLogprob;
  s.compressionRatio = compressionRatio;
  s.noSpeechProb = noSpeechProb;
  s.tokens.assign(tokens, 7);
  return s;
}

TranscriptionResult result(std::string text, std::vector<TranscriptionSegment> segments) {
  TranscriptionResult r;
  r.text = std::move(text);
  r.segments = std::move(segments);
  return r;
}

struct DecodeFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Every field but the temperature.
void expectSameOptionsButTemperature(const DecodingOptions& a, const DecodingOptions& b) {
  EXPECT_EQ(a.verbose, b.verbose);
  EXPECT_EQ(a.task, b.task);
  EXPECT_EQ(a.language, b.language);
  EXPECT_EQ(a.temperatureIncrementOnFallback, b.temperatureIncrementOnFallback);
  EXPECT_EQ(a.temperatureFallbackCount, b.temperatureFallbackCount);
  EXPECT_EQ(a.sampleLength, b.sampleLength);
  EXPECT_EQ(a.topK, b.topK);
  EXPECT_EQ(a.usePrefillPrompt, b.usePrefillPrompt);
  EXPECT_EQ(a.usePrefillCache, b.usePrefillCache);
  EXPECT_EQ(a.detectLanguage, b.detectLanguage);
  EXPECT_EQ(a.skipSpecialTokens, b.skipSpecialTokens);
  EXPECT_EQ(a.withoutTimestamps, b.withoutTimestamps);
  EXPECT_EQ(a.wordTimestamps, b.wordTimestamps);
  EXPECT_EQ(a.maxInitialTimestamp, b.maxInitialTimestamp);
  EXPECT_EQ(a.maxWindowSeek, b.maxWindowSeek);
  EXPECT_EQ(a.clipTimestamps, b.clipTimestamps);
  EXPECT_EQ(a.windowClipTime, b.windowClipTime);
  EXPECT_EQ(a.promptTokens, b.promptTokens);
  EXPECT_EQ(a.prefixTokens, b.prefixTokens);
  EXPECT_EQ(a.suppressBlank, b.suppressBlank);
  EXPECT_EQ(a.suppressTokens, b.suppressTokens);
  EXPECT_EQ(a.compressionRatioThreshold, b.compressionRatioThreshold);
  EXPECT_EQ(a.logProbThreshold, b.logProbThreshold);
  EXPECT_EQ(a.firstTokenLogProbThreshold, b.firstTokenLogProbThreshold);
  EXPECT_EQ(a.noSpeechThreshold, b.noSpeechThreshold);
  EXPECT_EQ(a.concurrentWorkerCount, b.concurrentWorkerCount);
  EXPECT_EQ(a.chunkingStrategy, b.chunkingStrategy);
}

class DiagnosticsTest : public EngineFixture {
 protected:
  void SetUp() override {
    makeCompleteModelFolder(modelDir() / "example_whisper-base.en");
    engine = makeEngine();
    engine->loadModel().get();
    useClock(*engine);
    log.clear();
    memoryReads = 0;
    ::testing::internal::CaptureStderr();
  }

  void TearDown() override {
    const std::string console = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(console.find("[Tavelo]"), std::string::npos) << console;
    expectNoTranscriptText(console);
  }

  // The engine reads the test's clock, which only decodes move on.
  void useClock(TranscriptionEngine& target) {
    Access::setClock(target, [this] {
      return std::chrono::steady_clock::time_point(
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(clockNs.load())));
    });
  }

  // A decode that yields `results` and takes `duration` on the test clock.
  void scriptDecode(std::vector<TranscriptionResult> results, std::chrono::nanoseconds duration = 0ns) {
    factory->scriptTranscribe({.results = std::move(results), .effect = [this, duration] { clockNs += duration.count(); }});
  }

  std::optional<TranscriptionOutput> run(std::size_t samples) {
    return engine->transcribeWithDiagnostics(std::vector<float>(samples, 0.1f)).get();
  }

  std::shared_ptr<TranscriptionEngine> engine;
  std::atomic<std::int64_t> clockNs{1'000'000'000};
};

TEST_F(DiagnosticsTest, ReturnsAFutureOfAnOptionalRecord) {
  using Returned = decltype(engine->transcribeWithDiagnostics(std::span<const float>()));
  static_assert(std::is_same_v<Returned, std::future<std::optional<TranscriptionOutput>>>);
  scriptDecode({result("Zebra", {segment(-0.25f)})});
  std::future<std::optional<TranscriptionOutput>> pending = engine->transcribeWithDiagnostics(std::vector<float>(5));
  const auto output = pending.get();
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->text, "Zebra");
}

TEST_F(DiagnosticsTest, MissingEngineAndEmptyInputAreAnsweredWithNil) {
  EXPECT_EQ(run(0), std::nullopt);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"\u26A0\uFE0F transcribeWithMetrics called with empty samples"}));
  EXPECT_EQ(memoryReads.load(), 0);

  engine->unloadModel();
  log.clear();
  memoryReads = 0;
  EXPECT_EQ(run(24000), std::nullopt);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"\u26A0\uFE0F transcribeWithDiagnostics called but speechEngine is nil"}));
  EXPECT_EQ(memoryReads.load(), 0);
  EXPECT_TRUE(privacy.lines().empty());
  EXPECT_TRUE(factory->decodes().empty());
}

TEST_F(DiagnosticsTest, ShortInputIsPaddedAndNeitherMeteredNorDumped) {
  verbose = true;
  auto prompted = makeEngine([] { return std::optional<std::string>(""); });
  prompted->loadModel().get();
  useClock(*prompted);
  log.clear();
  memoryReads = 0;
  memory = 321.4;
  scriptDecode({result("Zebra", {segment(-0.25f)})});
  prompted->transcribeWithDiagnostics(std::vector<float>(1, 0.5f)).get();

  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "\U0001F3A4 Padding short audio (1 samples) with 23999 silence samples",
                "\U0001F3A4 [metrics] Transcribing 24000 samples (1.5s) | Memory: 321 MB",
                "\U0001F3A4 [metrics] Prompt path disabled (SpeechEngine promptTokens bug); using DictionaryProcessor "
                "post-strip",
                "\u2705 [metrics] Raw transcription in 0.0s | Memory: 321 \u2192 321 MB",
            }));
  const auto decode = factory->decodes().back();
  ASSERT_EQ(decode.samples.size(), 24000u);
  EXPECT_EQ(decode.samples[0], 0.5f);
  EXPECT_EQ(decode.samples[1], 0.0f);
  EXPECT_FALSE(decode.options.promptTokens.has_value());
  EXPECT_EQ(verboseReads.load(), 0);
  EXPECT_EQ(memoryReads.load(), 2);
  EXPECT_EQ(privacy.lines(), (std::vector<std::string>{"\u2705 [metrics] Raw text\tZebra",
                                                       "\u2705 [metrics] Cleaned text\tZebra"}));
}

TEST_F(DiagnosticsTest, SegmentMeasuresAreMeansOverAllSegmentsInOrder) {
  struct Case {
    std::vector<TranscriptionResult> results;
    float avgLogProb, compressionRatio, noSpeechProb;
    std::int64_t tokens;
  };
  const Case cases[] = {
      {{result("Zebra", {segment(-0.8f, 1.2f, 0.1f, 2)}), result("quartz", {segment(-0.4f, 2.0f, 0.3f, 5)})},
       (-0.8f + -0.4f) / 2.0f, (1.2f + 2.0f) / 2.0f, (0.1f + 0.3f) / 2.0f, 7},
      {{result("Zebra", {segment(-0.1f, 1.0f, 0.2f, 1), segment(-0.2f, 3.0f, 0.4f, 0)}),
        result("quartz", {segment(-0.3f, 2.0f, 0.6f, 4)})},
       (-0.1f + -0.2f + -0.3f) / 3.0f, (1.0f + 3.0f + 2.0f) / 3.0f, (0.2f + 0.4f + 0.6f) / 3.0f, 5},
      // Texts without segments: all 0, never retried.
      {{result("Zebra", {}), result("quartz", {})}, 0.0f, 0.0f, 0.0f, 0},
  };
  for (const Case& c : cases) {
    scriptDecode(c.results);
    const auto output = run(80000);
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->text, "Zebra quartz");
    EXPECT_EQ(output->rawText, "Zebra quartz");
    EXPECT_EQ(output->avgLogProb, c.avgLogProb);
    EXPECT_EQ(output->compressionRatio, c.compressionRatio);
    EXPECT_EQ(output->noSpeechProb, c.noSpeechProb);
    EXPECT_EQ(output->tokenCount, c.tokens);
    EXPECT_FALSE(output->wasRetried);
    EXPECT_FALSE(output->hadVADChunking);
    EXPECT_EQ(output->promptTokensUsed, "");
  }
  EXPECT_EQ(factory->decodes().size(), 3u);
  EXPECT_TRUE(log.startingWith(kLowConfidence).empty());
}

TEST_F(DiagnosticsTest, OnlyShortLowConfidenceInputIsRetried) {
  struct Case {
    std::size_t samples;
    std::vector<float> logProbs;
    const char* lowConfidenceLine;  // nullptr: not retried
  };
  const Case cases[] = {
      {79999, {-0.6f}, "\U0001F504 Low confidence (-0.60) on short audio \u2014 retrying with temperature 0.2"},
      {80000, {-0.6f}, nullptr},
      {80000, {-3.0f}, nullptr},
      {24000, {-0.5f}, nullptr},
      {24000, {-0.8f, -0.4f}, "\U0001F504 Low confidence (-0.60) on short audio \u2014 retrying with temperature 0.2"},
  };
  for (const Case& c : cases) {
    log.clear();
    std::vector<TranscriptionSegment> segments;
    for (float p : c.logProbs) segments.push_back(segment(p));
    scriptDecode({result("Zebra", segments)});
    const std::size_t before = factory->decodes().size();
    const auto output = run(c.samples);
    ASSERT_TRUE(output.has_value());
    EXPECT_FALSE(output->wasRetried);
    const auto lines = log.startingWith(kLowConfidence);
    if (c.lowConfidenceLine) {
      EXPECT_EQ(factory->decodes().size(), before + 2) << c.samples;
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], c.lowConfidenceLine);
    } else {
      EXPECT_EQ(factory->decodes().size(), before + 1) << c.samples;
      EXPECT_TRUE(lines.empty()) << c.samples;
    }
  }
}

TEST_F(DiagnosticsTest, TheRetryWinsOnlyWhenMoreConfidentAndNotEmpty) {
  struct Case {
    const char* retryText;
    float retryLogProb;
    bool wins;
    const char* retryLine;
  };
  const Case cases[] = {
      {"quartz", -0.6f, false, "\U0001F504 Retry result: avgLogProb=-0.60 (0.5s)"},
      {"Thank you.", -0.1f, false, "\U0001F504 Retry result: avgLogProb=-0.10 (0.5s)"},
      {"", -0.1f, false, "\U0001F504 Retry result: avgLogProb=-0.10 (0.5s)"},
      {"quartz", -0.59f, true, "\U0001F504 Retry result: avgLogProb=-0.59 (0.5s)"},
  };
  for (const Case& c : cases) {
    log.clear();
    privacy.clear();
    scriptDecode({result("Zebra", {segment(-0.6f)})});
    scriptDecode({result(c.retryText, {segment(c.retryLogProb)})}, 500ms);
    const auto output = run(24000);
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->wasRetried, c.wins) << c.retryText;
    EXPECT_EQ(output->text, c.wins ? c.retryText : "Zebra");
    EXPECT_EQ(output->avgLogProb, c.wins ? c.retryLogProb : -0.6f);
    const auto lines = log.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 2], c.retryLine);
    EXPECT_EQ(lines.back(), c.wins ? kUsingRetry : kKeepingOriginal);
    const std::string retryText = c.retryText == std::string("Thank you.") ? "" : c.retryText;
    EXPECT_EQ(privacy.lines().back(), "\U0001F504 Retry result\t" + retryText);
  }
}

TEST_F(DiagnosticsTest, AWinningRetryDescribesItselfAndItsTimeCoversBothDecodes) {
  scriptDecode({result("Zebra", {segment(-0.9f, 2.2f, 0.5f, 4)})}, 1000ms);
  scriptDecode({result("marble", {segment(-0.3f, 1.1f, 0.2f, 4)}), result("zinc", {segment(-0.1f, 1.3f, 0.4f, 6)})},
               500ms);
  const auto output = run(24000);
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->text, "marble zinc");
  EXPECT_EQ(output->rawText, "marble zinc");
  EXPECT_EQ(output->avgLogProb, (-0.3f + -0.1f) / 2.0f);
  EXPECT_EQ(output->compressionRatio, (1.1f + 1.3f) / 2.0f);
  EXPECT_EQ(output->noSpeechProb, (0.2f + 0.4f) / 2.0f);
  EXPECT_EQ(output->tokenCount, 10);
  EXPECT_EQ(output->transcriptionTimeMs, 1500);
  EXPECT_FALSE(output->hadVADChunking);
  EXPECT_EQ(output->promptTokensUsed, "");
  EXPECT_TRUE(output->wasRetried);

  EXPECT_EQ(log.count("\u2705 [metrics] Raw transcription in 1.0s | Memory: 100 \u2192 100 MB"), 1u);
  EXPECT_EQ(log.count("\U0001F504 Retry result: avgLogProb=-0.20 (0.5s)"), 1u);
  EXPECT_EQ(memoryReads.load(), 2);
  EXPECT_EQ(privacy.lines(), (std::vector<std::string>{"\u2705 [metrics] Raw text\tZebra",
                                                       "\u2705 [metrics] Cleaned text\tZebra",
                                                       "\U0001F504 Retry result\tmarble zinc"}));

  // The retry decodes the same buffer with the same options but the temperature.
  const auto decodes = factory->decodes();
  ASSERT_EQ(decodes.size(), 2u);
  EXPECT_EQ(decodes[1].samples, decodes[0].samples);
  EXPECT_EQ(decodes[0].options.temperature, 0.0f);
  EXPECT_EQ(decodes[1].options.temperature, 0.2f);
  expectSameOptionsButTemperature(decodes[1].options, decodes[0].options);
}

TEST_F(DiagnosticsTest, TheFirstDecodeUsesTheFullPathsOptions) {
  for (std::size_t samples : {24000u, 400001u}) {
    engine->transcribe(std::vector<float>(samples, 0.1f)).get();
    run(samples);
    const auto decodes = factory->decodes();
    const DecodingOptions& full = decodes[decodes.size() - 2].options;
    const DecodingOptions& diagnostic = decodes.back().options;
    EXPECT_EQ(diagnostic.temperature, full.temperature);
    expectSameOptionsButTemperature(diagnostic, full);
  }
  ::testing::internal::GetCapturedStderr();  // the full path's console lines
  ::testing::internal::CaptureStderr();
}

TEST_F(DiagnosticsTest, OnlyTheFirstDecodesTextHasItsSpaceRunsCollapsed) {
  const std::string raw = "Hello Thank you. world";
  // A first decode that is confident enough.
  scriptDecode({result(raw, {segment(-0.2f)})});
  auto output = run(24000);
  ASSERT_TRUE(output.has_value());
  EXPECT_FALSE(output->wasRetried);
  EXPECT_EQ(output->text, "Hello world");
  EXPECT_EQ(output->rawText, raw);

  // A winning retry with the same raw text.
  scriptDecode({result("Zebra", {segment(-0.9f)})});
  scriptDecode({result(raw, {segment(-0.2f)})});
  output = run(24000);
  ASSERT_TRUE(output.has_value());
  EXPECT_TRUE(output->wasRetried);
  EXPECT_EQ(output->text, "Hello  world");
  EXPECT_EQ(output->rawText, raw);
}

TEST_F(DiagnosticsTest, AFirstDecodeOfOnlyHallucinationIsDiscardedWithoutRetry) {
  const std::vector<TranscriptionResult> cases[] = {
      {result("Thank you.", {segment(-0.9f)})},
      {result(" [BLANK_AUDIO]", {segment(-2.0f)}), result("(Beep) ", {segment(-2.0f)})},
      {result("  ", {segment(-0.9f)})},
      {},
  };
  for (const auto& results : cases) {
    log.clear();
    privacy.clear();
    scriptDecode(results);
    const std::size_t before = factory->decodes().size();
    EXPECT_EQ(run(24000), std::nullopt);
    EXPECT_EQ(factory->decodes().size(), before + 1);
    EXPECT_EQ(log.lines().back(), kDiscarded);
    EXPECT_TRUE(log.startingWith(kLowConfidence).empty());
    ASSERT_EQ(privacy.lines().size(), 1u);
    EXPECT_TRUE(privacy.lines()[0].starts_with("\u2705 [metrics] Raw text\t"));
  }
}

TEST_F(DiagnosticsTest, ChunkingIsRequestedAboveTwentyFiveSeconds) {
  struct Case {
    std::size_t samples;
    bool chunking;
  };
  for (const Case& c : {Case{400000, false}, Case{400001, true}}) {
    log.clear();
    scriptDecode({result("Zebra", {segment(-0.9f)})});
    const auto output = run(c.samples);
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->hadVADChunking, c.chunking);
    EXPECT_EQ(factory->decodes().back().options.chunkingStrategy.has_value(), c.chunking);
    const auto vad = log.startingWith("\U0001F3A4 Audio is ");
    EXPECT_EQ(vad, c.chunking ? std::vector<std::string>{"\U0001F3A4 Audio is 25.0s \u2014 using VAD chunking"}
                              : std::vector<std::string>{});
  }
}

TEST_F(DiagnosticsTest, TimeIsInWholeMillisecondsWithTheFractionDropped) {
  scriptDecode({result("Zebra", {segment(-0.2f)})}, 1234500us);
  const auto output = run(24000);
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->transcriptionTimeMs, 1234);
  EXPECT_EQ(log.count("\u2705 [metrics] Raw transcription in 1.2s | Memory: 100 \u2192 100 MB"), 1u);
}

TEST_F(DiagnosticsTest, LowWordRateIsMarked) {
  scriptDecode({result("zinc zinc zinc zinc zinc zinc zinc zinc zinc", {segment(-0.2f)})});
  run(320000);
  EXPECT_EQ(log.count("\u26A0\uFE0F [metrics] Low word rate: 0.4 words/sec for 20.0s audio \u2014 possible truncation"),
            1u);
}

TEST_F(DiagnosticsTest, LastRawTranscriptionIsNeverWritten) {
  factory->scriptTranscribe({.results = {textResult("marble")}});
  engine->transcribe(std::vector<float>(24000, 0.1f)).get();
  ::testing::internal::GetCapturedStderr();  // the full path's console line
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(engine->lastRawTranscription(), "marble");

  scriptDecode({result("Zebra", {segment(-0.2f)})});
  EXPECT_TRUE(run(24000).has_value());
  scriptDecode({result("Zebra", {segment(-0.9f)})});
  scriptDecode({result("quartz", {segment(-0.1f)})});
  EXPECT_TRUE(run(24000)->wasRetried);
  scriptDecode({result("Thank you.", {segment(-0.2f)})});
  EXPECT_EQ(run(24000), std::nullopt);
  factory->scriptTranscribe({.error = std::make_exception_ptr(DecodeFailure("decoder crashed"))});
  EXPECT_THROW(run(24000), DecodeFailure);
  EXPECT_EQ(engine->lastRawTranscription(), "marble");
}

TEST_F(DiagnosticsTest, AFailingDecodeGivesOneLineAndTheError) {
  const std::string failed = "\u274C [metrics] Transcription FAILED: decoder crashed";
  for (bool retryFails : {false, true}) {
    log.clear();
    if (retryFails) scriptDecode({result("Zebra", {segment(-0.9f)})});
    factory->scriptTranscribe({.error = std::make_exception_ptr(DecodeFailure("decoder crashed"))});
    EXPECT_THROW(run(24000), DecodeFailure);
    EXPECT_EQ(log.count(failed), 1u);
    EXPECT_EQ(log.lines().back(), failed);
    EXPECT_EQ(log.startingWith("\U0001F504 Retry result").size(), 0u);
  }
}

TEST_F(DiagnosticsTest, BothDecodesRunOnTheInstanceTheCallStartedWith) {
  auto gate = std::make_shared<Gate>();
  factory->scriptTranscribe({.results = {result("Zebra", {segment(-0.9f)})}, .gate = gate});
  scriptDecode({result("quartz", {segment(-0.1f)})});
  auto running = engine->transcribeWithDiagnostics(std::vector<float>(24000, 0.1f));
  gate->waitForWaiters(1);
  engine->unloadModel();
  EXPECT_EQ(factory->liveInstances(), 1u);
  gate->open();
  const auto output = running.get();
  ASSERT_TRUE(output.has_value());
  EXPECT_TRUE(output->wasRetried);
  EXPECT_EQ(factory->decodes().size(), 2u);
  EXPECT_EQ(factory->liveInstances(), 0u);
}

}  // namespace
}  // namespace tavelo

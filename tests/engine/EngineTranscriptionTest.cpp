#include <ctime>
#include <fstream>
#include <stdexcept>

#include <sys/stat.h>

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

class TranscriptionTest : public EngineFixture {
 protected:
  void SetUp() override {
    makeCompleteModelFolder(modelDir() / "example_whisper-base.en");
    engine = makeEngine();
    engine->loadModel().get();
    log.clear();
    memoryReads = 0;
    ::testing::internal::CaptureStderr();
  }

  void TearDown() override {
    const std::string console = ::testing::internal::GetCapturedStderr();
    expectNoTranscriptText(console);
    consoleText = console;
  }

  // The text of the console lines written so far (ends the capture).
  std::string takeConsole() {
    // gtest allows one stderr capture at a time and reading it ends it, so a new one starts at
    // once. TearDown needs a running capture to read.
    std::string console = ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    return console;
  }

  // Waits for the answer, and a decoding error surfaces here as an exception in the test's own
  // thread.
  std::optional<std::string> run(std::vector<float> samples) { return engine->transcribe(samples).get(); }

  // Keeps the order of the log and gives an empty vector when nothing matches, so its size proves
  // how often a line was written.
  std::vector<std::string> linesStartingWith(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const auto& line : log.lines()) {
      if (line.starts_with(prefix)) found.push_back(line);
    }
    return found;
  }

  std::shared_ptr<TranscriptionEngine> engine;
  std::string consoleText;
};

// 24000 samples are 1.5 seconds at 16000 samples per second. One sample gets 23999 zeros, 23999
// samples get one, and 24000 is the boundary where neither padding nor its log line occurs.
TEST_F(TranscriptionTest, ShortInputIsPaddedToExactlyOnePointFiveSeconds) {
  struct Case {
    std::size_t samples;
    const char* paddingLine;  // nullptr: none
  };
  const Case cases[] = {
      {1, "\U0001F3A4 Padding short audio (1 samples) with 23999 silence samples"},
      {23999, "\U0001F3A4 Padding short audio (23999 samples) with 1 silence samples"},
      {24000, nullptr},
  };
  for (const Case& c : cases) {
    log.clear();
    factory->scriptTranscribe({.results = {textResult("Zebra")}});
    // 0.25 differs from silence and is exact as a float, so the end of the input and the start of
    // the padding can be told apart by equality.
    EXPECT_EQ(run(std::vector<float>(c.samples, 0.25f)), "Zebra");
    const auto decode = factory->decodes().back();
    // Stops the test on a wrong size, because the checks below index into the buffer.
    ASSERT_EQ(decode.samples.size(), 24000u) << c.samples;
    EXPECT_EQ(decode.samples[c.samples - 1], 0.25f);
    // A full-length input has no sample behind it; index 24000 would be past the end.
    if (c.samples < 24000) {
      EXPECT_EQ(decode.samples[c.samples], 0.0f);
    }
    const auto padding = linesStartingWith("\U0001F3A4 Padding");
    if (c.paddingLine) {
      ASSERT_EQ(padding.size(), 1u);
      EXPECT_EQ(padding[0], c.paddingLine);
    } else {
      EXPECT_TRUE(padding.empty());
    }
    const auto transcribing = linesStartingWith("\U0001F3A4 Transcribing ");
    ASSERT_EQ(transcribing.size(), 1u);
    // Count and duration describe the padded buffer, so even the one-sample case reads 24000
    // samples and 1.5s.
    EXPECT_TRUE(transcribing[0].starts_with("\U0001F3A4 Transcribing 24000 samples (1.5s) | ")) << transcribing[0];
  }
}

// Levels are decibels relative to 1.0: a constant 1.0 gives 0.0 for both figures, and a peak of
// 0.5 gives 20 * log10(0.5), about -6.0. Digital silence has no finite logarithm and is reported
// as -100.0.
TEST_F(TranscriptionTest, LevelFiguresInTheLogAndOnTheConsole) {
  struct Case {
    std::vector<float> samples;
    const char* figures;
  };
  std::vector<float> halfPeak(24000, 0.0f);
  // The single loud sample is negative, so the peak must come from absolute values.
  halfPeak[100] = -0.5f;
  const Case cases[] = {
      {std::vector<float>(24000, 0.0f), "rms=-100.0dB peak=-100.0dB"},
      {std::vector<float>(24000, 1.0f), "rms=0.0dB peak=0.0dB"},
      {halfPeak, "peak=-6.0dB"},
  };
  // The fraction shows that the log line prints whole megabytes: 321.4 becomes 321.
  memory = 321.4;
  for (const Case& c : cases) {
    log.clear();
    run(c.samples);
    const auto transcribing = linesStartingWith("\U0001F3A4 Transcribing ");
    ASSERT_EQ(transcribing.size(), 1u);
    EXPECT_NE(transcribing[0].find(c.figures), std::string::npos) << transcribing[0];
    EXPECT_TRUE(transcribing[0].ends_with("dB | Memory: 321 MB")) << transcribing[0];
    // Taken inside the loop so that the newline count below covers one transcription and not the
    // sum of the cases.
    const std::string console = takeConsole();
    EXPECT_NE(console.find("[Tavelo][transcribe] samples=24000 "), std::string::npos) << console;
    EXPECT_NE(console.find(c.figures), std::string::npos) << console;
    EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 1) << console;
  }
}

// 400000 samples are exactly 25.0 seconds and stay unchunked; one more sample turns chunking on.
// The extra sample lasts 0.0000625 seconds, so the log still says 25.0s.
TEST_F(TranscriptionTest, DecodingOptionsAndChunkingAboveTwentyFiveSeconds) {
  struct Case {
    std::size_t samples;
    bool chunking;
  };
  for (const Case& c : {Case{400000, false}, Case{400001, true}}) {
    log.clear();
    run(std::vector<float>(c.samples, 0.1f));
    const DecodingOptions options = factory->decodes().back().options;
    EXPECT_EQ(options.chunkingStrategy.has_value(), c.chunking) << c.samples;
    EXPECT_EQ(linesStartingWith("\U0001F3A4 Audio is ").size(), c.chunking ? 1u : 0u);
    if (c.chunking) {
      EXPECT_EQ(linesStartingWith("\U0001F3A4 Audio is ")[0], "\U0001F3A4 Audio is 25.0s \u2014 using VAD chunking");
    }
  }
  // The first decode is the 400000-sample one, so these values describe a run without chunking.
  const DecodingOptions o = factory->decodes().front().options;
  EXPECT_FALSE(o.verbose);
  EXPECT_EQ(o.task, DecodingTask::transcribe);
  EXPECT_EQ(o.language, "en");
  EXPECT_EQ(o.temperature, 0.0f);
  // From 0.0 in steps of 0.2, five fallbacks lead up to a temperature of 1.0.
  EXPECT_EQ(o.temperatureIncrementOnFallback, 0.2f);
  EXPECT_EQ(o.temperatureFallbackCount, 5);
  EXPECT_EQ(o.sampleLength, 224);
  EXPECT_EQ(o.topK, 5);
  EXPECT_TRUE(o.usePrefillPrompt);
  EXPECT_TRUE(o.usePrefillCache);
  EXPECT_FALSE(o.detectLanguage.has_value());
  EXPECT_FALSE(o.skipSpecialTokens);
  EXPECT_FALSE(o.withoutTimestamps);
  EXPECT_FALSE(o.wordTimestamps);
  EXPECT_FALSE(o.maxInitialTimestamp.has_value());
  EXPECT_FALSE(o.maxWindowSeek.has_value());
  EXPECT_TRUE(o.clipTimestamps.empty());
  EXPECT_EQ(o.windowClipTime, 1.0f);
  EXPECT_FALSE(o.promptTokens.has_value());
  EXPECT_FALSE(o.prefixTokens.has_value());
  EXPECT_FALSE(o.suppressBlank);
  EXPECT_FALSE(o.suppressTokens.has_value());
  EXPECT_EQ(o.compressionRatioThreshold, 2.4f);
  EXPECT_EQ(o.logProbThreshold, -1.0f);
  EXPECT_EQ(o.firstTokenLogProbThreshold, -1.5f);
  EXPECT_EQ(o.noSpeechThreshold, 0.6f);
  EXPECT_FALSE(o.concurrentWorkerCount.has_value());
}

TEST_F(TranscriptionTest, LowWordRateWarning) {
  struct Case {
    std::size_t samples;
    const char* text;
    const char* warning;  // nullptr: none
  };
  const Case cases[] = {
      {320000, "zinc zinc zinc zinc zinc zinc zinc zinc zinc",
       "\u26A0\uFE0F Low word rate: 0.4 words/sec for 20.0s audio \u2014 possible truncation"},
      {320000, "zinc zinc zinc zinc zinc zinc zinc zinc zinc zinc", nullptr},
      {160000, "zinc", nullptr},
      // Tabs and line breaks do not separate words.
      {320000, "zinc\tzinc\nzinc zinc zinc zinc zinc zinc zinc zinc", "\u26A0\uFE0F Low word rate: 0.4 words/sec"},
  };
  for (const Case& c : cases) {
    log.clear();
    factory->scriptTranscribe({.results = {textResult(c.text)}});
    run(std::vector<float>(c.samples, 0.1f));
    const auto warnings = linesStartingWith("\u26A0\uFE0F Low word rate");
    if (c.warning) {
      ASSERT_EQ(warnings.size(), 1u) << c.text;
      // A prefix match lets the last case leave out the duration and the hint.
      EXPECT_TRUE(warnings[0].starts_with(c.warning)) << warnings[0];
    } else {
      EXPECT_TRUE(warnings.empty()) << c.text;
    }
  }
}

TEST_F(TranscriptionTest, TextsAreJoinedTrimmedCleanedAndReported) {
  factory->scriptTranscribe({.results = {textResult("  Hello"), textResult("quartz  world  ")}});
  // The pieces are joined with one space and trimmed at the ends. The raw text keeps the double
  // space inside the second piece; cleaning collapses it.
  EXPECT_EQ(run(std::vector<float>(24000, 0.1f)), "Hello quartz world");
  EXPECT_EQ(engine->lastRawTranscription(), "Hello quartz  world");
  // Comparing the whole list also fixes the order, raw before cleaned, and rules out further
  // lines.
  EXPECT_EQ(privacy.lines(), (std::vector<std::string>{"\u2705 Raw text\tHello quartz  world",
                                                       "\u2705 Cleaned text\tHello quartz world"}));
  // The ordinary log gets timing and memory for the same step, without the text.
  const auto raw = linesStartingWith("\u2705 Raw transcription in ");
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_TRUE(raw[0].ends_with("s | Memory: 100 \u2192 100 MB")) << raw[0];
}

TEST_F(TranscriptionTest, OutputThatIsOnlyHallucinationIsDiscarded) {
  struct Case {
    std::vector<TranscriptionResult> results;
    const char* raw;
    const char* discardLine;
  };
  // The counts are those of the joined, trimmed raw text: "[BLANK_AUDIO] (Beep)" is 13 + 1 + 6 =
  // 20 characters. No results and results of pure whitespace both end as an empty raw text.
  const Case cases[] = {
      {{textResult("Thank you.")}, "Thank you.", "\U0001F6AB Discarded full-hallucination output (10 chars)"},
      {{}, "", "\U0001F6AB Discarded full-hallucination output (0 chars)"},
      {{textResult("  "), textResult("\n")}, "", "\U0001F6AB Discarded full-hallucination output (0 chars)"},
      {{textResult(" [BLANK_AUDIO]"), textResult("(Beep) ")}, "[BLANK_AUDIO] (Beep)",
       "\U0001F6AB Discarded full-hallucination output (20 chars)"},
  };
  for (const Case& c : cases) {
    log.clear();
    privacy.clear();
    factory->scriptTranscribe({.results = c.results});
    EXPECT_EQ(run(std::vector<float>(24000, 0.1f)), std::nullopt) << c.raw;
    // The raw text is remembered even though the caller gets nothing.
    EXPECT_EQ(engine->lastRawTranscription(), c.raw);
    // A discarded output leaves the raw line alone; no cleaned line follows.
    EXPECT_EQ(privacy.lines(), (std::vector<std::string>{std::string("\u2705 Raw text\t") + c.raw}));
    EXPECT_EQ(log.lines().back(), c.discardLine);
  }
}

// A provider that returns a prompt, even an empty one, causes the line; one that returns nothing,
// or no provider at all, does not. In all four cases the decoder receives no prompt tokens.
TEST_F(TranscriptionTest, DictionaryPromptOnlyCausesALine) {
  const std::string line =
      "\U0001F3A4 Prompt path disabled (SpeechEngine promptTokens bug); using DictionaryProcessor post-strip for term "
      "corrections";
  struct Case {
    TranscriptionEngine::DictionaryPromptProvider provider;
    std::size_t lines;
  };
  // Atomic because the provider may be called on a thread other than the test's.
  std::atomic<int> asked{0};
  const Case cases[] = {
      {[&] { ++asked; return std::optional<std::string>(""); }, 1},
      {[&] { ++asked; return std::optional<std::string>("Zebra quartz"); }, 1},
      {[&] { ++asked; return std::optional<std::string>(); }, 0},
      {{}, 0},
  };
  for (const Case& c : cases) {
    auto withPrompt = makeEngine(c.provider);
    // Borrows the instance the fixture already loaded, so the new engine can decode without a load
    // of its own and its decodes still land in factory.
    Access::setAlternate(*withPrompt, Access::primaryEngine(*engine), "base.en");
    log.clear();
    withPrompt->transcribeWithAlternate(std::vector<float>(24000, 0.1f)).get();
    EXPECT_EQ(log.count(line), c.lines);
    EXPECT_FALSE(factory->decodes().back().options.promptTokens.has_value());
  }
  // Three of the four cases have a provider, so the total matches one question per transcription.
  EXPECT_EQ(asked.load(), 3);
}

// A type of its own lets EXPECT_THROW tell the original exception from a new std::runtime_error
// with the same message.
struct DecodeFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST_F(TranscriptionTest, DecodingErrorIsRethrownAfterOneLine) {
  factory->scriptTranscribe({.results = {textResult("marble")}});
  // Sets the remembered raw text to "marble", so the last check can show that a failed decode does
  // not overwrite it.
  run(std::vector<float>(24000, 0.1f));
  log.clear();
  factory->scriptTranscribe({.error = std::make_exception_ptr(DecodeFailure("decoder crashed"))});
  EXPECT_THROW(run(std::vector<float>(24000, 0.1f)), DecodeFailure);
  EXPECT_EQ(log.count("\u274C Transcription FAILED: decoder crashed"), 1u);
  EXPECT_EQ(log.lines().back(), "\u274C Transcription FAILED: decoder crashed");
  EXPECT_EQ(engine->lastRawTranscription(), "marble");
}

TEST_F(TranscriptionTest, MissingEngineAndEmptyInputAreAnsweredWithNil) {
  // Empty input is answered before memory is read or a console line is written, as the two checks
  // below confirm.
  EXPECT_EQ(run({}), std::nullopt);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"\u26A0\uFE0F transcribe called with empty samples"}));
  EXPECT_EQ(memoryReads.load(), 0);
  EXPECT_EQ(takeConsole(), "");

  engine->unloadModel();
  log.clear();
  // The samples are not empty here, so the nil answers come from the missing engines. Each entry
  // point logs its own wording.
  EXPECT_EQ(run(std::vector<float>(24000, 0.1f)), std::nullopt);
  EXPECT_EQ(engine->transcribeWithAlternate(std::vector<float>(24000, 0.1f)).get(), std::nullopt);
  EXPECT_EQ(engine->transcribePreview(std::vector<float>(24000, 0.1f)).get(), std::nullopt);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "\u26A0\uFE0F transcribe called but speechEngine is nil",
                             "\u26A0\uFE0F transcribeWithAlternate called but alternateSpeechEngine is nil",
                             "\u26A0\uFE0F transcribePreview called but speechEngine is nil"}));
  EXPECT_EQ(takeConsole(), "");
}

TEST_F(TranscriptionTest, PreviewReturnsTheDecodedPhraseUnfiltered) {
  // Gives the engine a remembered raw text that the previews below must leave as it is.
  engine->transcribe(std::vector<float>(24000, 0.1f)).get();
  const std::string raw = engine->lastRawTranscription();
  takeConsole();
  log.clear();
  memoryReads = 0;
  factory->scriptTranscribe({.results = {textResult(" Thank you. ")}});
  // The full path would discard this phrase; a preview only trims it. The length is one sample
  // above the chunking limit, yet no chunking is requested.
  EXPECT_EQ(engine->transcribePreview(std::vector<float>(400001, 0.1f)).get(), "Thank you.");
  EXPECT_FALSE(factory->decodes().back().options.chunkingStrategy.has_value());
  factory->scriptTranscribe({.results = {textResult("x")}});
  // Short previews are still padded, here from 5 to 24000 samples.
  EXPECT_EQ(engine->transcribePreview(std::vector<float>(5, 0.1f)).get(), "x");
  EXPECT_EQ(factory->decodes().back().samples.size(), 24000u);
  EXPECT_EQ(engine->transcribePreview(std::vector<float>{}).get(), std::nullopt);
  factory->scriptTranscribe({.results = {textResult("  ")}});
  // Text that is blank after trimming counts as no result.
  EXPECT_EQ(engine->transcribePreview(std::vector<float>(24000, 0.1f)).get(), std::nullopt);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(memoryReads.load(), 0);
  EXPECT_EQ(engine->lastRawTranscription(), raw);
  EXPECT_EQ(takeConsole(), "");
}

TEST_F(TranscriptionTest, VerboseLoggingDumpsThePaddedInput) {
  verbose = true;
  const auto logs = std::filesystem::path(std::getenv("HOME")) / "Library" / "Logs";
  // The folder is not created: the line is written, no file is.
  run(std::vector<float>(100, 0.5f));
  auto dumped = linesStartingWith("\U0001F3A4 Dumped audio to: ");
  ASSERT_EQ(dumped.size(), 1u);
  const std::string prefix = "\U0001F3A4 Dumped audio to: " + logs.string() + "/Tav3lo-transcribe-";
  EXPECT_TRUE(dumped[0].starts_with(prefix)) << dumped[0];
  EXPECT_TRUE(dumped[0].ends_with(".wav"));
  // Dumping must not create the log folder as a side effect.
  EXPECT_FALSE(std::filesystem::exists(logs));

  std::filesystem::create_directories(logs);
  log.clear();
  run(std::vector<float>(100, 0.5f));
  dumped = linesStartingWith("\U0001F3A4 Dumped audio to: ");
  ASSERT_EQ(dumped.size(), 1u);
  // The path is cut out of the log line, so the test also proves that the line names the real
  // file.
  const std::filesystem::path file = dumped[0].substr(std::string("\U0001F3A4 Dumped audio to: ").size());
  ASSERT_TRUE(std::filesystem::exists(file));
  // A 44-byte WAV header plus two bytes per sample makes 48044 bytes; an unpadded dump of the 100
  // samples would have only 244.
  EXPECT_EQ(std::filesystem::file_size(file), 44u + 2u * 24000u);
  // Two transcriptions, two reads: the setting is asked for once per run and not cached.
  EXPECT_EQ(verboseReads.load(), 2);
}

// The dump holds the user's voice: only its owner may read it, whatever the
// umask, also when a file others can read already sits at its name.
TEST_F(TranscriptionTest, DumpIsReadableByItsOwnerAloneAndReplacesAFileOfItsName) {
  verbose = true;
  const auto logs = std::filesystem::path(std::getenv("HOME")) / "Library" / "Logs";
  std::filesystem::create_directories(logs);
  const mode_t umask = ::umask(0);
  // Files for the next seconds, readable by everyone, one of which the dump meets.
  const long long now = static_cast<long long>(std::time(nullptr));
  for (long long second = now; second < now + 30; ++second) {
    const auto stale = logs / ("Tav3lo-transcribe-" + std::to_string(second) + ".wav");
    std::ofstream(stale) << "stale";
    std::filesystem::permissions(stale, std::filesystem::perms(0666));
  }
  run(std::vector<float>(100, 0.5f));
  ::umask(umask);
  const auto dumped = linesStartingWith("\U0001F3A4 Dumped audio to: ");
  ASSERT_EQ(dumped.size(), 1u);
  const std::filesystem::path file = dumped[0].substr(std::string("\U0001F3A4 Dumped audio to: ").size());
  struct stat info{};
  ASSERT_EQ(::lstat(file.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_size, static_cast<off_t>(44 + 2 * 24000));
  // Nothing else is left beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(logs)) ++entries;
  EXPECT_EQ(entries, 30u);

  // A fresh name under the same umask gets the same mode.
  std::filesystem::remove_all(logs);
  std::filesystem::create_directories(logs);
  const mode_t again = ::umask(0);
  log.clear();
  run(std::vector<float>(100, 0.5f));
  ::umask(again);
  const auto fresh = linesStartingWith("\U0001F3A4 Dumped audio to: ");
  ASSERT_EQ(fresh.size(), 1u);
  const std::filesystem::path second = fresh[0].substr(std::string("\U0001F3A4 Dumped audio to: ").size());
  ASSERT_EQ(::lstat(second.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(TranscriptionTest, AlternateModelRunsTheFullPath) {
  // A factory of its own shows which model decoded: its list grows by one while the primary
  // factory's stays empty.
  auto alternateFactory = std::make_shared<testing::ScriptedSpeechEngineFactory>();
  alternateFactory->setDefaultResults({textResult("Zebra  quartz")});
  Access::setAlternate(*engine, alternateFactory->create({}), "small.en");
  EXPECT_EQ(engine->transcribeWithAlternate(std::vector<float>(24000, 0.1f)).get(), "Zebra quartz");
  // Both models share the one remembered raw text.
  EXPECT_EQ(engine->lastRawTranscription(), "Zebra  quartz");
  EXPECT_EQ(alternateFactory->decodes().size(), 1u);
  EXPECT_TRUE(factory->decodes().empty());
  EXPECT_NE(takeConsole().find("[Tavelo][transcribe] samples=24000"), std::string::npos);
}

TEST_F(TranscriptionTest, UnloadDuringATranscriptionLetsItFinishOnItsInstance) {
  auto gate = std::make_shared<Gate>();
  factory->scriptTranscribe({.results = {textResult("marble")}, .gate = gate});
  auto running = engine->transcribe(std::vector<float>(24000, 0.1f));
  // Waits until the decode is blocked at the gate. Without this the unload could come first, and
  // the call would be answered with nil.
  gate->waitForWaiters(1);
  engine->unloadModel();
  EXPECT_FALSE(engine->isModelLoaded());
  // The engine has let go of the instance, but the running call still holds it.
  EXPECT_EQ(factory->liveInstances(), 1u);
  gate->open();
  EXPECT_EQ(running.get(), "marble");
  // The call must release its hold before the result becomes visible, or this count could still be
  // one.
  EXPECT_EQ(factory->liveInstances(), 0u);
}

}  // namespace
}  // namespace tavelo

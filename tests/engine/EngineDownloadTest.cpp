#include <fstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include <tavelo/Platform/Runtime.hpp>
#include <tavelo/Transcription/TranscriptionEngine.hpp>

#include "support/EngineFixture.hpp"
#include "support/EngineTestAccess.hpp"

namespace tavelo {
namespace {

using Access = TranscriptionEngineTestAccess;
using testing::DownloadStep;
using testing::EngineFixture;
using testing::makeCompleteModelFolder;

struct AttemptFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class DownloadTest : public EngineFixture {
 protected:
  void SetUp() override {
    engine = makeEngine();
    // The recorder returns at once and ignores the stop token; tests about real waiting install
    // another sleep. It pushes from the download's thread without a lock, which works because the
    // tests read the list after get() or in the same thread.
    Access::setRetrySleep(*engine, [this](std::chrono::seconds wait, std::stop_token) { waits.push_back(wait); });
  }

  TranscriptionEngine::ProgressCallback recordProgress() {
    return [this](double fraction) {
      std::lock_guard lock(progressMutex);
      progress.push_back(fraction);
      // Notes the thread context at the time of the call, since it can no longer be found out when
      // the results are checked.
      progressOnMain.push_back(MainActor::isCurrent());
    };
  }

  // Runs the queued callbacks on the calling thread. The drain has to come before the lock: the
  // callbacks take progressMutex themselves, and holding it here would block this thread on
  // itself.
  std::vector<double> drainProgress() {
    MainActor::drainFor(std::chrono::milliseconds(50));
    std::lock_guard lock(progressMutex);
    for (bool onMain : progressOnMain) EXPECT_TRUE(onMain);
    return progress;
  }

  std::filesystem::path downloadedFolder(const std::string& variant) const {
    return modelDir() / "models" / "org" / "repo" / ("example_whisper-" + variant);
  }

  DownloadStep succeeding(const std::string& variant, std::vector<double> reports = {}) const {
    auto folder = downloadedFolder(variant);
    // The folder is created by the effect, when the scripted download runs. Creating it earlier
    // would make the engine find a local copy and skip the download under test.
    return {.folder = folder, .progress = std::move(reports),
            .effect = [folder](const SpeechEngineDownloadRequest&) { makeCompleteModelFolder(folder); }};
  }

  std::shared_ptr<TranscriptionEngine> engine;
  std::vector<std::chrono::seconds> waits;
  std::mutex progressMutex;
  std::vector<double> progress;
  std::vector<bool> progressOnMain;
};

TEST_F(DownloadTest, VariantAlreadyOnDiskSkipsTheNetwork) {
  auto folder = makeCompleteModelFolder(downloadedFolder("base.en"));
  engine->downloadModelIfNeeded(recordProgress()).get();
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Starting downloadModelIfNeeded");
  EXPECT_EQ(lines[1], "Model \"base.en\" already downloaded -- skipping network download");
  EXPECT_TRUE(lines[2].starts_with("Model folder contents: [\"")) << lines[2];
  // The order of a directory listing is not fixed, so each bundle is looked for separately.
  for (const char* bundle : {"\"AudioEncoder.mlmodelc\"", "\"MelSpectrogram.mlmodelc\"", "\"TextDecoder.mlmodelc\""}) {
    EXPECT_NE(lines[2].find(bundle), std::string::npos) << lines[2];
  }
  // Without a download no fractions are reported, so a single 1.0 tells the caller that the work
  // is complete.
  EXPECT_EQ(drainProgress(), (std::vector<double>{1.0}));
  EXPECT_EQ(Access::cachedModelFolder(*engine), folder);
  EXPECT_TRUE(factory->downloads().empty());
}

TEST_F(DownloadTest, FirstAttemptSuccessDealsWithPartialFoldersFirst) {
  const auto partial = modelDir() / "stale" / "example_whisper-base.en";
  std::filesystem::create_directories(partial / "AudioEncoder.mlmodelc");
  ::setenv("TAVELO_MODEL_HUB_ENDPOINT", "http://127.0.0.1:9", 1);
  ::setenv("TAVELO_MODEL_REPOSITORY", "org/repo", 1);
  factory->scriptDownload(succeeding("base.en", {0.0, 0.5, 0.75}));
  engine->downloadModelIfNeeded(recordProgress()).get();
  ::unsetenv("TAVELO_MODEL_HUB_ENDPOINT");
  ::unsetenv("TAVELO_MODEL_REPOSITORY");

  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "Starting downloadModelIfNeeded");
  EXPECT_EQ(lines[1],
            "\U0001F4C2 Ignoring partial model folder example_whisper-base.en -- missing MelSpectrogram.mlmodelc, "
            "TextDecoder.mlmodelc");
  EXPECT_EQ(lines[2], "\U0001F9F9 Removed partial model folder example_whisper-base.en before re-download");
  EXPECT_EQ(lines[3], "No local copy of \"base.en\" -- downloading from network");
  EXPECT_EQ(lines[4], "\u2B07\uFE0F Download attempt 1/3 for variant \"base.en\"");
  EXPECT_EQ(lines[5], "\u2B07\uFE0F Progress: 0.0%");
  EXPECT_EQ(lines[6], "\u2B07\uFE0F Progress: 50.0%");
  EXPECT_TRUE(lines[7].starts_with("\u2705 Download done in 0.")) << lines[7];
  EXPECT_TRUE(lines[7].ends_with("s \u2192 " + downloadedFolder("base.en").string())) << lines[7];
  EXPECT_TRUE(lines[8].starts_with("Model folder contents: [\"")) << lines[8];
  EXPECT_FALSE(std::filesystem::exists(partial));
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(Access::cachedModelFolder(*engine), downloadedFolder("base.en"));
  // The last value is the engine's last report: no closing 1.0 is added.
  EXPECT_EQ(drainProgress(), (std::vector<double>{0.0, 0.5, 0.75}));

  const auto request = factory->downloads().at(0);
  EXPECT_EQ(request.variant, "base.en");
  EXPECT_EQ(request.downloadBase, modelDir());
  EXPECT_FALSE(request.useBackgroundSession);
  EXPECT_EQ(request.repository, "org/repo");
  EXPECT_EQ(request.endpoint, "http://127.0.0.1:9");
  EXPECT_FALSE(request.token.has_value());
}

TEST_F(DownloadTest, FailedAttemptIsRetriedAfterTwoSeconds) {
  // Scripted steps are used in the order they were added: the first attempt fails and the second
  // succeeds.
  factory->scriptDownload({.error = std::make_exception_ptr(AttemptFailure("connection reset"))});
  factory->scriptDownload(succeeding("base.en"));
  engine->downloadAndInitialize(recordProgress()).get();
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{std::chrono::seconds(2)}));
  EXPECT_EQ(log.count("\u274C Download attempt 1 failed: connection reset"), 1u);
  EXPECT_EQ(log.count("\u23F3 Retrying in 2s..."), 1u);
  EXPECT_EQ(log.count("\u2B07\uFE0F Download attempt 2/3 for variant \"base.en\""), 1u);
  EXPECT_EQ(log.lines().front(), "Starting downloadAndInitialize");
  EXPECT_EQ(log.lines().back(), "TranscriptionEngine fully initialized");
  EXPECT_TRUE(engine->isModelLoaded());
  EXPECT_EQ(factory->configurations().back().modelFolder, downloadedFolder("base.en").string());
}

TEST_F(DownloadTest, ThreeFailuresThrowTheLastErrorAfterWaitsOfTwoAndFourSeconds) {
  const auto earlier = modelDir() / "earlier";
  // This folder is never created on disk. It stands for an earlier result, which a failed download
  // must neither use as a local copy nor overwrite.
  Access::setCachedModelFolder(*engine, earlier);
  for (const char* message : {"first", "second", "third"}) {
    factory->scriptDownload({.error = std::make_exception_ptr(AttemptFailure(message))});
  }
  try {
    engine->downloadAndInitialize(recordProgress()).get();
    ADD_FAILURE() << "no error";
  } catch (const AttemptFailure& error) {
    // Of the three errors, the caller sees the last one; the first two appear only in the log.
    EXPECT_STREQ(error.what(), "third");
  }
  // The wait doubles from 2 to 4 seconds. Three attempts have two gaps, so nothing is waited after
  // the final failure.
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{std::chrono::seconds(2), std::chrono::seconds(4)}));
  auto lines = log.lines();
  // Drops the two "Starting" lines and the "No local copy" line.
  lines.erase(lines.begin(), lines.begin() + 3);  // start-up lines
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "\u2B07\uFE0F Download attempt 1/3 for variant \"base.en\"",
                       "\u274C Download attempt 1 failed: first",
                       "\u23F3 Retrying in 2s...",
                       "\u2B07\uFE0F Download attempt 2/3 for variant \"base.en\"",
                       "\u274C Download attempt 2 failed: second",
                       "\u23F3 Retrying in 4s...",
                       "\u2B07\uFE0F Download attempt 3/3 for variant \"base.en\"",
                       "\u274C Download attempt 3 failed: third",
                       "\u274C All 3 download attempts failed",
                   }));
  EXPECT_EQ(Access::cachedModelFolder(*engine), earlier);
  // The error ends downloadAndInitialize before its loading step.
  EXPECT_EQ(factory->creations(), 0u);
}

TEST_F(DownloadTest, StopRequestDuringAWaitStartsTheNextAttemptAtOnce) {
  Access::setRetrySleep(*engine, [](std::chrono::seconds wait, std::stop_token token) { sleepFor(wait, token); });
  factory->scriptDownload({.error = std::make_exception_ptr(AttemptFailure("first"))});
  factory->scriptDownload({.error = std::make_exception_ptr(AttemptFailure("second"))});
  factory->scriptDownload(succeeding("base.en"));
  std::stop_source stop;
  auto running = engine->downloadModelIfNeeded(recordProgress(), stop.get_token());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (log.count("\u23F3 Retrying in 2s...") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (log.count("\u23F3 Retrying in 2s...") == 0) {
    stop.request_stop();
    running.wait();
    FAIL() << "no retry within 60 s";
  }
  const auto asked = std::chrono::steady_clock::now();
  stop.request_stop();
  running.get();
  // Both waits (2 s and 4 s) were cut short, and the routine went on to its third attempt.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
  EXPECT_EQ(factory->downloads().size(), 3u);
  EXPECT_EQ(Access::cachedModelFolder(*engine), downloadedFolder("base.en"));
}

TEST_F(DownloadTest, RealBackOffWaitsTwoSeconds) {
  Access::setRetrySleep(*engine, [](std::chrono::seconds wait, std::stop_token token) { sleepFor(wait, token); });
  factory->scriptDownload({.error = std::make_exception_ptr(AttemptFailure("busy"))});
  factory->scriptDownload(succeeding("base.en"));
  const auto start = std::chrono::steady_clock::now();
  engine->downloadModelIfNeeded(recordProgress()).get();
  // Only a lower limit is checked, because a busy machine can make the run take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(DownloadTest, ProgressLinesAreLoggedInTenPercentBands) {
  // The expected lines fit a rule on whole percents: a line appears when the whole part is
  // divisible by ten. So 0.004 (0.4%) and 0.105 (10.5%) are logged, while 0.05 (5%), 0.25 (25%)
  // and 0.999 (99%) are not.
  const std::vector<double> fractions{0.0, 0.004, 0.05, 0.1, 0.105, 0.25, 0.5, 0.999, 1.0};
  factory->scriptDownload(succeeding("base.en", fractions));
  engine->downloadModelIfNeeded(recordProgress()).get();
  std::vector<std::string> progressLines;
  for (const auto& line : log.lines()) {
    if (line.starts_with("\u2B07\uFE0F Progress: ")) progressLines.push_back(line.substr(std::string("\u2B07\uFE0F Progress: ").size()));
  }
  EXPECT_EQ(progressLines, (std::vector<std::string>{"0.0%", "0.4%", "10.0%", "10.5%", "50.0%", "100.0%"}));
  // The bands limit the log only; the callback still gets all nine fractions in order.
  EXPECT_EQ(drainProgress(), fractions);
}

TEST_F(DownloadTest, NonFiniteFractionsAreForwardedWithoutALine) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Converting NaN or infinity to an integer is undefined in C++, so such values must not reach a
  // whole-percent calculation.
  factory->scriptDownload(succeeding("base.en", {nan, std::numeric_limits<double>::infinity()}));
  engine->downloadModelIfNeeded(recordProgress()).get();
  for (const auto& line : log.lines()) EXPECT_FALSE(line.starts_with("\u2B07\uFE0F Progress: ")) << line;
  // Only the number is compared, because NaN is not equal to itself and a comparison of the
  // vectors would fail.
  EXPECT_EQ(drainProgress().size(), 2u);
}

TEST_F(DownloadTest, ModelDirectoryThatCannotBeCreatedIsLoggedAndRethrown) {
  std::filesystem::create_directories(modelDir().parent_path());
  // A regular file takes the directory's place. The temporary stream closes at the end of this
  // statement, so the file is there before the engine runs.
  std::ofstream(modelDir()) << "a file stands here";
  EXPECT_THROW(engine->downloadAndInitialize(recordProgress()).get(), std::filesystem::filesystem_error);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "Starting downloadModelIfNeeded");
  EXPECT_TRUE(lines[2].starts_with("Failed to create model directory: ")) << lines[2];
  EXPECT_NE(lines[2].find(modelDir().string()), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find("(generic error 20)"), std::string::npos) << lines[2];  // ENOTDIR
  // The error comes before the first attempt, so it is not retried.
  EXPECT_TRUE(factory->downloads().empty());
}

TEST_F(DownloadTest, ReturnedFolderThatCannotBeListedGivesNoClosingLine) {
  // The step names a folder but has no effect that creates it, so listing its contents must fail.
  factory->scriptDownload({.folder = modelDir() / "vanished"});
  engine->downloadModelIfNeeded(recordProgress()).get();
  EXPECT_TRUE(log.lines().back().starts_with("\u2705 Download done in ")) << log.lines().back();
  // The failed listing costs only a log line; the returned folder is kept all the same.
  EXPECT_EQ(Access::cachedModelFolder(*engine), modelDir() / "vanished");
}

TEST_F(DownloadTest, GivenVariantIsDownloadedWhateverTheActiveOne) {
  factory->scriptDownload(succeeding("small.en"));
  // Calls the retry routine directly, bypassing the search for a local copy. The active variant is
  // still base.en, so the request must take its name from the argument; the last argument is the
  // number of attempts.
  auto folder = Access::downloadModelWithRetry(*engine, "small.en", modelDir(), recordProgress(), 3);
  EXPECT_EQ(folder, downloadedFolder("small.en"));
  EXPECT_EQ(factory->downloads().at(0).variant, "small.en");
  EXPECT_EQ(log.lines().front(), "\u2B07\uFE0F Download attempt 1/3 for variant \"small.en\"");
}

}  // namespace
}  // namespace tavelo

// The download with retry against a model hub served on 127.0.0.1.
#include <cstdlib>

#include <gtest/gtest.h>

#include <tavelo/Platform/Runtime.hpp>
#include <tavelo/Transcription/TranscriptionEngine.hpp>

#include "Platform/HubDownloader.hpp"
#include "support/EngineFixture.hpp"
#include "support/EngineTestAccess.hpp"
#include "support/TestHub.hpp"

namespace tavelo {
namespace {

using Access = TranscriptionEngineTestAccess;
using testing::EngineFixture;
using testing::TestHub;

constexpr const char* kFolder = "example_whisper-base.en";

class HubDownloadTest : public EngineFixture {
 protected:
  void SetUp() override {
    for (const char* bundle : {"AudioEncoder", "MelSpectrogram", "TextDecoder"}) {
      const std::string base = std::string(kFolder) + "/" + bundle + ".mlmodelc/";
      hub.addFile(base + "weights/weight.bin", std::string(300000, bundle[0]), true);
      hub.addFile(base + "model.mil", std::string("program ") + bundle, false);
    }
    hub.addFile(std::string(kFolder) + "/config.json", "{}", false);
    hub.addFile("example_whisper-base/config.json", "{}", false);
    ::setenv("TAVELO_MODEL_HUB_ENDPOINT", hub.endpoint().c_str(), 1);
    ::setenv("TAVELO_MODEL_REPOSITORY", hub.repository().c_str(), 1);
    factory->downloadThroughHub(true);
    engine = makeEngine();
    Access::setRetrySleep(*engine, [this](std::chrono::seconds wait, std::stop_token) { waits.push_back(wait); });
  }

  // Environment variables belong to the whole process, so leaving them set would send later tests
  // to a hub that has gone.
  void TearDown() override {
    ::unsetenv("TAVELO_MODEL_HUB_ENDPOINT");
    ::unsetenv("TAVELO_MODEL_REPOSITORY");
  }

  std::filesystem::path expectedFolder() const {
    return modelDir() / "models" / product::modelRepository / kFolder;
  }

  std::vector<double> progress() {
    // Drains before locking, because the queued callbacks run on this thread and take the same
    // mutex.
    MainActor::drainFor(std::chrono::milliseconds(50));
    std::lock_guard lock(progressMutex);
    return fractions;
  }

  TranscriptionEngine::ProgressCallback record() {
    return [this](double fraction) {
      std::lock_guard lock(progressMutex);
      fractions.push_back(fraction);
    };
  }

  // Members are destroyed in reverse order, so the hub declared here outlives the fixture's
  // reference to the engine.
  TestHub hub;
  std::shared_ptr<TranscriptionEngine> engine;
  std::vector<std::chrono::seconds> waits;
  std::mutex progressMutex;
  std::vector<double> fractions;
};

TEST_F(HubDownloadTest, FirstAttemptDownloadsAndLoads) {
  engine->downloadAndInitialize(record()).get();
  const auto lines = log.lines();
  ASSERT_GE(lines.size(), 8u);
  EXPECT_EQ(lines[0], "Starting downloadAndInitialize");
  EXPECT_EQ(lines[1], "Starting downloadModelIfNeeded");
  EXPECT_EQ(lines[2], "No local copy of \"base.en\" -- downloading from network");
  EXPECT_EQ(lines[3], "\u2B07\uFE0F Download attempt 1/3 for variant \"base.en\"");
  std::size_t done = 0;
  while (done < lines.size() && !lines[done].starts_with("\u2705 Download done in ")) ++done;
  ASSERT_LT(done, lines.size());
  for (std::size_t i = 4; i < done; ++i) EXPECT_TRUE(lines[i].starts_with("\u2B07\uFE0F Progress: ")) << lines[i];
  EXPECT_TRUE(lines[done].ends_with("s \u2192 " + expectedFolder().string())) << lines[done];
  EXPECT_TRUE(lines[done + 1].starts_with("Model folder contents: [\"")) << lines[done + 1];
  EXPECT_NE(lines[done + 1].find("\"TextDecoder.mlmodelc\""), std::string::npos) << lines[done + 1];
  EXPECT_TRUE(lines[done + 2].starts_with("Loading SpeechEngine model \"base.en\" from: example_whisper-base.en"));
  EXPECT_EQ(lines.back(), "TranscriptionEngine fully initialized");

  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(Access::cachedModelFolder(*engine), expectedFolder());
  EXPECT_TRUE(engine->isModelLoaded());
  const auto seen = progress();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 1.0);
  EXPECT_EQ(lines[done - 1], "\u2B07\uFE0F Progress: 100.0%");
}

TEST_F(HubDownloadTest, FailedAttemptIsFollowedByOneWaitAndASuccess) {
  // The fault applies once, so the first attempt gets status 503 for one weight file and the
  // second attempt can fetch it.
  hub.injectFault(std::string(kFolder) + "/TextDecoder.mlmodelc/weights/weight.bin", TestHub::Fault::httpStatus, 1,
                  503);
  engine->downloadModelIfNeeded(record()).get();
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{std::chrono::seconds(2)}));
  EXPECT_EQ(log.count("\u23F3 Retrying in 2s..."), 1u);
  EXPECT_EQ(log.count("\u2B07\uFE0F Download attempt 2/3 for variant \"base.en\""), 1u);
  EXPECT_EQ(Access::cachedModelFolder(*engine), expectedFolder());
  // The bundle that failed at first must be in place after the retry.
  EXPECT_TRUE(std::filesystem::is_directory(expectedFolder() / "TextDecoder.mlmodelc"));
}

TEST_F(HubDownloadTest, ThreeFailuresThrowTheLastErrorAndLoadNothing) {
  // The count of -1 keeps the fault active, so all three attempts fail on the same file.
  hub.injectFault(std::string(kFolder) + "/AudioEncoder.mlmodelc/weights/weight.bin", TestHub::Fault::httpStatus, -1,
                  500);
  Access::setCachedModelFolder(*engine, std::nullopt);
  // The hub client's own error type reaches the caller through the retry routine and the future
  // unchanged.
  EXPECT_THROW(engine->downloadAndInitialize(record()).get(), hub::HubDownloadError);
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{std::chrono::seconds(2), std::chrono::seconds(4)}));
  EXPECT_EQ(log.lines().back(), "\u274C All 3 download attempts failed");
  EXPECT_FALSE(Access::cachedModelFolder(*engine).has_value());
  EXPECT_EQ(factory->creations(), 0u);
  // Other files may have arrived before the failure, yet nothing may stand at the final path,
  // where a later search could take it for a model.
  EXPECT_FALSE(std::filesystem::exists(expectedFolder()));
}

TEST_F(HubDownloadTest, AStopEndsEachRateLimitWaitAndTheAttemptsGoOnAsBefore) {
  hub.limitRate(std::chrono::seconds(3));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(engine->downloadModelIfNeeded(record(), stop.get_token()).get(), hub::HubDownloadError);

  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{std::chrono::seconds(2), std::chrono::seconds(4)}));
  std::vector<std::string> failures;
  for (const std::string& line : log.lines()) {
    if (line.starts_with("\u274C Download attempt ")) failures.push_back(line);
  }
  ASSERT_EQ(failures.size(), 3u);
  for (const std::string& line : failures) EXPECT_NE(line.find("cancelled"), std::string::npos) << line;
  EXPECT_EQ(log.lines().back(), "\u274C All 3 download attempts failed");
  EXPECT_EQ(hub.stats().rateLimited, 3);
  const auto requests = factory->downloads();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) EXPECT_TRUE(request.stopToken == stop.get_token());
}

}  // namespace
}  // namespace tavelo

#include <stdexcept>

#include <gtest/gtest.h>

#include <tavelo/Transcription/TranscriptionEngine.hpp>

#include "support/EngineFixture.hpp"
#include "support/EngineTestAccess.hpp"

namespace tavelo {
namespace {

using Access = TranscriptionEngineTestAccess;
using testing::CreateStep;
using testing::EngineFixture;
using testing::makeCompleteModelFolder;

class LoadingTest : public EngineFixture {
 protected:
  std::filesystem::path variantFolder(const std::string& variant) {
    return makeCompleteModelFolder(modelDir() / "models" / "org" / "repo" / ("example_whisper-" + variant));
  }
};

TEST_F(LoadingTest, CreatesTheInstanceFromTheFixedConfiguration) {
  auto folder = variantFolder("base.en");
  memoryStep = 25.0;
  auto engine = makeEngine();
  engine->loadModel().get();

  ASSERT_EQ(factory->creations(), 1u);
  const SpeechEngineConfiguration config = factory->configurations().front();
  EXPECT_EQ(config.modelFolder, folder.string());
  EXPECT_EQ(config.tokenizerFolder, modelDir());
  EXPECT_TRUE(config.verbose);
  EXPECT_EQ(config.logLevel, SpeechEngineLogLevel::info);
  EXPECT_TRUE(config.prewarm);
  EXPECT_TRUE(config.load);
  EXPECT_FALSE(config.download);
  EXPECT_FALSE(config.useBackgroundDownloadSession);
  for (const auto& absent : {config.modelName, config.modelRepository, config.modelToken, config.modelEndpoint,
                             config.computeOptions, config.audioInputConfig, config.audioProcessor,
                             config.featureExtractor, config.audioEncoder, config.textDecoder, config.segmentSeeker,
                             config.voiceActivityDetector}) {
    EXPECT_FALSE(absent.has_value());
  }
  EXPECT_FALSE(config.downloadBase.has_value());
  EXPECT_FALSE(config.logitsFilters.has_value());

  EXPECT_TRUE(engine->isModelLoaded());
  EXPECT_EQ(Access::cachedModelFolder(*engine), folder);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Loading SpeechEngine model \"base.en\" from: example_whisper-base.en | Memory before: 100 MB");
  EXPECT_TRUE(lines[1].starts_with("SpeechEngine \"base.en\" loaded in ")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with("s | Memory: 100 \u2192 125 MB (+25 MB)")) << lines[1];
}

TEST_F(LoadingTest, NoFolderAnywhereFailsWithModelNotDownloaded) {
  auto engine = makeEngine();
  // The first call checks the type and the second the value, which is why two log lines are
  // expected below.
  EXPECT_THROW(engine->loadModel().get(), TranscriptionEngineError);
  try {
    engine->loadModel().get();
  } catch (const TranscriptionEngineError& error) {
    EXPECT_EQ(error, TranscriptionEngineError::modelNotDownloaded());
  }
  EXPECT_EQ(log.count("loadModel called but no model folder found"), 2u);
  EXPECT_EQ(log.lines().size(), 2u);
  EXPECT_FALSE(Access::cachedModelFolder(*engine).has_value());
  EXPECT_EQ(factory->creations(), 0u);
  // The folder is looked up before memory is read, so a missing model costs no reading.
  EXPECT_EQ(memoryReads.load(), 0);
}

TEST_F(LoadingTest, CachedFolderWinsAndLinesNameTheActiveVariantReadAfresh) {
  auto cached = variantFolder("small.en");
  variantFolder("base.en");
  auto engine = makeEngine();
  Access::setCachedModelFolder(*engine, cached);
  engine->setActiveModelVariant("tiny");
  engine->loadModel().get();
  EXPECT_EQ(factory->configurations().back().modelFolder, cached.string());
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("Loading SpeechEngine model \"tiny\" from: example_whisper-small.en")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("SpeechEngine \"tiny\" loaded in ")) << lines[1];

  // Changing the variant keeps the model and the cached folder.
  engine->setActiveModelVariant("medium");
  EXPECT_TRUE(engine->isModelLoaded());
  EXPECT_EQ(Access::cachedModelFolder(*engine), cached);
}

TEST_F(LoadingTest, FallsBackToACompleteFolderOfAnyVariant) {
  // The active variant is base.en but only tiny is on disk. The engine loads tiny, and its log
  // line still names base.en.
  auto other = variantFolder("tiny");
  auto engine = makeEngine();
  engine->loadModel().get();
  EXPECT_EQ(factory->configurations().back().modelFolder, other.string());
  EXPECT_TRUE(log.lines().back().starts_with("SpeechEngine \"base.en\" loaded in "));
}

struct CreationFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST_F(LoadingTest, FailedCreationKeepsThePreviousModelAndTheFailedFolder) {
  auto first = variantFolder("base.en");
  auto engine = makeEngine();
  engine->loadModel().get();
  auto original = Access::primaryEngine(*engine);

  auto second = variantFolder("small.en");
  Access::setCachedModelFolder(*engine, second);
  // The script applies to the second creation, as the first load has already finished.
  factory->scriptCreate({.error = std::make_exception_ptr(CreationFailure("bundle unreadable"))});
  log.clear();
  EXPECT_THROW(engine->loadModel().get(), CreationFailure);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "SpeechEngine load FAILED: bundle unreadable");
  // The new instance replaces the old one only after it has been created, so a failure leaves the
  // working model in use.
  EXPECT_EQ(Access::primaryEngine(*engine), original);
  // The folder is cached before the creation is tried, so it stays even when the creation fails.
  EXPECT_EQ(Access::cachedModelFolder(*engine), second);
}

TEST_F(LoadingTest, LoadingAgainReplacesTheModelAndReleasesTheOldOneWhenUnused) {
  variantFolder("base.en");
  auto engine = makeEngine();
  engine->loadModel().get();
  // This second reference keeps the old instance alive across the reload: two are living until it
  // is released, then one.
  auto held = Access::primaryEngine(*engine);  // as a running transcription would
  engine->loadModel().get();
  EXPECT_EQ(factory->creations(), 2u);
  EXPECT_NE(Access::primaryEngine(*engine), held);
  EXPECT_EQ(factory->liveInstances(), 2u);
  held.reset();
  EXPECT_EQ(factory->liveInstances(), 1u);
}

TEST_F(LoadingTest, UnloadAlwaysLogsWithTheSignedDifference) {
  auto engine = makeEngine();
  engine->setActiveModelVariant("small.en");
  // No model is loaded, yet unloading still logs. The reader goes from 100 to 60, and the
  // difference is shown with its sign.
  memoryStep = -40.0;
  engine->unloadModel();
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "SpeechEngine \"small.en\" unloaded | Memory: 100 \u2192 60 MB (-40 MB)");

  variantFolder("base.en");
  engine->loadModel().get();
  ASSERT_EQ(factory->liveInstances(), 1u);
  engine->unloadModel();
  EXPECT_FALSE(engine->isModelLoaded());
  EXPECT_EQ(factory->liveInstances(), 0u);
  // Unloading releases the instance but keeps the folder, so a later load can reuse it.
  EXPECT_TRUE(Access::cachedModelFolder(*engine).has_value());
}

TEST_F(LoadingTest, EnsureLoadedWithAModelReturnsAtOnce) {
  variantFolder("base.en");
  auto engine = makeEngine();
  engine->loadModel().get();
  log.clear();
  engine->ensureLoaded().get();
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(factory->creations(), 1u);
  // With a model present, no shared loading task is started or left behind.
  EXPECT_FALSE(Access::hasLoadingTask(*engine));
}

TEST_F(LoadingTest, FailedLazyLoadIsAttemptedAfreshByTheNextCaller) {
  auto engine = makeEngine();
  // There is no folder yet, so the first lazy load fails.
  EXPECT_THROW(engine->ensureLoaded().get(), TranscriptionEngineError);
  // The finished task has to be cleared after a failure; if it stayed, the next caller would
  // receive the old error instead of a new attempt.
  EXPECT_FALSE(Access::hasLoadingTask(*engine));
  variantFolder("base.en");
  engine->ensureLoaded().get();
  EXPECT_TRUE(engine->isModelLoaded());
  // Two starting lines prove that the second call began its own load.
  EXPECT_EQ(log.count("Lazy-loading SpeechEngine model..."), 2u);
  EXPECT_FALSE(Access::hasLoadingTask(*engine));
}

TEST(PlatformSpeechEngine, CreationSaysNoDecoderIsAvailable) {
  // Uses the real default factory instead of the scripted one, so this shows what a caller gets
  // without supplying a factory.
  auto factory = defaultSpeechEngineFactory();
  SpeechEngineConfiguration config;
  config.modelFolder = "/nowhere";
  EXPECT_THROW(factory->create(config), SpeechEngineUnavailableError);
  try {
    factory->create(config);
  } catch (const std::exception& error) {
    // Only part of the message is checked, so the rest of the wording can change freely.
    EXPECT_NE(std::string(error.what()).find("No decoder"), std::string::npos);
  }
}

}  // namespace
}  // namespace tavelo

// The alternate model: loading it from disk or through the download, dropping
// it, and promoting it to primary.
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include <tavelo/Platform/Runtime.hpp>
#include <tavelo/Platform/Settings.hpp>
#include <tavelo/Transcription/TranscriptionEngine.hpp>

#include "support/EngineFixture.hpp"
#include "support/EngineTestAccess.hpp"

namespace tavelo {
namespace {

using Access = TranscriptionEngineTestAccess;
using testing::CreateStep;
using testing::DownloadStep;
using testing::EngineFixture;
using testing::makeCompleteModelFolder;
using testing::textResult;

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

const std::vector<float> kSamples(24000, 0.1f);

class AlternateTest : public EngineFixture {
 protected:
  void SetUp() override {
    engine = makeEngine();
    Access::setRetrySleep(*engine, [this](std::chrono::seconds wait, std::stop_token token) {
      waits.push_back(wait);
      stopSeen.push_back(token.stop_requested());
    });
  }

  std::filesystem::path folderOf(const std::string& variant) const {
    return modelDir() / "models" / "org" / "repo" / ("example_whisper-" + variant);
  }
  std::filesystem::path onDisk(const std::string& variant) const { return makeCompleteModelFolder(folderOf(variant)); }

  DownloadStep downloadSucceeding(const std::string& variant, std::vector<double> reports = {}) const {
    auto folder = folderOf(variant);
    return {.folder = folder, .progress = std::move(reports),
            .effect = [folder](const SpeechEngineDownloadRequest&) { makeCompleteModelFolder(folder); }};
  }

  TranscriptionEngine::ProgressCallback recordProgress() {
    return [this](double fraction) {
      progress.push_back(fraction);
      onMainActor.push_back(MainActor::isCurrent());
      creationsAtReport.push_back(factory->creations());
    };
  }

  // Waits the way a host on the draining thread must: keeps the main actor
  // running until the operation is done.
  void waitDraining(std::future<void> operation) {
    while (operation.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      MainActor::drainFor(std::chrono::milliseconds(10));
    }
    MainActor::drain();
    operation.get();
  }

  std::shared_ptr<TranscriptionEngine> engine;
  std::vector<std::chrono::seconds> waits;
  std::vector<bool> stopSeen;
  // Written on the main actor, which is this thread.
  std::vector<double> progress;
  std::vector<bool> onMainActor;
  std::vector<std::size_t> creationsAtReport;
};

TEST_F(AlternateTest, OnDiskVariantReportsOneFinalProgressOnTheMainActorBeforeTheCreation) {
  const auto folder = onDisk("small.en");
  memoryStep = 5.0;
  waitDraining(engine->loadAlternateModel("small.en", recordProgress()));

  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "\U0001F504 Loading alternate model: small.en",
                             "\U0001F504 Alternate model \"small.en\" already on disk",
                             "\U0001F504 Alternate model \"small.en\" loaded | Memory: +5 MB",
                         }));
  EXPECT_EQ(progress, (std::vector<double>{1.0}));
  EXPECT_EQ(onMainActor, (std::vector<bool>{true}));
  EXPECT_EQ(creationsAtReport, (std::vector<std::size_t>{0}));
  EXPECT_TRUE(factory->downloads().empty());

  ASSERT_EQ(factory->creations(), 1u);
  const SpeechEngineConfiguration config = factory->configurations().front();
  EXPECT_EQ(config.modelFolder, folder.string());
  EXPECT_EQ(config.tokenizerFolder, modelDir());
  EXPECT_TRUE(config.prewarm);
  EXPECT_FALSE(config.download);

  EXPECT_TRUE(engine->isAlternateModelLoaded());
  EXPECT_EQ(engine->alternateModelVariant(), "small.en");
  // The primary side is not touched.
  EXPECT_FALSE(engine->isModelLoaded());
  EXPECT_FALSE(Access::cachedModelFolder(*engine).has_value());
  EXPECT_EQ(engine->activeModelVariant(), "base.en");

  factory->setDefaultResults({textResult("Alternate  words")});
  EXPECT_EQ(engine->transcribeWithAlternate(kSamples).get(), "Alternate words");
}

TEST_F(AlternateTest, MissingVariantIsDownloadedWithThreeAttemptsAndItsProgressForwarded) {
  // A partial copy stays where it is: only the primary's download clears it away.
  const auto partial = modelDir() / "stale" / "example_whisper-small.en";
  std::filesystem::create_directories(partial / "AudioEncoder.mlmodelc");
  factory->scriptDownload({.error = std::make_exception_ptr(Failure("first"))});
  factory->scriptDownload({.error = std::make_exception_ptr(Failure("second"))});
  factory->scriptDownload(downloadSucceeding("small.en", {0.25, 0.5}));
  std::stop_source stop;
  stop.request_stop();
  waitDraining(engine->loadAlternateModel("small.en", recordProgress(), stop.get_token()));

  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[0], "\U0001F504 Loading alternate model: small.en");
  EXPECT_EQ(lines[1],
            "\U0001F4C2 Ignoring partial model folder example_whisper-small.en -- missing MelSpectrogram.mlmodelc, "
            "TextDecoder.mlmodelc");
  EXPECT_EQ(lines[2], "\U0001F504 Downloading alternate model \"small.en\"");
  EXPECT_EQ(lines[3], "\u2B07\uFE0F Download attempt 1/3 for variant \"small.en\"");
  EXPECT_EQ(lines[9], "\u2B07\uFE0F Download attempt 3/3 for variant \"small.en\"");
  EXPECT_EQ(lines[10], "\u2B07\uFE0F Progress: 50.0%");
  EXPECT_TRUE(lines[11].starts_with("\u2705 Download done in ")) << lines[11];
  EXPECT_EQ(lines[12], "\U0001F504 Alternate model \"small.en\" loaded | Memory: +0 MB");

  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{std::chrono::seconds(2), std::chrono::seconds(4)}));
  EXPECT_EQ(stopSeen, (std::vector<bool>{true, true}));
  ASSERT_EQ(factory->downloads().size(), 3u);
  for (const auto& request : factory->downloads()) EXPECT_EQ(request.variant, "small.en");
  EXPECT_EQ(factory->downloads().front().downloadBase, modelDir());
  // The download's own reports, with no closing 1.0 from this road.
  EXPECT_EQ(progress, (std::vector<double>{0.25, 0.5}));
  for (bool onMain : onMainActor) EXPECT_TRUE(onMain);
  EXPECT_TRUE(std::filesystem::exists(partial));
  EXPECT_EQ(factory->configurations().at(0).modelFolder, folderOf("small.en").string());
  EXPECT_EQ(engine->alternateModelVariant(), "small.en");
}

// A failed download or a failed creation leaves the alternate loaded before,
// with its variant, in place.
class FailedAlternateLoadTest : public AlternateTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FailedAlternateLoadTest, KeepsThePreviousAlternate) {
  const bool creationFails = GetParam();
  onDisk("base.en");
  engine->loadAlternateModel("base.en", {}).get();
  const auto before = Access::alternateEngine(*engine);
  if (creationFails) {
    factory->scriptDownload(downloadSucceeding("small.en"));
    factory->scriptCreate({.error = std::make_exception_ptr(Failure("decoder refused"))});
  } else {
    for (const char* message : {"first", "second", "third"}) {
      factory->scriptDownload({.error = std::make_exception_ptr(Failure(message))});
    }
  }
  log.clear();
  try {
    engine->loadAlternateModel("small.en", {}).get();
    ADD_FAILURE() << "no error";
  } catch (const Failure& error) {
    EXPECT_STREQ(error.what(), creationFails ? "decoder refused" : "third");
  }
  // The download's lines are the last: the operation adds none of its own.
  const std::string last = log.lines().back();
  if (creationFails) {
    EXPECT_TRUE(last.starts_with("\u2705 Download done in ")) << last;
    EXPECT_TRUE(engine->findModelFolder("small.en", modelDir()).has_value());
  } else {
    EXPECT_EQ(last, "\u274C All 3 download attempts failed");
  }
  EXPECT_EQ(factory->creations(), creationFails ? 2u : 1u);
  EXPECT_EQ(Access::alternateEngine(*engine), before);
  EXPECT_TRUE(engine->isAlternateModelLoaded());
  EXPECT_EQ(engine->alternateModelVariant(), "base.en");
}

INSTANTIATE_TEST_SUITE_P(Failures, FailedAlternateLoadTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "CreationFails" : "DownloadFails"; });

TEST_F(AlternateTest, SecondAlternateReplacesTheFirst) {
  onDisk("base.en");
  onDisk("small.en");
  engine->loadAlternateModel("base.en", {}).get();
  engine->loadAlternateModel("small.en", {}).get();
  EXPECT_EQ(engine->alternateModelVariant(), "small.en");
  EXPECT_EQ(factory->creations(), 2u);
  EXPECT_EQ(factory->liveInstances(), 1u);
  EXPECT_EQ(factory->configurations().back().modelFolder, folderOf("small.en").string());
}

TEST_F(AlternateTest, SameVariantAsThePrimaryGivesASecondInstance) {
  onDisk("base.en");
  engine->loadModel().get();
  engine->loadAlternateModel("base.en", {}).get();
  EXPECT_EQ(factory->creations(), 2u);
  EXPECT_EQ(factory->liveInstances(), 2u);
  EXPECT_NE(Access::primaryEngine(*engine), Access::alternateEngine(*engine));
  EXPECT_TRUE(engine->isModelLoaded());
  EXPECT_EQ(engine->alternateModelVariant(), "base.en");
}

TEST_F(AlternateTest, FailingProgressCallbackStopsNeitherTheLoadNorTheMainActor) {
  onDisk("small.en");
  bool laterJobRan = false;
  auto loading = engine->loadAlternateModel("small.en", [&](double) {
    MainActor::post([&] { laterJobRan = true; });
    throw Failure("host callback failed");
  });
  EXPECT_NO_THROW(waitDraining(std::move(loading)));
  EXPECT_TRUE(laterJobRan);
  EXPECT_EQ(engine->alternateModelVariant(), "small.en");
}

TEST_F(AlternateTest, ModelDirectoryThatCannotBeCreatedGivesItsErrorAfterTheOneLoadingLine) {
  std::filesystem::create_directories(modelDir().parent_path());
  std::ofstream(modelDir()) << "a file stands here";
  EXPECT_THROW(engine->loadAlternateModel("small.en", recordProgress()).get(), std::filesystem::filesystem_error);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"\U0001F504 Loading alternate model: small.en"}));
  EXPECT_TRUE(factory->downloads().empty());
  EXPECT_EQ(factory->creations(), 0u);
  EXPECT_FALSE(engine->isAlternateModelLoaded());
}

TEST_F(AlternateTest, UnloadDropsInstanceAndVariantAndLogsEvenWithoutAnAlternate) {
  memoryStep = 3.0;
  engine->unloadAlternateModel();
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"\U0001F504 Alternate model unloaded | Memory: 100 \u2192 103 MB"}));

  onDisk("small.en");
  engine->loadAlternateModel("small.en", {}).get();
  engine->unloadAlternateModel();
  EXPECT_FALSE(engine->isAlternateModelLoaded());
  EXPECT_FALSE(engine->alternateModelVariant().has_value());
  EXPECT_EQ(factory->liveInstances(), 0u);
  EXPECT_EQ(engine->transcribeWithAlternate(kSamples).get(), std::nullopt);
  EXPECT_EQ(log.lines().back(), "\u26A0\uFE0F transcribeWithAlternate called but alternateSpeechEngine is nil");
}

TEST_F(AlternateTest, PromotionWithoutAnAlternateChangesNothing) {
  const auto folder = onDisk("base.en");
  engine->loadModel().get();
  engine->setActiveModelVariant("tiny");
  const auto primary = Access::primaryEngine(*engine);
  log.clear();
  const int reads = memoryReads.load();
  engine->promoteAlternateModel();
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(memoryReads.load(), reads);
  EXPECT_EQ(Access::primaryEngine(*engine), primary);
  EXPECT_EQ(engine->activeModelVariant(), "tiny");
  EXPECT_EQ(Access::cachedModelFolder(*engine), folder);
}

class PromotionTest : public AlternateTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PromotionTest, AlternateBecomesThePrimaryAndItsVariantTheActiveOne) {
  const bool folderStays = GetParam();
  onDisk("base.en");
  engine->loadModel().get();
  onDisk("small.en");
  engine->loadAlternateModel("small.en", {}).get();
  const auto promoted = Access::alternateEngine(*engine);
  if (!folderStays) std::filesystem::remove_all(folderOf("small.en"));
  log.clear();
  memory = 400.0;
  memoryStep = -150.0;

  engine->promoteAlternateModel();

  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"\U0001F504 Promoted \"small.en\" to primary model | Memory: 400 \u2192 250 MB"}));
  EXPECT_TRUE(engine->isModelLoaded());
  EXPECT_EQ(Access::primaryEngine(*engine), promoted);
  EXPECT_FALSE(engine->isAlternateModelLoaded());
  EXPECT_FALSE(engine->alternateModelVariant().has_value());
  EXPECT_EQ(factory->liveInstances(), 1u);  // the old primary is gone
  EXPECT_EQ(engine->activeModelVariant(), "small.en");
  EXPECT_EQ(SettingsSuite::standard()->string("whisperModelVariant"), "small.en");
  if (folderStays) {
    EXPECT_EQ(Access::cachedModelFolder(*engine), folderOf("small.en"));
  } else {
    EXPECT_FALSE(Access::cachedModelFolder(*engine).has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(FolderOnDisk, PromotionTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "FolderStays" : "FolderRemoved"; });

// An instance that runs a hook when it is torn down.
class TeardownProbe final : public SpeechEngine {
 public:
  explicit TeardownProbe(std::function<void()> onTeardown) : onTeardown_(std::move(onTeardown)) {}
  ~TeardownProbe() override { onTeardown_(); }
  std::vector<TranscriptionResult> transcribe(std::span<const float>, const DecodingOptions&) override { return {}; }

 private:
  std::function<void()> onTeardown_;
};

class TeardownProbeFactory final : public SpeechEngineFactory {
 public:
  explicit TeardownProbeFactory(std::function<void()> onTeardown) : onTeardown_(std::move(onTeardown)) {}
  std::shared_ptr<SpeechEngine> create(const SpeechEngineConfiguration&) override {
    return std::make_shared<TeardownProbe>(onTeardown_);
  }
  std::filesystem::path download(const SpeechEngineDownloadRequest&) override {
    throw std::runtime_error("no download here");
  }

 private:
  std::function<void()> onTeardown_;
};

TEST_F(AlternateTest, OldPrimaryIsTornDownOutsideTheLock) {
  onDisk("base.en");
  std::weak_ptr<TranscriptionEngine> weak;
  std::vector<bool> loadedAtTeardown;
  auto probed = TranscriptionEngine::create(
      paths, [](const std::string&) {}, [](const std::string&, const std::string&) {}, [] { return 1.0; }, {},
      [] { return false; }, std::make_shared<TeardownProbeFactory>([&] {
        // Asking the engine from a teardown would deadlock under the lock.
        if (auto self = weak.lock()) loadedAtTeardown.push_back(self->isModelLoaded());
      }));
  weak = probed;
  probed->loadModel().get();
  probed->loadAlternateModel("base.en", {}).get();
  probed->promoteAlternateModel();
  EXPECT_EQ(loadedAtTeardown, (std::vector<bool>{true}));
}

}  // namespace
}  // namespace tavelo

#include <cstdlib>
#include <set>
#include <thread>
#include <unordered_set>

#include <gtest/gtest.h>

#include <tavelo/Platform/Settings.hpp>
#include <tavelo/Transcription/TranscriptionEngine.hpp>
#include <tavelo/Transcription/WhisperModelCatalog.hpp>

#include "support/ChildProcess.hpp"
#include "support/EngineFixture.hpp"

namespace tavelo {
namespace {

using testing::EngineFixture;

TEST(WhisperModelCatalog, TablesHoldTheElevenVariants) {
  const auto& names = WhisperModelCatalog::availableVariants();
  ASSERT_EQ(names.size(), 11u);
  EXPECT_EQ(names.front(), "tiny");
  EXPECT_EQ(names[1], "tiny.en");
  EXPECT_EQ(names[8], "large");
  EXPECT_EQ(names[9], "large-v2");
  EXPECT_EQ(names.back(), "large-v3");
  // A set drops duplicates, so equal sizes prove that the names are distinct.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());

  for (const auto& name : names) {
    EXPECT_EQ(WhisperModelCatalog::variantSizes().count(name), 1u) << name;
    EXPECT_EQ(WhisperModelCatalog::variantDescriptions().count(name), 1u) << name;
    // The two sides must agree in both directions: a name ending in .en has an English-only
    // description, and no other name has one.
    EXPECT_EQ(name.ends_with(".en"), WhisperModelCatalog::variantDescriptions().at(name).starts_with("English only"))
        << name;
  }
  EXPECT_EQ(WhisperModelCatalog::variantSizes().size(), 11u);
  EXPECT_EQ(WhisperModelCatalog::variantDescriptions().size(), 11u);
  EXPECT_EQ(WhisperModelCatalog::variantSizes().at("base.en"), 142);
  EXPECT_EQ(WhisperModelCatalog::variantSizes().at("large-v3"), 3000);
  // Lookups are exact, so a shortened name, another letter case or an unknown version finds
  // nothing.
  for (const char* outside : {"", "base.e", "Base.en", "large-v4"}) {
    EXPECT_EQ(WhisperModelCatalog::variantSizes().count(outside), 0u) << outside;
    EXPECT_EQ(WhisperModelCatalog::variantDescriptions().count(outside), 0u) << outside;
  }
  const auto& descriptions = WhisperModelCatalog::variantDescriptions();
  EXPECT_EQ(descriptions.at("large"), "Multilingual \u2014 not recommended for real-time dictation");
  EXPECT_EQ(descriptions.at("large"), descriptions.at("large-v2"));
  EXPECT_EQ(descriptions.at("large"), descriptions.at("large-v3"));
  EXPECT_EQ(descriptions.at("base.en"), "English only \u2014 recommended, good balance of speed and accuracy");

  EXPECT_EQ(WhisperModelCatalog::recommendedVariants(), (std::vector<std::string>{"base.en", "small.en"}));
}

TEST(WhisperModelCatalog, EngineTablesHoldTheCatalogsContentsAlsoUnderConcurrentFirstUse) {
  std::vector<std::thread> threads;
  std::vector<std::size_t> described(16);
  for (std::size_t i = 0; i < described.size(); ++i) {
    threads.emplace_back([&described, i] {
      const auto& table = i % 2 ? TranscriptionEngine::variantDescriptions() : WhisperModelCatalog::variantDescriptions();
      described[i] = table.size();
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t count : described) EXPECT_EQ(count, 11u);
  EXPECT_EQ(TranscriptionEngine::variantDescriptions(), WhisperModelCatalog::variantDescriptions());
  EXPECT_EQ(TranscriptionEngine::availableVariants(), WhisperModelCatalog::availableVariants());
  EXPECT_EQ(TranscriptionEngine::variantSizes(), WhisperModelCatalog::variantSizes());
  EXPECT_EQ(TranscriptionEngine::recommendedVariants(), WhisperModelCatalog::recommendedVariants());
}

// Creating an engine has no side effects: it reads neither memory nor the verbose setting, builds
// no speech instance and does not even create the model folder.
TEST_F(EngineFixture, FreshEngineHasNothingAndCallsNoCallback) {
  auto engine = makeEngine();
  EXPECT_FALSE(engine->isModelLoaded());
  EXPECT_FALSE(engine->isAlternateModelLoaded());
  EXPECT_FALSE(engine->alternateModelVariant().has_value());
  EXPECT_EQ(engine->lastRawTranscription(), "");
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(privacy.lines().empty());
  EXPECT_EQ(memoryReads.load(), 0);
  EXPECT_EQ(verboseReads.load(), 0);
  EXPECT_EQ(factory->creations(), 0u);
  EXPECT_FALSE(std::filesystem::exists(modelDir()));
}

TEST_F(EngineFixture, ActiveVariantIsPersistedInTheStandardStore) {
  auto engine = makeEngine();
  EXPECT_EQ(engine->activeModelVariant(), "base.en");

  engine->setActiveModelVariant("small.en");
  EXPECT_EQ(engine->activeModelVariant(), "small.en");
  auto suite = SettingsSuite::standard();
  ASSERT_NE(suite, nullptr);
  EXPECT_EQ(suite->string("whisperModelVariant"), "small.en");

  // The setter does not check names against the catalog; any text comes back as it was stored.
  engine->setActiveModelVariant("not-a-catalog-name/../x");
  EXPECT_EQ(engine->activeModelVariant(), "not-a-catalog-name/../x");

  // A value of another type is no variant.
  suite->set("whisperModelVariant", PropertyList(42));
  // The number replaced a stored text, and the engine falls back to its default instead of failing
  // or returning the earlier value.
  EXPECT_EQ(engine->activeModelVariant(), "base.en");
  EXPECT_TRUE(log.lines().empty());
}

TAVELO_CHILD_ENTRY(WriteActiveVariant) {
  const char* variant = std::getenv("TAVELO_TEST_VARIANT");
  auto suite = SettingsSuite::standard();
  if (variant == nullptr || suite == nullptr) return 1;
  suite->set("whisperModelVariant", PropertyList(std::string(variant)));
  return 0;
}

TEST_F(EngineFixture, ActiveVariantWrittenByAnotherProcessIsSeenAtOnce) {
  auto engine = makeEngine();
  EXPECT_EQ(engine->activeModelVariant(), "base.en");
  ASSERT_EQ(testing::runChild("WriteActiveVariant", {{"TAVELO_TEST_VARIANT", "medium.en"}}), 0);
  EXPECT_EQ(engine->activeModelVariant(), "medium.en");
  ASSERT_EQ(testing::runChild("WriteActiveVariant", {{"TAVELO_TEST_VARIANT", "tiny"}}), 0);
  EXPECT_EQ(engine->activeModelVariant(), "tiny");
}

// Overrides modelDirectory alone, so the other two folders show the base class defaults. The
// counter is mutable because the overridden method is const, and it makes each answer different.
class MinimalPathProvider final : public TranscriptionPathProvider {
 public:
  std::filesystem::path modelDirectory() const override { return "/models/" + std::to_string(++calls); }
  mutable int calls = 0;
};

TEST(TranscriptionPathProvider, OptionalFoldersDefaultToAbsentAndAnswersAreAskedAnew) {
  auto provider = std::make_shared<MinimalPathProvider>();
  EXPECT_FALSE(provider->huggingFaceHomeDirectory().has_value());
  EXPECT_FALSE(provider->appSupportSubdirectory().has_value());
  auto engine = TranscriptionEngine::create(
      provider, [](const std::string&) {}, [](const std::string&, const std::string&) {}, [] { return 0.0; }, {},
      [] { return false; });
  // The number 1 shows that create did not ask for the folder; the number 2 on the next call shows
  // that the answer is not kept.
  EXPECT_EQ(engine->modelDirectory(), "/models/1");
  EXPECT_EQ(engine->modelDirectory(), "/models/2");
}

TEST(TranscriptionEngineError, MessagesEqualityAndHashing) {
  using Error = TranscriptionEngineError;
  EXPECT_EQ(Error::modelNotDownloaded().errorDescription(),
            "Model files not found on disk. Download must complete before loading.");
  EXPECT_EQ(Error::modelDownloadFailed().errorDescription(),
            "Failed to download the speech model after multiple attempts.");
  EXPECT_STREQ(Error::modelNotDownloaded().what(),
               "Model files not found on disk. Download must complete before loading.");
  EXPECT_EQ(Error::modelNotDownloaded(), Error::modelNotDownloaded());
  EXPECT_FALSE(Error::modelNotDownloaded() == Error::modelDownloadFailed());
  std::hash<Error> hash;
  // Equal errors must have equal hashes, or the unordered set below could keep both copies of the
  // same error.
  EXPECT_EQ(hash(Error::modelDownloadFailed()), hash(Error::modelDownloadFailed()));
  // Three entries with one repeated leave two elements.
  std::unordered_set<Error> set{Error::modelNotDownloaded(), Error::modelDownloadFailed(), Error::modelNotDownloaded()};
  EXPECT_EQ(set.size(), 2u);
  // Reading the text through the base class shows that a general handler for std::exception gets
  // the same message.
  const std::exception& asException = Error::modelDownloadFailed();
  EXPECT_STREQ(asException.what(), "Failed to download the speech model after multiple attempts.");
}

}  // namespace
}  // namespace tavelo

// Model folders on disk: the searches, the removal of partial downloads and
// the diagnostic listings, on real folder trees in a temporary folder.
#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tavelo/ProductSettings.hpp>
#include <tavelo/Transcription/TranscriptionEngine.hpp>

#include "support/EngineTestAccess.hpp"
#include "support/TempDir.hpp"
#include "support/WithoutPermissionOverride.hpp"

namespace {

namespace fs = std::filesystem;
using Access = tavelo::TranscriptionEngineTestAccess;
using tavelo::TranscriptionEngine;
using tavelo::testing::withoutPermissionOverride;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

const std::string kAudio = "AudioEncoder.mlmodelc";
const std::string kMel = "MelSpectrogram.mlmodelc";
const std::string kText = "TextDecoder.mlmodelc";
// A folder is complete when it holds these three names. Their order here is also the order in
// which missing ones are listed.
const std::vector<std::string> kAllBundles = {kAudio, kMel, kText};

// The tests keep a pointer to this object and change its fields after the engine is built, so one
// engine can be aimed at several folder trees. An empty optional means that the location is not
// configured.
struct Paths : tavelo::TranscriptionPathProvider {
  fs::path model;
  std::optional<fs::path> huggingFace;
  std::optional<fs::path> appSupport;
  fs::path modelDirectory() const override { return model; }
  std::optional<fs::path> huggingFaceHomeDirectory() const override { return huggingFace; }
  std::optional<fs::path> appSupportSubdirectory() const override { return appSupport; }
};

// The names of a folder in the file system's order: the order the walk meets them in.
std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  // A folder that cannot be opened reads as empty.
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    // readdir also yields the folder itself and its parent, which are not entries of the listing.
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return names;
}

// The stream is a temporary, so the file is flushed and closed when the statement ends.
void touch(const fs::path& file) { std::ofstream(file) << "x"; }

// Takes the bare folder name, not its path; several missing bundles are passed as one
// comma-separated text.
std::string partialLine(const std::string& name, const std::string& missing) {
  return "📂 Ignoring partial model folder " + name + " -- missing " + missing;
}
const std::string kAllMissing = kAudio + ", " + kMel + ", " + kText;

// Builds the list format of the log: names a, b, c with limit 2 give ["a", "b"], with no sign that
// something was cut. Names are not escaped, so it suits only names without quotes or backslashes.
std::string bracketed(const std::vector<std::string>& names, std::size_t limit) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size() && i < limit; ++i) out += (i > 0 ? ", \"" : "\"") + names[i] + "\"";
  return out + "]";
}

class ModelFolders : public ::testing::Test {
 protected:
  // The log callback writes to lines through this, so the fixture must outlive the engine's use of
  // it. The remaining callbacks are inert, because these tests look only at folders and log lines.
  ModelFolders() {
    paths->model = temp.path() / "Models";
    fs::create_directories(paths->model);
    engine = TranscriptionEngine::create(
        paths, [this](const std::string& line) { lines.push_back(line); },
        [](const std::string&, const std::string&) {}, [] { return 0.0; }, {}, [] { return false; });
  }

  // Returns a reference to the current setting, so the helpers follow when a test points
  // paths->model elsewhere.
  const fs::path& root() const { return paths->model; }

  // A folder below the model directory holding the given bundles, each a
  // folder with a file and a subfolder inside, as a download leaves them.
  fs::path modelFolder(const std::string& relative, const std::vector<std::string>& bundles = kAllBundles) {
    const fs::path folder = root() / relative;
    fs::create_directories(folder);
    for (const std::string& bundle : bundles) {
      fs::create_directories(folder / bundle / "weights");
      touch(folder / bundle / "model.bin");
    }
    return folder;
  }

  std::optional<fs::path> find(const std::string& variant) { return engine->findModelFolder(variant, root()); }

  // Empties the list while returning it, so each exact comparison sees only the lines written
  // since the last call.
  std::vector<std::string> takeLines() { return std::exchange(lines, {}); }

  // Root ignores permission bits unless it gives up the override.
  bool permissionsApply() {
    // Tries a folder with no permissions at all: if it can still be opened, mode bits mean nothing
    // here and the tests that depend on them must skip or leave out that part.
    const fs::path probe = temp.path() / "probe";
    fs::create_directory(probe);
    fs::permissions(probe, fs::perms::none);
    return withoutPermissionOverride([&] { return ::opendir(probe.c_str()) == nullptr; });
  }

  // Members are destroyed in reverse order: the engine reference goes first, then the lines its
  // callback writes to, and the temporary folder last.
  tavelo::testing::TempDir temp;
  std::shared_ptr<Paths> paths = std::make_shared<Paths>();
  std::vector<std::string> lines;
  std::shared_ptr<TranscriptionEngine> engine;
};

// The order of the tree is only the order of creation. The walk may meet the folders in another
// one, so an expectation must hold for either.
struct FindCase {
  const char* title;
  std::vector<std::pair<std::string, std::vector<std::string>>> tree;  // folder below the root, its bundles
  std::string variant;
  std::optional<std::string> expected;  // below the root
};

TEST_F(ModelFolders, FindModelFolderAppliesTheNeedleRules) {
  const std::string repo = "models/" + std::string(tavelo::product::modelRepository) + "/";
  const FindCase cases[] = {
      {"contains, when no folder ends with the needle", {{repo + "example_whisper-base.en", kAllBundles}}, "base",
       repo + "example_whisper-base.en"},
      {"ends-with wins among siblings",
       {{repo + "example_whisper-base.en", kAllBundles}, {repo + "example_whisper-base", kAllBundles}}, "base",
       repo + "example_whisper-base"},
      {"ends-with wins over a contains met before it",
       {{"a/example_whisper-base.en", kAllBundles}, {"a/example_whisper-base.en/b/example_whisper-base", kAllBundles}},
       "base", "a/example_whisper-base.en/b/example_whisper-base"},
      {"large-v3 beside a tagged build",
       {{repo + "example_whisper-large-v3_947MB", kAllBundles}, {repo + "example_whisper-large-v3", kAllBundles}},
       "large-v3", repo + "example_whisper-large-v3"},
      {"base.en asked, base present", {{repo + "example_whisper-base", kAllBundles}}, "base.en", std::nullopt},
      {"folder name in another case", {{repo + "example_Whisper-base", kAllBundles}}, "base", std::nullopt},
      {"variant in another case", {{repo + "example_whisper-base", kAllBundles}}, "Base", std::nullopt},
      {"bundle name in another case",
       {{repo + "example_whisper-base", {"audioencoder.mlmodelc", kMel, kText}}}, "base", std::nullopt},
      {"further entries do not matter",
       {{repo + "example_whisper-base", {kAudio, kMel, kText, "TextDecoderContextPrefill.mlmodelc", "tokenizer"}}},
       "base", repo + "example_whisper-base"},
      {"empty variant: ends with \"whisper-\"",
       {{"a/example_whisper-tiny", kAllBundles}, {"a/example_whisper-", kAllBundles}},
       "", "a/example_whisper-"},
      {"empty variant: contains \"whisper-\"", {{"b/example_whisper-tiny", kAllBundles}}, "", "b/example_whisper-tiny"},
      {"hidden, or inside a hidden folder",
       {{".cache/example_whisper-base", kAllBundles}, {"a/.example_whisper-base", kAllBundles}}, "base", std::nullopt},
      {"composed variant, decomposed folder name", {{"a/example_whisper-cafe\u0301", kAllBundles}}, "caf\u00e9",
       "a/example_whisper-cafe\u0301"},
      {"an accented letter is not its base letter", {{"a/example_whisper-bas\u00e9", kAllBundles}}, "base",
       std::nullopt},
      {"a/b is only a needle", {{"whisper-a/b", kAllBundles}}, "a/b", std::nullopt},
      {"../x is only a needle", {{"../x", kAllBundles}, {"../whisper-../x", kAllBundles}, {"whisper-../x", kAllBundles}},
       "../x", std::nullopt},
  };
  for (const FindCase& c : cases) {
    SCOPED_TRACE(c.title);
    tavelo::testing::TempDir scratch;
    paths->model = scratch.path() / "Models";
    for (const auto& [folder, bundles] : c.tree) modelFolder(folder, bundles);
    const auto found = find(c.variant);
    if (c.expected) {
      EXPECT_EQ(found, root() / *c.expected);
    } else {
      EXPECT_EQ(found, std::nullopt);
    }
  }
}

TEST_F(ModelFolders, RequiredNamesAsPlainFilesMakeAFolderComplete) {
  const fs::path folder = root() / "example_whisper-base";
  fs::create_directory(folder);
  for (const std::string& bundle : kAllBundles) touch(folder / bundle);
  EXPECT_TRUE(Access::isCompleteModelFolder(*engine, folder));
  EXPECT_EQ(find("base"), folder);
  EXPECT_THAT(takeLines(), IsEmpty());
}

TEST_F(ModelFolders, PartialFoldersAreReportedWithWhatTheyLack) {
  modelFolder("example_whisper-base", {kAudio, kMel});
  EXPECT_EQ(find("base"), std::nullopt);
  EXPECT_THAT(takeLines(), ElementsAre(partialLine("example_whisper-base", kText)));

  modelFolder("fresh_whisper-small", {});
  EXPECT_EQ(find("small"), std::nullopt);
  EXPECT_THAT(takeLines(), ElementsAre(partialLine("fresh_whisper-small", kAllMissing)));
}

TEST_F(ModelFolders, FirstCompleteFolderInWalkOrderIsTheFallback) {
  modelFolder("example_whisper-large-v2");
  modelFolder("example_whisper-large-v3");
  EXPECT_EQ(find("large"), root() / listing(root()).front());
  EXPECT_THAT(takeLines(), IsEmpty());
}

TEST_F(ModelFolders, DiscardRemovesOnlyPartialFoldersOfTheVariantThatHoldABundle) {
  modelFolder("example_whisper-base", {kAudio, kMel});
  modelFolder("example_whisper-base.en", {kText});
  modelFolder("empty_whisper-base", {});
  modelFolder("complete_whisper-base");
  modelFolder("example_whisper-small", {kAudio});
  modelFolder(".cache/example_whisper-base", {kAudio});
  modelFolder("outer_whisper-base", {kAudio});
  modelFolder("outer_whisper-base/inner_whisper-base", {kMel});

  Access::discardPartialModelFolder(*engine, "base", root());

  // The inner folder went with the outer one and is never met.
  EXPECT_THAT(takeLines(), UnorderedElementsAre("🧹 Removed partial model folder example_whisper-base before re-download",
                                                "🧹 Removed partial model folder example_whisper-base.en before re-download",
                                                "🧹 Removed partial model folder outer_whisper-base before re-download"));
  EXPECT_FALSE(fs::exists(root() / "example_whisper-base"));
  EXPECT_FALSE(fs::exists(root() / "example_whisper-base.en"));
  EXPECT_FALSE(fs::exists(root() / "outer_whisper-base"));
  EXPECT_TRUE(fs::exists(root() / "empty_whisper-base"));
  EXPECT_TRUE(fs::exists(root() / "complete_whisper-base" / kText));
  EXPECT_TRUE(fs::exists(root() / "example_whisper-small" / kAudio));
  EXPECT_TRUE(fs::exists(root() / ".cache/example_whisper-base" / kAudio));
}

TEST_F(ModelFolders, FailedRemovalIsReportedAndTheWalkGoesOn) {
  if (!permissionsApply()) GTEST_SKIP() << "permission bits cannot be enforced in this environment";
  const fs::path locked = modelFolder("locked_whisper-base", {kAudio, kMel});
  modelFolder("other_whisper-base", {kAudio});
  // Without write permission the folder can still be listed, and so recognised as partial, but its
  // entries cannot be removed.
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);

  withoutPermissionOverride([&] { Access::discardPartialModelFolder(*engine, "base", root()); });

  EXPECT_THAT(takeLines(),
              UnorderedElementsAre("⚠️ Could not remove partial model folder locked_whisper-base: " +
                                       std::make_error_code(std::errc::permission_denied).message(),
                                   "🧹 Removed partial model folder other_whisper-base before re-download"));
  // Checks the bundle folder alone: its entry belongs to the write-protected parent, while its
  // contents lie in writable folders and may already be gone.
  EXPECT_TRUE(fs::exists(locked / kAudio));
  EXPECT_FALSE(fs::exists(root() / "other_whisper-base"));
}

TEST_F(ModelFolders, FindExistingReportsAPartialFolderOncePerBundle) {
  // Recreate the two folders until the walk meets the partial one first.
  fs::path partial;
  fs::path complete;
  // Directory order cannot be requested, so each attempt uses new names and swaps the order of
  // creation. If the complete folder came first, the search could end before it met the partial
  // one.
  for (int attempt = 0; attempt < 32; ++attempt) {
    // Both paths are empty in the first attempt, when there is nothing to remove.
    if (!partial.empty()) fs::remove_all(partial);
    if (!complete.empty()) fs::remove_all(complete);
    const std::string suffix = std::to_string(attempt);
    if (attempt % 2 == 0) {
      partial = modelFolder("p" + suffix + "_whisper-small", {kAudio, kMel});
      complete = modelFolder("c" + suffix + "_whisper-base");
    } else {
      complete = modelFolder("c" + suffix + "_whisper-base");
      partial = modelFolder("p" + suffix + "_whisper-small", {kAudio, kMel});
    }
    if (listing(root()).front() == partial.filename()) break;
  }
  // Gives up here if no attempt produced the needed order, since the exact lines below would then
  // prove nothing.
  ASSERT_EQ(listing(root()).front(), partial.filename());

  EXPECT_EQ(Access::findExistingModelFolder(*engine), complete);
  const std::string ignored = partialLine(partial.filename(), kText);
  // The partial folder holds two of the three bundles, and each one found leads to a check of the
  // folder around it, hence the same line twice.
  EXPECT_THAT(takeLines(), ElementsAre(ignored, ignored, "📂 Found existing model folder: " + complete.string()));
}

TEST_F(ModelFolders, FindExistingTakesAnyCompleteFolderAndTheModelDirectoryItself) {
  // This search ignores the needle: a name without "whisper-" is accepted as long as the three
  // bundles are there.
  modelFolder("models/some/unrelated-name");
  EXPECT_EQ(Access::findExistingModelFolder(*engine), root() / "models/some/unrelated-name");
  takeLines();

  tavelo::testing::TempDir scratch;
  paths->model = scratch.path();
  // Puts the bundles straight into the model directory, which must then be returned itself.
  modelFolder("");
  EXPECT_EQ(Access::findExistingModelFolder(*engine), scratch.path());
  EXPECT_THAT(takeLines(), ElementsAre("📂 Found existing model folder: " + scratch.path().string()));
}

// entry is the name on disk and listed the name inside the quotes of the log line; they differ
// only where characters are escaped.
struct DownloadedCase {
  const char* title;
  std::string entry;
  bool isFolder;
  bool expected;
  std::string listed;  // the entry as the contents line shows it
};

TEST_F(ModelFolders, HasDownloadedModelTestsTopLevelNames) {
  const std::string marker = tavelo::product::modelPublisherMarker;
  const fs::path emptyDirectory = root();
  const DownloadedCase cases[] = {
      {"empty folder \"models\"", "models", true, true, "models"},
      {"file ending in .mlmodelc", "AudioEncoder.mlmodelc", false, true, "AudioEncoder.mlmodelc"},
      {"hidden entry naming huggingface", ".huggingface", true, true, ".huggingface"},
      {"contains whisper", "example_whisper-base", true, true, "example_whisper-base"},
      {"contains the publisher marker", marker + "inc", true, true, marker + "inc"},
      {"\"Models\" is not \"models\"", "Models", true, false, "Models"},
      {"\"models2\" is not \"models\"", "models2", true, false, "models2"},
      {"HuggingFace in another case", "HuggingFace", true, false, "HuggingFace"},
      {"quotes and backslashes are escaped", "say \"hi\" \\ now", false, false, "say \\\"hi\\\" \\\\ now"},
  };
  for (const DownloadedCase& c : cases) {
    SCOPED_TRACE(c.title);
    tavelo::testing::TempDir scratch;
    paths->model = scratch.path();
    if (c.isFolder) {
      fs::create_directory(scratch.path() / c.entry);
    } else {
      touch(scratch.path() / c.entry);
    }
    EXPECT_EQ(engine->hasDownloadedModel(), c.expected);
    EXPECT_THAT(takeLines(), ElementsAre("📁 Checking for models at: " + scratch.path().string(),
                                         "📁 Model directory contents: [\"" + c.listed + "\"]",
                                         std::string("📁 Has downloaded models: ") + (c.expected ? "true" : "false")));
  }

  paths->model = emptyDirectory;
  EXPECT_FALSE(engine->hasDownloadedModel());
  EXPECT_THAT(takeLines(), ElementsAre("📁 Checking for models at: " + root().string(),
                                       "📁 Model directory contents: []", "📁 Has downloaded models: false"));
}

TEST_F(ModelFolders, UnusableModelDirectoryGivesEmptyResults) {
  const bool permissions = permissionsApply();
  const fs::path file = temp.path() / "plain-file";
  touch(file);
  const fs::path unreadable = temp.path() / "unreadable";
  fs::create_directory(unreadable);
  fs::create_directories(unreadable / "example_whisper-base" / kAudio);
  fs::permissions(unreadable, fs::perms::none);

  std::vector<std::pair<const char*, fs::path>> setups = {{"missing", temp.path() / "missing"}, {"plain file", file}};
  if (permissions) setups.emplace_back("unreadable", unreadable);
  for (const auto& setup : setups) {
    SCOPED_TRACE(setup.first);
    const fs::path directory = setup.second;
    paths->model = directory;
    withoutPermissionOverride([&] {
      EXPECT_EQ(find("base"), std::nullopt);
      EXPECT_EQ(Access::findExistingModelFolder(*engine), std::nullopt);
      Access::discardPartialModelFolder(*engine, "base", directory);
      EXPECT_THAT(takeLines(), IsEmpty());

      EXPECT_FALSE(engine->hasDownloadedModel());
      EXPECT_THAT(takeLines(), ElementsAre("📁 Checking for models at: " + directory.string(),
                                           "📁 Model directory does not exist or is empty"));

      engine->debugModelLocations();
      EXPECT_THAT(takeLines(), ElementsAre("🔍 === Checking all possible model locations ===",
                                           "📂 Custom model dir [" + directory.string() + "]: DOES NOT EXIST",
                                           "🔍 === END ==="));
    });
  }
}

TEST_F(ModelFolders, UnreadableFoldersBelowTheRootArePassedOver) {
  if (!permissionsApply()) GTEST_SKIP() << "permission bits cannot be enforced in this environment";
  const fs::path locked = root() / "locked";
  modelFolder("locked/example_whisper-base");
  modelFolder("example_whisper-base.en");
  const fs::path unreadableCandidate = modelFolder("unreadable_whisper-base", {kAudio});
  fs::permissions(locked, fs::perms::none);
  fs::permissions(unreadableCandidate, fs::perms::none);

  withoutPermissionOverride([&] {
    EXPECT_EQ(find("base"), root() / "example_whisper-base.en");
    EXPECT_THAT(takeLines(), ElementsAre(partialLine("unreadable_whisper-base", kAllMissing)));
    Access::discardPartialModelFolder(*engine, "base", root());
    EXPECT_THAT(takeLines(), IsEmpty());
  });
  EXPECT_TRUE(fs::exists(unreadableCandidate));
}

TEST_F(ModelFolders, SymbolicLinksAreNotFollowed) {
  const fs::path outside = temp.path() / "outside";
  fs::create_directories(outside / "example_whisper-base");
  for (const std::string& bundle : kAllBundles) fs::create_directory(outside / "example_whisper-base" / bundle);
  fs::create_directories(root() / "r");
  fs::create_directory_symlink(outside / "example_whisper-base", root() / "r" / "example_whisper-base");
  fs::create_directory_symlink(root(), root() / "r" / "loop");
  fs::create_directory_symlink(".", root() / "r" / "self");

  EXPECT_EQ(find("base"), std::nullopt);
  EXPECT_EQ(Access::findExistingModelFolder(*engine), std::nullopt);
  Access::discardPartialModelFolder(*engine, "base", root());
  EXPECT_THAT(takeLines(), IsEmpty());
  EXPECT_TRUE(fs::exists(outside / "example_whisper-base" / kAudio));
}

TEST_F(ModelFolders, DeepTreesAreWalkedToTheBottom) {
  std::string deep;
  for (int level = 0; level < 150; ++level) deep += "level/";
  const fs::path folder = modelFolder(deep + "example_whisper-base");
  EXPECT_EQ(find("base"), folder);
  EXPECT_EQ(Access::findExistingModelFolder(*engine), folder);
}

TEST_F(ModelFolders, DirectoryListingShowsTenSubfoldersAndFifteenNamesEach) {
  const fs::path many = root() / "many";
  // Twelve subfolders exceed the limit of ten and twenty files the limit of fifteen, so both cuts
  // take effect.
  for (int i = 0; i < 12; ++i) {
    const fs::path sub = many / ("sub" + std::to_string(i));
    fs::create_directories(sub);
    for (int j = 0; j < 20; ++j) touch(sub / ("file" + std::to_string(j)));
  }
  Access::logDirectoryContents(*engine, "Label", many);
  const std::vector<std::string> names = listing(many);
  // The first line names all twelve entries; the limit of ten applies to the subfolders that get a
  // line of their own.
  std::vector<std::string> expected = {"📂 Label [" + many.string() + "]: " + bracketed(names, 12)};
  for (std::size_t i = 0; i < 10; ++i) {
    expected.push_back("  📂 " + names[i] + "/: " + bracketed(listing(many / names[i]), 15));
  }
  // An exact comparison including order, so the expected names come from listing() and not from
  // the loop that created them.
  EXPECT_EQ(takeLines(), expected);

  // Plain files take up places among the first ten without a line.
  const fs::path mixed = root() / "mixed";
  // Nine folders and three files make twelve entries. The first ten therefore hold between seven
  // and nine folders, and fewer than ten lines follow the heading.
  for (int i = 0; i < 9; ++i) fs::create_directories(mixed / ("dir" + std::to_string(i)) / "x");
  for (int i = 0; i < 3; ++i) touch(mixed / ("file" + std::to_string(i)));
  Access::logDirectoryContents(*engine, "Label", mixed);
  const std::vector<std::string> mixedNames = listing(mixed);
  expected = {"📂 Label [" + mixed.string() + "]: " + bracketed(mixedNames, 12)};
  for (std::size_t i = 0; i < 10; ++i) {
    // A file among the first ten is not replaced by a later folder.
    if (mixedNames[i].starts_with("dir")) expected.push_back("  📂 " + mixedNames[i] + "/: [\"x\"]");
  }
  EXPECT_EQ(takeLines(), expected);
}

TEST_F(ModelFolders, DebugModelLocationsListsTheOptionalFoldersWhenPresent) {
  fs::create_directories(root() / "models" / "x");
  paths->huggingFace = temp.path() / "hf-missing";
  // A configured location that is a plain file is reported just like the missing one above.
  paths->appSupport = temp.path() / "app-support-file";
  touch(*paths->appSupport);

  engine->debugModelLocations();
  EXPECT_THAT(takeLines(),
              ElementsAre("🔍 === Checking all possible model locations ===",
                          "📂 Custom model dir [" + root().string() + "]: [\"models\"]", "  📂 models/: [\"x\"]",
                          "📂 HuggingFace cache [" + paths->huggingFace->string() + "]: DOES NOT EXIST",
                          "📂 App Support [" + paths->appSupport->string() + "]: DOES NOT EXIST", "🔍 === END ==="));

  // A location that is not configured gets no line at all, in contrast to one that is configured
  // but absent.
  paths->huggingFace.reset();
  paths->appSupport.reset();
  engine->debugModelLocations();
  EXPECT_THAT(takeLines(), ElementsAre("🔍 === Checking all possible model locations ===",
                                       "📂 Custom model dir [" + root().string() + "]: [\"models\"]",
                                       "  📂 models/: [\"x\"]", "🔍 === END ==="));
}

}  // namespace

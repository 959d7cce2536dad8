#include "Platform/HubDownloader.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tavelo/ProductSettings.hpp>

#include "support/TempDir.hpp"
#include "support/TestHub.hpp"

namespace tavelo::hub {
namespace {

namespace fs = std::filesystem;
using tavelo::testing::TempDir;
using tavelo::testing::TestHub;
using Tree = std::map<std::string, std::string>;

const HubTransferLimits kLimits{std::chrono::milliseconds(2000), std::chrono::seconds(1), 1024};
const std::vector<std::string> kFolders = {"example_whisper-base", "example_whisper-base.en",
                                           "example_whisper-large-v3", "example_whisper-large-v3_turbo",
                                           "compressed_whisper-large-v3_turbo_600MB"};
const std::string kWeight = "example_whisper-base/AudioEncoder.mlmodelc/weights/weight.bin";
const std::string kDecoderWeight = "example_whisper-base/TextDecoder.mlmodelc/weights/weight.bin";
const std::string kConfig = "example_whisper-base/config.json";

std::string noise(const std::string& seed, std::size_t size) {
  std::uint64_t state = std::hash<std::string>{}(seed) | 1;
  std::string out(size, '\0');
  for (char& c : out) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    c = static_cast<char>(state);
  }
  return out;
}

// The three bundles with weights, small files, an empty file and a name that
// only survives percent-encoding; contents differ from folder to folder.
struct HubFile {
  std::string content;
  bool lfs;
};
std::map<std::string, HubFile> variantFiles(const std::string& folder) {
  return {
      {folder + "/AudioEncoder.mlmodelc/weights/weight.bin", {noise(folder + "ae", 900'000), true}},
      {folder + "/AudioEncoder.mlmodelc/model.mil", {noise(folder + "mil", 5'000), false}},
      {folder + "/AudioEncoder.mlmodelc/analytics/model.bin", {"", false}},
      {folder + "/MelSpectrogram.mlmodelc/weights/weight.bin", {noise(folder + "mel", 200'000), true}},
      {folder + "/MelSpectrogram.mlmodelc/model.bin", {noise(folder + "melc", 300), false}},
      {folder + "/TextDecoder.mlmodelc/weights/weight.bin", {noise(folder + "td", 600'000), true}},
      {folder + "/TextDecoder.mlmodelc/model.bin", {noise(folder + "tdc", 400), false}},
      {folder + "/config.json", {"{\"name\": \"" + folder + "\"}", false}},
      {folder + "/odd name+#?%\xC3\xBC.json", {"{}", false}},
  };
}

std::unique_ptr<TestHub> makeHub() {
  auto hub = std::make_unique<TestHub>();
  for (const std::string& folder : kFolders) {
    for (auto& [path, file] : variantFiles(folder)) hub->addFile(path, file.content, file.lfs);
  }
  hub->addFile("README.md", "# Model builds\n", false);
  hub->addFile(".gitattributes", "*.bin filter=lfs\n", false);
  return hub;
}

Tree expectedTree(const std::string& folder) {
  Tree tree;
  for (auto& [path, file] : variantFiles(folder)) tree[path.substr(folder.size() + 1)] = file.content;
  return tree;
}

Tree readTree(const fs::path& folder) {
  Tree tree;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    tree[entry.path().lexically_relative(folder).string()] =
        std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return tree;
}

std::vector<std::string> names(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Folders that hold the three required bundles, as the model-folder walk
// sees them: hidden entries are skipped.
std::vector<fs::path> completeLookingFolders(const fs::path& root) {
  std::vector<fs::path> found;
  if (!fs::exists(root)) return found;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename().string().starts_with(".")) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory() && fs::exists(it->path() / "AudioEncoder.mlmodelc") &&
        fs::exists(it->path() / "MelSpectrogram.mlmodelc") && fs::exists(it->path() / "TextDecoder.mlmodelc")) {
      found.push_back(it->path());
    }
  }
  return found;
}

void writeTree(const fs::path& folder, const Tree& tree) {
  for (const auto& [relative, content] : tree) {
    fs::create_directories((folder / relative).parent_path());
    std::ofstream(folder / relative, std::ios::binary) << content;
  }
}

class HubDownloaderTest : public ::testing::Test {
 protected:
  SpeechEngineDownloadRequest request(const TestHub& hub, const std::string& variant, const fs::path& base) {
    SpeechEngineDownloadRequest r;
    r.variant = variant;
    r.downloadBase = base;
    r.repository = hub.repository();
    r.endpoint = hub.endpoint();
    r.progress = [this](double fraction) {
      std::lock_guard lock(mutex_);
      fractions_.push_back(fraction);
    };
    return r;
  }
  static fs::path targetIn(const fs::path& base, const std::string& folder) {
    return base / "models" / product::modelRepository / folder;
  }
  std::vector<double> fractions() {
    std::lock_guard lock(mutex_);
    return fractions_;
  }

  TempDir temp_;
  std::mutex mutex_;
  std::vector<double> fractions_;
};

TEST_F(HubDownloaderTest, DownloadsTheVariantFolderAcrossListingPages) {
  auto hub = makeHub();
  hub->setPageSize(7);
  fs::path base = temp_.path() / "base";
  auto r = request(*hub, "base", base);
  r.token = "secret";

  fs::path folder = downloadModelVariant(r, kLimits);

  EXPECT_EQ(folder, targetIn(base, "example_whisper-base"));
  EXPECT_EQ(readTree(folder), expectedTree("example_whisper-base"));
  EXPECT_EQ(names(folder.parent_path()), std::vector<std::string>{"example_whisper-base"});  // no staging left
  TestHub::Stats stats = hub->stats();
  EXPECT_EQ(stats.revisionRequests, 1);
  EXPECT_GT(stats.treeRequests, 5);
  EXPECT_EQ(stats.contentRequests, 9);
  EXPECT_GT(stats.authorizationOnHub, 0);
  EXPECT_EQ(stats.authorizationOffHub, 0);

  std::vector<double> seen = fractions();
  ASSERT_GE(seen.size(), 9u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_GE(seen.front(), 0.0);
  EXPECT_EQ(seen.back(), 1.0);
}

TEST_F(HubDownloaderTest, PicksTheFolderThatEndsWithTheVariantElseTheFirstThatContainsIt) {
  const struct {
    const char* variant;
    const char* folder;
  } cases[] = {
      {"base", "example_whisper-base"},
      {"base.en", "example_whisper-base.en"},
      {"large-v3", "example_whisper-large-v3"},
      {"large-v3_turbo", "example_whisper-large-v3_turbo"},
      {"large", "compressed_whisper-large-v3_turbo_600MB"},
  };
  auto hub = makeHub();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    fs::path base = temp_.path() / c.variant;
    fs::path folder = downloadModelVariant(request(*hub, c.variant, base), kLimits);
    EXPECT_EQ(folder, targetIn(base, c.folder));
    EXPECT_EQ(readTree(folder), expectedTree(c.folder));
  }
}

TEST_F(HubDownloaderTest, ReplacesAnEarlierCopyInOneMove) {
  auto hub = makeHub();
  fs::path base = temp_.path() / "base";
  fs::path target = targetIn(base, "example_whisper-base");
  writeTree(target, {{"AudioEncoder.mlmodelc/old", "old"}, {"MelSpectrogram.mlmodelc/old", "old"},
                     {"TextDecoder.mlmodelc/old", "old"}, {"stale.bin", "stale"}});

  EXPECT_EQ(downloadModelVariant(request(*hub, "base", base), kLimits), target);

  EXPECT_EQ(readTree(target), expectedTree("example_whisper-base"));
  EXPECT_EQ(names(target.parent_path()), std::vector<std::string>{"example_whisper-base"});
}

TEST_F(HubDownloaderTest, FailuresLeaveNothingThatLooksComplete) {
  using Arrange = std::function<void(TestHub&, SpeechEngineDownloadRequest&)>;
  auto fault = [](const std::string& path, TestHub::Fault kind, int status = 500) -> Arrange {
    return [=](TestHub& hub, SpeechEngineDownloadRequest&) { hub.injectFault(path, kind, -1, status); };
  };
  auto entry = [](const std::string& path) -> Arrange {
    return [=](TestHub& hub, SpeechEngineDownloadRequest&) {
      hub.addListingEntry(R"({"type":"file","oid":"0123456789abcdef0123456789abcdef01234567","size":3,"path":")" +
                          path + "\"}");
    };
  };
  const struct {
    const char* name;
    Arrange arrange;
    std::string message;
    int status;
    bool diskUntouched;  // the failure is known before anything is written
  } cases[] = {
      {"HTTP 500", fault(kWeight, TestHub::Fault::httpStatus, 500), "answered HTTP 500", 500, false},
      {"HTTP 404", fault(kConfig, TestHub::Fault::httpStatus, 404), "HTTP 404 (EntryNotFound", 404, false},
      {"HTTP 429", fault(kConfig, TestHub::Fault::httpStatus, 429), "retry after 7 s", 429, false},
      {"unknown repository", [](TestHub&, SpeechEngineDownloadRequest& r) { r.repository = "nobody/nothing"; },
       "HTTP 401 (RepoNotFound", 401, true},
      {"unknown variant", [](TestHub&, SpeechEngineDownloadRequest& r) { r.variant = "tiny"; },
       "No folder for variant \"tiny\"", 0, true},
      {"truncated body", fault(kWeight, TestHub::Fault::truncatedBody), "transfer closed", 0, false},
      {"short Content-Length", fault(kWeight, TestHub::Fault::shortContentLength), "announces 450000 bytes", 0,
       false},
      {"connection closed mid-file", fault(kDecoderWeight, TestHub::Fault::closeMidFile),
       "Could not download \"" + kDecoderWeight + "\": transfer closed", 0, false},
      {"stalled server", fault(kWeight, TestHub::Fault::stall), "too slow", 0, false},
      {"wrong sha256", [](TestHub& hub, SpeechEngineDownloadRequest&) { hub.setListedHash(kWeight, std::string(64, 'a')); },
       "Checksum mismatch for \"" + kWeight + "\": expected sha256 aaaa", 0, false},
      {"wrong blob id", [](TestHub& hub, SpeechEngineDownloadRequest&) { hub.setListedHash(kConfig, std::string(40, 'b')); },
       "Checksum mismatch for \"" + kConfig + "\"", 0, false},
      {"parent segments", entry("example_whisper-base/../../../escape.txt"), "Refusing the listed path", 0, true},
      {"backslashes", entry(R"(example_whisper-base/..\\..\\escape.txt)"), "Refusing the listed path", 0, true},
      {"drive letter", entry("example_whisper-base/C:/escape.txt"), "Refusing the listed path", 0, true},
      {"empty segment", entry("example_whisper-base//etc/passwd"), "Refusing the listed path", 0, true},
      {"next page loops",
       [](TestHub& hub, SpeechEngineDownloadRequest&) {
         hub.setPageSize(5);
         hub.setNextLink(TestHub::NextLink::loop);
       },
       "form a loop", 0, true},
      {"next page elsewhere",
       [](TestHub& hub, SpeechEngineDownloadRequest&) {
         hub.setPageSize(5);
         hub.setNextLink(TestHub::NextLink::foreignOrigin);
       },
       "another origin", 0, true},
  };
  const Tree earlier = {{"AudioEncoder.mlmodelc/a", "1"}, {"MelSpectrogram.mlmodelc/b", "2"},
                        {"TextDecoder.mlmodelc/c", "3"}};
  int run = 0;
  for (const auto& c : cases) {
    for (bool withEarlierCopy : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (withEarlierCopy ? ", earlier copy on disk" : ""));
      auto hub = makeHub();
      fs::path base = temp_.path() / std::to_string(run++);
      fs::path target = targetIn(base, "example_whisper-base");
      if (withEarlierCopy) writeTree(target, earlier);
      auto r = request(*hub, "base", base);
      c.arrange(*hub, r);
      try {
        downloadModelVariant(r, kLimits);
        ADD_FAILURE() << "the download succeeded";
      } catch (const HubDownloadError& error) {
        EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        EXPECT_EQ(error.httpStatus(), c.status);
      }
      if (withEarlierCopy) {
        EXPECT_EQ(readTree(target), earlier);
        EXPECT_EQ(completeLookingFolders(base), std::vector<fs::path>{target});
      } else {
        EXPECT_FALSE(fs::exists(target));
        EXPECT_TRUE(completeLookingFolders(base).empty());
        if (c.diskUntouched) {
          EXPECT_FALSE(fs::exists(base));
        }
      }
    }
  }
}

TEST_F(HubDownloaderTest, ResumesAnInterruptedDownload) {
  for (bool rangesHonoured : {true, false}) {
    SCOPED_TRACE(rangesHonoured ? "ranges honoured" : "ranges ignored");
    auto hub = makeHub();
    hub->setRangeSupport(rangesHonoured);
    hub->injectFault(kDecoderWeight, TestHub::Fault::truncatedBody, 1);
    fs::path base = temp_.path() / (rangesHonoured ? "honoured" : "ignored");
    fs::path target = targetIn(base, "example_whisper-base");

    EXPECT_THROW(downloadModelVariant(request(*hub, "base", base), kLimits), HubDownloadError);
    EXPECT_TRUE(completeLookingFolders(base).empty());
    fs::path staged = target.parent_path() / ".example_whisper-base.partial" / "TextDecoder.mlmodelc/weights/weight.bin";
    EXPECT_EQ(fs::file_size(staged), 300'000u);

    hub->resetStats();
    EXPECT_EQ(downloadModelVariant(request(*hub, "base", base), kLimits), target);
    EXPECT_EQ(readTree(target), expectedTree("example_whisper-base"));
    TestHub::Stats stats = hub->stats();
    // The larger weight was complete and verified already; it is not fetched again.
    EXPECT_EQ(stats.contentRequests, 8);
    if (rangesHonoured) {
      EXPECT_EQ(stats.rangeStarts, std::vector<std::uint64_t>{300'000});
    } else {
      EXPECT_EQ(stats.rangeRequests, 0);
    }
  }
}

TEST(HubSettingsTest, ProductDefaultsGiveWayToTheEnvironment) {
  EXPECT_EQ(product::modelHub().endpoint, product::modelHubEndpoint);
  EXPECT_EQ(product::modelHub().repository, product::modelRepository);
  ::setenv("TAVELO_MODEL_HUB_ENDPOINT", "http://127.0.0.1:9", 1);
  ::setenv("TAVELO_MODEL_REPOSITORY", "", 1);
  product::ModelHub settings = product::modelHub();
  ::unsetenv("TAVELO_MODEL_HUB_ENDPOINT");
  ::unsetenv("TAVELO_MODEL_REPOSITORY");
  EXPECT_EQ(settings.endpoint, "http://127.0.0.1:9");
  EXPECT_EQ(settings.repository, product::modelRepository);
}

}  // namespace
}  // namespace tavelo::hub

#include "Platform/HubDownloader.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tavelo/ProductSettings.hpp>

#include "Platform/HubDigest.hpp"
#include "Platform/HubStaging.hpp"
#include "support/ChildProcess.hpp"
#include "support/TempDir.hpp"
#include "support/TestHub.hpp"

namespace tavelo::hub {
namespace {

namespace fs = std::filesystem;
using tavelo::testing::TempDir;
using tavelo::testing::TestHub;
using Tree = std::map<std::string, std::string>;

// Short stalls; waits (a rate limit's, say) pass at once.
const HubTransferLimits kLimits = [] {
  HubTransferLimits limits{std::chrono::milliseconds(2000), std::chrono::seconds(1), 1024};
  limits.sleep = [](std::chrono::nanoseconds, std::stop_token) { return true; };
  return limits;
}();
const std::vector<std::string> kFolders = {"example_whisper-base", "example_whisper-base.en",
                                           "example_whisper-large-v3", "example_whisper-large-v3_turbo",
                                           "compressed_whisper-large-v3_turbo_600MB"};
const std::string kWeight = "example_whisper-base/AudioEncoder.mlmodelc/weights/weight.bin";
const std::string kDecoderWeight = "example_whisper-base/TextDecoder.mlmodelc/weights/weight.bin";
const std::string kConfig = "example_whisper-base/config.json";

std::string noise(const std::string& seed, std::size_t size) {
  // The xorshift steps below would stay at zero forever if they started there, so the lowest bit
  // is forced on. The hash is stable within one run of the program, which is all the comparisons
  // need.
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
  // Selects the kind of hash the tests override in the listing: a 64-digit sha256 for a weight
  // file that has this set, a 40-digit blob id for config.json, which does not.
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
  // Drops the folder name and its slash, so "openai_whisper-base/config.json" becomes
  // "config.json", the form in which readTree reports paths.
  for (auto& [path, file] : variantFiles(folder)) tree[path.substr(folder.size() + 1)] = file.content;
  return tree;
}

// Keeps regular files only, so an empty directory goes unnoticed, while hidden and leftover files
// do show up as differences.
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

// Hidden entries are included, so a remaining staging folder is seen. Directory order is
// unspecified, hence the sort.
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
  // The directory iterator throws on a missing root, and some failures leave no base folder at
  // all.
  if (!fs::exists(root)) return found;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename().string().starts_with(".")) {
      // Skipping the entry alone would still descend into it, and a hidden staging folder could
      // then be searched for bundles.
      it.disable_recursion_pending();
      continue;
    }
    // Tests only that the three names exist, not what they contain, so even bundles holding one
    // dummy file count as complete.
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
    // The stream is a temporary that closes at the end of the statement, so the content is on disk
    // before the next step reads it.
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

using std::chrono::seconds;
using Waits = std::vector<std::chrono::nanoseconds>;

// Limits whose waits are recorded and, for the hub's rate window, passed as
// if they had been slept.
HubTransferLimits recordingLimits(TestHub& hub, Waits& waits) {
  HubTransferLimits limits = kLimits;
  limits.sleep = [&hub, &waits](std::chrono::nanoseconds wait, std::stop_token) {
    waits.push_back(wait);
    hub.advanceRateClock(wait);
    return true;
  };
  return limits;
}

TEST_F(HubDownloaderTest, RateLimitsAreWaitedOutWithinTheAttempt) {
  const struct {
    const char* name;
    std::function<void(TestHub&)> arrange;
    Waits waits;
    bool succeeds;
  } cases[] = {
      {"window at the first request", [](TestHub& hub) { hub.limitRate(seconds(3)); }, {seconds(3)}, true},
      {"a file's request", [](TestHub& hub) { hub.injectFault(kConfig, TestHub::Fault::httpStatus, 1, 429); },
       {seconds(7)}, true},
      {"a long window, waited in steps of 60 s", [](TestHub& hub) { hub.limitRate(seconds(150)); },
       {seconds(60), seconds(60), seconds(30)}, true},
      {"a window that outlasts five waits", [](TestHub& hub) { hub.limitRate(seconds(1000)); },
       Waits(5, seconds(60)), false},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hub = makeHub();
    c.arrange(*hub);
    Waits waits;
    fs::path base = temp_.path() / ("rate" + std::to_string(run++));
    auto r = request(*hub, "base", base);
    if (c.succeeds) {
      EXPECT_EQ(downloadModelVariant(r, recordingLimits(*hub, waits)), targetIn(base, "example_whisper-base"));
      EXPECT_EQ(readTree(targetIn(base, "example_whisper-base")), expectedTree("example_whisper-base"));
      EXPECT_EQ(hub->stats().contentRequests, 9);
    } else {
      try {
        downloadModelVariant(r, recordingLimits(*hub, waits));
        ADD_FAILURE() << "the download succeeded";
      } catch (const HubDownloadError& error) {
        EXPECT_EQ(error.httpStatus(), 429);
        EXPECT_NE(std::string(error.what()).find("retry after 700 s"), std::string::npos) << error.what();
      }
      EXPECT_TRUE(completeLookingFolders(base).empty());
    }
    EXPECT_EQ(waits, c.waits);
  }
}

TEST_F(HubDownloaderTest, AStopDuringARateLimitWaitCancelsTheAttempt) {
  auto hub = makeHub();
  hub->limitRate(seconds(3));
  std::stop_source stop;
  auto r = request(*hub, "base", temp_.path() / "base");
  r.stopToken = stop.get_token();
  HubTransferLimits limits = kLimits;
  Waits waits;
  // The real wait, stopped as it starts: it must hear the request's token.
  limits.sleep = [&](std::chrono::nanoseconds wait, std::stop_token token) {
    waits.push_back(wait);
    stop.request_stop();
    return tavelo::sleepFor(wait, token);
  };
  try {
    downloadModelVariant(r, limits);
    ADD_FAILURE() << "the download succeeded";
  } catch (const HubDownloadError& error) {
    EXPECT_NE(std::string(error.what()).find("cancelled"), std::string::npos) << error.what();
  }
  EXPECT_EQ(waits, Waits{seconds(3)});
  EXPECT_EQ(hub->stats().rateLimited, 1);
}

TEST_F(HubDownloaderTest, WaitsForAnotherDownloadOfTheVariantAtMostTheLockWait) {
  auto hub = makeHub();
  fs::path base = temp_.path() / "base";
  fs::path target = targetIn(base, "example_whisper-base");
  fs::create_directories(target.parent_path());
  const fs::path staging = target.parent_path() / ".example_whisper-base.partial";
  StagingLock other(staging, kLimits, {});

  for (bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped while waiting" : "the other download goes on");
    HubTransferLimits limits = kLimits;
    limits.lockWait = seconds(2);
    std::chrono::nanoseconds waited{0};
    limits.sleep = [&](std::chrono::nanoseconds wait, std::stop_token) {
      waited += wait;
      return !stopped;
    };
    try {
      downloadModelVariant(request(*hub, "base", base), limits);
      ADD_FAILURE() << "the download succeeded";
    } catch (const HubDownloadError& error) {
      const std::string expected = stopped ? "Cancelled while another download is writing " : "Another download is writing ";
      EXPECT_EQ(std::string(error.what()), expected + staging.string());
    }
    if (stopped) {
      EXPECT_GT(waited.count(), 0);
      EXPECT_LT(waited, seconds(2));
    } else {
      EXPECT_EQ(waited, seconds(2));
    }
  }
  EXPECT_EQ(hub->stats().resolveRequests, 0);
  EXPECT_FALSE(fs::exists(target));
}

// One of two processes that download the same variant side by side. The one
// that has to wait says so by creating the file TAVELO_TEST_WAITING.
TAVELO_CHILD_ENTRY(DownloadBaseVariant) {
  SpeechEngineDownloadRequest r;
  r.variant = "base";
  r.downloadBase = std::getenv("TAVELO_TEST_BASE");
  r.repository = product::modelRepository;
  r.endpoint = std::getenv("TAVELO_TEST_HUB");
  HubTransferLimits limits;
  const std::string waiting = std::getenv("TAVELO_TEST_WAITING");
  limits.sleep = [&waiting](std::chrono::nanoseconds wait, std::stop_token token) {
    if (!fs::exists(waiting)) std::ofstream touch(waiting);
    return tavelo::sleepFor(wait, token);
  };
  try {
    fs::path folder = downloadModelVariant(r, limits);
    std::ofstream(std::getenv("TAVELO_TEST_RESULT")) << folder.string();
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "download failed: %s\n", error.what());
    return 1;
  }
}

template <typename Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string contentOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(HubDownloaderTest, TwoProcessesShareOneDownloadOfAVariant) {
  auto hub = makeHub();
  hub->injectFault(kWeight, TestHub::Fault::hold, 1);
  const fs::path base = temp_.path() / "base";
  const fs::path waiting = temp_.path() / "waiting";
  auto environment = [&](const char* result) {
    return std::vector<std::pair<std::string, std::string>>{{"TAVELO_TEST_HUB", hub->endpoint()},
                                                            {"TAVELO_TEST_BASE", base.string()},
                                                            {"TAVELO_TEST_WAITING", waiting.string()},
                                                            {"TAVELO_TEST_RESULT", (temp_.path() / result).string()}};
  };
  std::vector<pid_t> children;
  auto finish = [&] {
    hub->releaseHeld();
    std::vector<int> statuses;
    for (pid_t child : children) statuses.push_back(testing::waitForChild(child));
    children.clear();
    return statuses;
  };
  // A child that has ended already will not reach what is awaited.
  auto ended = [&] {
    return std::any_of(children.begin(), children.end(), [](pid_t child) {
      siginfo_t info{};
      return child < 0 || (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                           info.si_pid == child);
    });
  };
  auto fail = [&](const char* what) {
    for (pid_t child : children) {
      if (child > 0) ::kill(child, SIGKILL);
    }
    finish();
    FAIL() << what;
  };

  // The first is held in the middle of a weight while it holds the variant;
  // the second starts then, and is let go once it waits.
  children.push_back(testing::startChild("DownloadBaseVariant", environment("first")));
  if (!eventually([&] { return hub->stats().heldRequests == 1 || ended(); }) || ended()) {
    return fail("the first never reached the weight");
  }
  children.push_back(testing::startChild("DownloadBaseVariant", environment("second")));
  if (!eventually([&] { return fs::exists(waiting) || ended(); }) || ended()) return fail("the second never waited");
  EXPECT_EQ(finish(), (std::vector<int>{0, 0}));

  const fs::path target = targetIn(base, "example_whisper-base");
  EXPECT_EQ(contentOf(temp_.path() / "first"), target.string());
  EXPECT_EQ(contentOf(temp_.path() / "second"), target.string());
  EXPECT_EQ(readTree(target), expectedTree("example_whisper-base"));
  EXPECT_EQ(names(target.parent_path()), std::vector<std::string>{"example_whisper-base"});
  TestHub::Stats stats = hub->stats();
  EXPECT_EQ(stats.revisionRequests, 2);
  EXPECT_EQ(stats.resolveRequests, 9);
  EXPECT_EQ(stats.contentRequests, 9);
}

TEST_F(HubDownloaderTest, InstallSyncsEveryFileAndFolderBeforeTheRenameAndTheParentAfter) {
  for (bool replacing : {false, true}) {
    SCOPED_TRACE(replacing ? "replacing an earlier copy" : "first copy");
    const fs::path parent = temp_.path() / (replacing ? "replacing" : "first");
    const fs::path staging = parent / ".variant.partial";
    const fs::path target = parent / "variant";
    writeTree(staging, {{"a/b/weight.bin", "w"}, {"a/model.mil", "m"}, {"config.json", "{}"}});
    if (replacing) writeTree(target, {{"old", "o"}});
    std::vector<std::pair<std::string, fs::path>> calls;
    install(staging, target, [&](std::string_view call, const fs::path& path) { calls.emplace_back(call, path); });

    const std::vector<std::pair<std::string, fs::path>> syncsBefore = {
        {"sync", staging / "a/b/weight.bin"}, {"sync", staging / "a/model.mil"}, {"sync", staging / "config.json"},
        {"sync", staging / "a/b"},            {"sync", staging / "a"},           {"sync", staging}};
    ASSERT_EQ(calls.size(), syncsBefore.size() + 2);
    // Files first, then each folder below its contents, the staging folder last.
    std::vector<std::pair<std::string, fs::path>> files(calls.begin(), calls.begin() + 3);
    std::sort(files.begin(), files.end());
    std::vector<std::pair<std::string, fs::path>> expectedFiles(syncsBefore.begin(), syncsBefore.begin() + 3);
    std::sort(expectedFiles.begin(), expectedFiles.end());
    EXPECT_EQ(files, expectedFiles);
    EXPECT_EQ(std::vector(calls.begin() + 3, calls.begin() + 6), std::vector(syncsBefore.begin() + 3, syncsBefore.end()));
    EXPECT_EQ(calls[6], (std::pair<std::string, fs::path>{replacing ? "exchange" : "rename", staging}));
    EXPECT_EQ(calls[7], (std::pair<std::string, fs::path>{"sync", parent}));
    EXPECT_EQ(readTree(target), (Tree{{"a/b/weight.bin", "w"}, {"a/model.mil", "m"}, {"config.json", "{}"}}));
    EXPECT_EQ(names(parent), std::vector<std::string>{"variant"});
  }
}

int failingUpdate(EVP_MD_CTX*, const void*, std::size_t) { return 0; }
int failingFinal(EVP_MD_CTX*, unsigned char*, unsigned int*) { return 0; }

TEST_F(HubDownloaderTest, AFailingDigestFailsTheAttemptAndKeepsTheFiles) {
  const DigestCalls real = digestCalls();
  for (bool updateFails : {true, false}) {
    SCOPED_TRACE(updateFails ? "update fails" : "final fails");
    auto hub = makeHub();
    fs::path base = temp_.path() / (updateFails ? "update" : "final");
    if (updateFails) {
      digestCalls().update = &failingUpdate;
    } else {
      digestCalls().final = &failingFinal;
    }
    try {
      downloadModelVariant(request(*hub, "base", base), kLimits);
      ADD_FAILURE() << "the download succeeded";
    } catch (const HubDownloadError& error) {
      EXPECT_NE(std::string(error.what()).find("Cannot compute the message digest"), std::string::npos)
          << error.what();
    }
    digestCalls() = real;
    EXPECT_TRUE(completeLookingFolders(base).empty());
    // What was received is not taken for corrupt: the next attempt resumes.
    fs::path staged = targetIn(base, ".example_whisper-base.partial") / "AudioEncoder.mlmodelc/weights/weight.bin";
    EXPECT_EQ(fs::file_size(staged), 900'000u);
    hub->resetStats();
    EXPECT_EQ(downloadModelVariant(request(*hub, "base", base), kLimits), targetIn(base, "example_whisper-base"));
    EXPECT_EQ(readTree(targetIn(base, "example_whisper-base")), expectedTree("example_whisper-base"));
  }
}

TEST_F(HubDownloaderTest, TheListingIsBoundedByItsTotalBytes) {
  auto hub = makeHub();
  hub->setPageSize(5);
  fs::path base = temp_.path() / "measure";
  downloadModelVariant(request(*hub, "base", base), kLimits);
  const std::uint64_t listed = hub->stats().listingBytes;
  ASSERT_GT(listed, 0u);

  for (std::uint64_t bound : {listed, listed - 1}) {
    SCOPED_TRACE(bound);
    HubTransferLimits limits = kLimits;
    limits.listingBytes = bound;
    fs::path other = temp_.path() / std::to_string(bound);
    if (bound == listed) {
      EXPECT_EQ(downloadModelVariant(request(*hub, "base", other), limits), targetIn(other, "example_whisper-base"));
      continue;
    }
    try {
      downloadModelVariant(request(*hub, "base", other), limits);
      ADD_FAILURE() << "the download succeeded";
    } catch (const HubDownloadError& error) {
      EXPECT_NE(std::string(error.what()).find("the listing holds more than " + std::to_string(bound) + " bytes"),
                std::string::npos)
          << error.what();
    }
    EXPECT_FALSE(fs::exists(other));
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

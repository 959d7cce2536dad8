// Walk speed of the model-folder searches over a large model directory: many
// repository snapshots of interrupted downloads (every variant folder lacks
// its text decoder), so that neither search stops early and both walk the
// whole tree, compiled bundles included.
//
// The tree is generated once per process into a temporary folder, or into
// $TAVELO_FOLDERS_BENCH_TREE when set (kept there and reused, so that
// compare-find.sh can time GNU find on the very same tree).
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <tavelo/Transcription/TranscriptionEngine.hpp>

#include "support/EngineTestAccess.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kRepositories = 190;
const std::vector<std::string> kVariants = {
    "example_whisper-tiny", "example_whisper-base", "example_whisper-base.en", "example_whisper-small",
    "example_whisper-small.en", "example_whisper-small_216MB", "example_whisper-medium", "example_whisper-medium.en",
    "example_whisper-large-v2", "example_whisper-large-v2_949MB", "example_whisper-large-v2_turbo",
    "example_whisper-large-v3", "example_whisper-large-v3_947MB", "example_whisper-large-v3_turbo",
    "example_whisper-large-v3-v20240930", "example_whisper-large-v3-v20240930_626MB",
    "example_whisper-large-v3-v20240930_turbo", "example_distil-large-v3",
    "example_distil-large-v3_594MB", "example_distil-large-v3_turbo"};
const std::vector<std::string> kBundles = {"AudioEncoder.mlmodelc", "MelSpectrogram.mlmodelc",
                                           "TextDecoderContextPrefill.mlmodelc"};
// Absent from the tree: no folder name contains its needle.
constexpr const char* kAbsentVariant = "tiny.en";
// The leading dot keeps the marker among the hidden entries, so it is not part of the count it
// stores.
constexpr const char* kMarker = ".generated";

// Writes a two-byte file without counting it, which is why generate calls it directly for hidden
// files.
void touch(const fs::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    [[maybe_unused]] ssize_t written = ::write(fd, "{}", 2);
    ::close(fd);
  }
}

// Returns the number of entries the walks see (hidden ones left out).
long generate(const fs::path& root) {
  long entries = 0;
  auto folder = [&](const fs::path& path) {
    fs::create_directory(path);
    ++entries;
  };
  auto file = [&](const fs::path& path) {
    touch(path);
    ++entries;
  };
  fs::create_directories(root);
  folder(root / "models");
  for (int r = 0; r < kRepositories; ++r) {
    const fs::path organisation = root / "models" / ("mirror" + std::to_string(r));
    folder(organisation);
    const fs::path repository = organisation / "whisper-models";
    folder(repository);
    // The hub's bookkeeping, hidden from the walks.
    fs::create_directories(repository / ".cache" / "huggingface" / "download");
    for (const std::string& variant : kVariants) {
      const fs::path variantFolder = repository / variant;
      folder(variantFolder);
      file(variantFolder / "config.json");
      file(variantFolder / "generation_config.json");
      touch(repository / ".cache" / "huggingface" / "download" / (variant + ".metadata"));
      for (const std::string& bundle : kBundles) {
        const fs::path b = variantFolder / bundle;
        folder(b);
        folder(b / "analytics");
        file(b / "analytics" / "model.bin");
        folder(b / "weights");
        file(b / "weights" / "weight.bin");
        file(b / "model.bin");
        file(b / "metadata.json");
        file(b / "model.mil");
      }
    }
  }
  std::ofstream(root / kMarker) << entries;
  return entries;
}

// Owns the temporary folder, if there is one. For a tree named by the environment variable
// temporary stays empty, and the destructor leaves that tree alone.
struct Tree {
  fs::path root;
  long entries = 0;
  fs::path temporary;  // removed at exit
  ~Tree() {
    // The overload with an error code is used because an exception leaving a destructor would end
    // the process.
    std::error_code ec;
    if (!temporary.empty()) fs::remove_all(temporary, ec);
  }
};

const Tree& tree() {
  // Initialised once per process and shared by both benchmarks. The pointer lets the tree be
  // handed out of the lambda without a copied Tree, whose destructor would delete the folder too
  // early.
  static const std::unique_ptr<Tree> instance = [] {
    auto t = std::make_unique<Tree>();
    if (const char* given = std::getenv("TAVELO_FOLDERS_BENCH_TREE"); given != nullptr && *given != '\0') {
      t->root = given;
      // A marker that is missing or does not start with a number fails the extraction, and control
      // falls through to generate. A readable count is taken as it stands, so changing the tree's
      // shape calls for a new folder.
      if (std::ifstream marker(t->root / kMarker); marker >> t->entries) return t;
    } else {
      std::string pattern = (fs::temp_directory_path() / "tavelo-bench-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) std::abort();
      t->temporary = pattern;
      t->root = t->temporary / "Models";
    }
    t->entries = generate(t->root);
    return t;
  }();
  return *instance;
}

struct Paths : tavelo::TranscriptionPathProvider {
  fs::path model;
  fs::path modelDirectory() const override { return model; }
};

// Builds an engine whose path provider answers with root and whose callbacks do nothing, so that
// logging does not weigh on the walk times.
std::shared_ptr<tavelo::TranscriptionEngine> engineFor(const fs::path& root) {
  auto paths = std::make_shared<Paths>();
  paths->model = root;
  return tavelo::TranscriptionEngine::create(
      paths, [](const std::string&) {}, [](const std::string&, const std::string&) {}, [] { return 0.0; }, {},
      [] { return false; });
}

void BM_FindModelFolder(benchmark::State& state) {
  // Fetched before the loop, so that generating the tree is not timed.
  const Tree& t = tree();
  auto engine = engineFor(t.root);
  for (auto _ : state) benchmark::DoNotOptimize(engine->findModelFolder(kAbsentVariant, t.root));
  state.counters["entries"] = static_cast<double>(t.entries);
  // The library multiplies this by the iterations and divides by the time: 102,981 entries at 0.1
  // s per walk give 1,029,810 entries/s.
  state.counters["entries/s"] = benchmark::Counter(static_cast<double>(t.entries), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_FindExistingModelFolder(benchmark::State& state) {
  const Tree& t = tree();
  auto engine = engineFor(t.root);
  // This search takes no folder argument, unlike findModelFolder, so the root has to reach it
  // through the engine's path provider.
  for (auto _ : state) benchmark::DoNotOptimize(tavelo::TranscriptionEngineTestAccess::findExistingModelFolder(*engine));
  state.counters["entries"] = static_cast<double>(t.entries);
  state.counters["entries/s"] = benchmark::Counter(static_cast<double>(t.entries), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_FindModelFolder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindExistingModelFolder)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

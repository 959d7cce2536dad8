// Throughput of the hub downloader against the curl command: both fetch the
// same ~210 MB variant from the same loopback test hub, in alternating rounds.
// The last line printed is the ratio of the two throughputs, ours/curl.
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Platform/HubDownloader.hpp"
#include "support/TestHub.hpp"

// Times two ways of fetching one generated set of files from a local test hub and compares their
// medians. main fills a temporary folder with pseudo-random files, registers them with the hub and
// runs each download once before the timed rounds. The benchmarks reach the hub and the result
// lists through the global fixture pointer, so it must be set before a download function is
// called. Each timed download appends its seconds to its own list, and main reads the lists after
// the benchmarks have run.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using tavelo::testing::TestHub;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr int kRounds = 3;
constexpr int kDownloadsPerRound = 3;
const std::string kFolder = "example_whisper-bench";

struct BenchFile {
  const char* path;
  std::size_t size;
  bool lfs;
};
// Three bundles shaped like a real variant: a few large weights, small files.
const BenchFile kBenchFiles[] = {
    {"AudioEncoder.mlmodelc/weights/weight.bin", 96 * kMiB, true},
    {"AudioEncoder.mlmodelc/model.mil", 180 * 1024, false},
    {"AudioEncoder.mlmodelc/model.bin", 1024, false},
    {"AudioEncoder.mlmodelc/analytics/model.bin", 243, false},
    {"TextDecoder.mlmodelc/weights/weight.bin", 72 * kMiB, true},
    {"TextDecoder.mlmodelc/model.mil", 240 * 1024, false},
    {"TextDecoder.mlmodelc/model.bin", 1100, false},
    {"TextDecoderContextPrefill.mlmodelc/weights/weight.bin", 24 * kMiB, true},
    {"MelSpectrogram.mlmodelc/weights/weight.bin", 16 * kMiB, true},
    {"MelSpectrogram.mlmodelc/model.bin", 900, false},
    {"config.json", 2048, false},
    {"generation_config.json", 1500, false},
};

// totalBytes grows as main registers files; it then serves both the size check on curl's copy and
// the throughput figures. The two vectors hold seconds per timed download.
struct Fixture {
  fs::path root;
  std::unique_ptr<TestHub> hub;
  std::uint64_t totalBytes = 0;
  std::vector<double> ours;
  std::vector<double> curl;
};
Fixture* fixture = nullptr;

// Writes pseudo-random words one 1 MiB block at a time, so the data hardly compresses and a large
// file needs no more memory than a small one. The same seed gives the same bytes.
void generate(const fs::path& path, std::size_t size, std::uint64_t seed) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block(kMiB / sizeof(std::uint64_t));
  // The low bit is set because a xorshift state of zero would stay zero and fill the file with
  // zeros.
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ULL | 1;
  for (std::size_t written = 0; written < size;) {
    for (auto& word : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      word = state;
    }
    // The last write is cut to what is left: a 243-byte file takes the start of one block, while
    // 96 MiB takes 96 whole blocks.
    std::size_t n = std::min(size - written, kMiB);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    written += n;
  }
}

double downloadWithHubDownloader(const fs::path& base) {
  tavelo::SpeechEngineDownloadRequest request;
  request.variant = "bench";
  request.downloadBase = base;
  request.repository = fixture->hub->repository();
  request.endpoint = fixture->hub->endpoint();
  double last = 0;
  // Keeps the latest fraction reported; anything but exactly 1.0 after the call counts as a failed
  // download.
  request.progress = [&last](double fraction) { last = fraction; };
  auto start = std::chrono::steady_clock::now();
  tavelo::hub::downloadModelVariant(request);
  auto end = std::chrono::steady_clock::now();
  if (last != 1.0) throw std::runtime_error("the download did not report its end");
  return std::chrono::duration<double>(end - start).count();
}

// One curl process for all files, so that it reuses its connections as ours does.
double downloadWithCurl(const fs::path& out) {
  // --create-dirs is needed because the output paths are nested, and --fail turns an HTTP error
  // into a failed transfer instead of a saved error page. The header asks for the bytes unencoded.
  std::vector<std::string> args = {"curl", "-sS", "--fail", "-L", "--create-dirs", "-H", "Accept-Encoding: identity"};
  for (const BenchFile& file : kBenchFiles) {
    args.push_back("-o");
    args.push_back((out / file.path).string());
    args.push_back(fixture->hub->resolveUrl(kFolder + "/" + file.path));
  }
  std::vector<char*> argv;
  // These pointers lead into the strings of args, so args must stay unchanged until curl has been
  // started.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start curl");
  }
  int status = 0;
  waitpid(pid, &status, 0);
  auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("curl failed");
  // With several URLs curl's exit status reflects the last transfer, so the sizes are added up as
  // well. A file that is missing altogether makes file_size throw.
  std::uint64_t received = 0;
  for (const BenchFile& file : kBenchFiles) received += fs::file_size(out / file.path);
  if (received != fixture->totalBytes) throw std::runtime_error("curl fetched a short copy");
  return std::chrono::duration<double>(end - start).count();
}

// Times each download alone; clearing its folder afterwards is not counted.
void timeDownloads(benchmark::State& state, double (*download)(const fs::path&), const char* folder,
                   std::vector<double>& times) {
  fs::path out = fixture->root / folder;
  for (auto _ : state) {
    double seconds = download(out);
    // The benchmarks are registered with UseManualTime, so this value, not the loop's own clock,
    // is what the library reports.
    state.SetIterationTime(seconds);
    times.push_back(seconds);
    fs::remove_all(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture->totalBytes));
}

// Takes its argument by value, so sorting leaves the caller's list in order. It must not be empty;
// a full run gives nine values and picks index 4, while an even count picks the upper of the
// middle two.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Fixture state;
  fixture = &state;
  const char* dir = std::getenv("TAVELO_BENCH_DIR");
  std::string pattern = ((dir != nullptr && *dir != '\0') ? fs::path(dir) : fs::temp_directory_path()) /
                        "tavelo-bench-download-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  state.root = pattern;
  state.hub = std::make_unique<TestHub>();
  std::uint64_t seed = 1;
  for (const BenchFile& file : kBenchFiles) {
    fs::path source = state.root / "hub" / file.path;
    generate(source, file.size, seed++);
    state.hub->addDiskFile(kFolder + "/" + file.path, source, file.lfs);
    state.totalBytes += file.size;
  }
  // Warm both paths once, untimed.
  downloadWithHubDownloader(state.root / "ours");
  fs::remove_all(state.root / "ours");
  downloadWithCurl(state.root / "curl");
  fs::remove_all(state.root / "curl");

  for (int round = 1; round <= kRounds; ++round) {
    std::string suffix = "/round:" + std::to_string(round);
    benchmark::RegisterBenchmark(("hub_downloader" + suffix).c_str(),
                                 [](benchmark::State& s) {
                                   timeDownloads(s, downloadWithHubDownloader, "ours", fixture->ours);
                                 })
        ->UseManualTime()
        ->Iterations(kDownloadsPerRound)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("curl_command" + suffix).c_str(),
                                 [](benchmark::State& s) { timeDownloads(s, downloadWithCurl, "curl", fixture->curl); })
        ->UseManualTime()
        ->Iterations(kDownloadsPerRound)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  state.hub.reset();
  fs::remove_all(state.root);
  if (state.ours.empty() || state.curl.empty()) return 0;
  double ours = median(state.ours);
  double curl = median(state.curl);
  double megabytes = static_cast<double>(state.totalBytes) / 1e6;
  std::printf("variant: %zu files, %.1f MB\n", std::size(kBenchFiles), megabytes);
  std::printf("hub downloader: median %.3f s, %.0f MB/s (%zu downloads)\n", ours, megabytes / ours, state.ours.size());
  std::printf("curl command:   median %.3f s, %.0f MB/s (%zu downloads)\n", curl, megabytes / curl, state.curl.size());
  std::printf("ratio ours/curl: %.2f\n", curl / ours);
  return 0;
}

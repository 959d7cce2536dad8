// SettingsSuite::open of one suite while another suite's first open waits on
// a lock, against the same open with nothing waiting: a suite already open
// (one stat) and a first open (files made, connection set up). The last lines
// give each pair's ratio.
#include <tavelo/Platform/Settings.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include "../PairedRuns.hpp"
#include "Platform/SettingsInternal.hpp"

namespace {

using tavelo::SettingsSuite;
using namespace std::chrono_literals;

tavelo::testing::TempDir* home = nullptr;

// Holds an exclusive lock on the file of a suite that has no table yet, while
// a thread keeps opening that suite and so waits on the lock.
class WaitingFirstOpen {
 public:
  WaitingFirstOpen() {
    static int count = 0;
    const std::string name = "locked" + std::to_string(++count);
    const auto folder = home->path() / ".config" / "TaveloShared";
    std::filesystem::create_directories(folder);
    sqlite3_open((folder / (name + ".sqlite")).c_str(), &holder_);
    sqlite3_exec(holder_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
    opener_ = std::thread([this, name] {
      while (!stop_) {
        if (SettingsSuite::open(name) != nullptr && !stop_) ++openedEarly_;
      }
    });
    while (tavelo::settings::connectionsInProgress() == 0) std::this_thread::sleep_for(1ms);
  }
  ~WaitingFirstOpen() {
    stop_ = true;
    sqlite3_exec(holder_, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(holder_);
    opener_.join();
  }
  // Opens that got through while the lock was held: none, or the lock did
  // not hold them up.
  int openedEarly() const { return openedEarly_.load(); }

 private:
  sqlite3* holder_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<int> openedEarly_{0};
  std::thread opener_;
};

void openLiveSuite(benchmark::State& state) {
  if (SettingsSuite::open("b") == nullptr) state.SkipWithError("cannot open b");
  for (auto _ : state) benchmark::DoNotOptimize(SettingsSuite::open("b"));
}

void firstOpens(benchmark::State& state) {
  static int count = 0;
  for (auto _ : state) {
    if (SettingsSuite::open("first" + std::to_string(++count)) == nullptr) state.SkipWithError("first open failed");
  }
}

void BM_OpenUncontended(benchmark::State& state) { openLiveSuite(state); }
void BM_OpenWhileAFirstOpenWaits(benchmark::State& state) {
  WaitingFirstOpen waiting;
  openLiveSuite(state);
  if (waiting.openedEarly() != 0) state.SkipWithError("the lock held nothing up");
}
void BM_FirstOpenUncontended(benchmark::State& state) { firstOpens(state); }
void BM_FirstOpenWhileAnotherWaits(benchmark::State& state) {
  WaitingFirstOpen waiting;
  firstOpens(state);
  if (waiting.openedEarly() != 0) state.SkipWithError("the lock held nothing up");
}

BENCHMARK(BM_OpenUncontended)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_OpenWhileAFirstOpenWaits)->Repetitions(5)->ReportAggregatesOnly(true);
// Each first open keeps a connection for the life of the process.
BENCHMARK(BM_FirstOpenUncontended)->Iterations(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstOpenWhileAnotherWaits)->Iterations(100)->Unit(benchmark::kMicrosecond);

tavelo::bench::PairedRuns reporter;

void compare(const char* what, const char* quiet, const char* waiting) {
  double quietNs = 0, waitingNs = 0;
  if (!reporter.pair(quiet, waiting, quietNs, waitingNs)) return;
  std::printf("%-30s uncontended %9.0f ns   while a first open waits %9.0f ns   ratio %.2f\n", what, quietNs, waitingNs,
              waitingNs / quietNs);
}

}  // namespace

int main(int argc, char** argv) {
  const auto privateHome = tavelo::bench::privateHome();
  home = privateHome.get();
  tavelo::bench::runBenchmarks(argc, argv, reporter);
  compare("open of a suite already open", "BM_OpenUncontended", "BM_OpenWhileAFirstOpenWaits");
  compare("first open of a suite", "BM_FirstOpenUncontended", "BM_FirstOpenWhileAnotherWaits");
  return 0;
}

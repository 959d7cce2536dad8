// The session record's read, write and take against bare prepared SQLite
// statements on a file of the same kind (WAL, synchronous=NORMAL, the same
// table), and the time from sendCommand in this process to the callback of
// an observer in another one. Needs a session bus (bench/session/run.sh
// starts a private one). The last lines compare each pair and give the goals.
#include <tavelo/AppGroup.hpp>
#include <tavelo/Platform/Notifications.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <poll.h>
#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include "../PairedRuns.hpp"
#include "support/ChildProcess.hpp"

namespace {

using namespace tavelo;
using AppGroup::Key;

tavelo::testing::TempDir* home = nullptr;

// A database laid out like a settings suite, used through prepared
// statements and nothing else.
class BareStore {
 public:
  explicit BareStore(const std::string& file) {
    sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_busy_timeout(db_, 5000);
    sqlite3_exec(db_,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                 "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY NOT NULL, type TEXT NOT NULL, value)",
                 nullptr, nullptr, nullptr);
    prepare("SELECT type, value FROM settings WHERE key = ?1", select_);
    prepare(
        "INSERT INTO settings (key, type, value) VALUES (?1, 'string', ?2) "
        "ON CONFLICT (key) DO UPDATE SET type = excluded.type, value = excluded.value",
        upsert_);
    prepare(
        "DELETE FROM settings WHERE key = ?1 AND type = 'string' AND value IN ('complete', 'cancel', 'start') "
        "RETURNING value",
        take_);
  }

  std::string read(const char* key) {
    sqlite3_bind_text(select_, 1, key, -1, SQLITE_STATIC);
    std::string value;
    if (sqlite3_step(select_) == SQLITE_ROW) value = reinterpret_cast<const char*>(sqlite3_column_text(select_, 1));
    sqlite3_reset(select_);
    return value;
  }

  void write(const char* key, const char* value) {
    sqlite3_bind_text(upsert_, 1, key, -1, SQLITE_STATIC);
    sqlite3_bind_text(upsert_, 2, value, -1, SQLITE_STATIC);
    sqlite3_step(upsert_);
    sqlite3_reset(upsert_);
  }

  std::string take(const char* key) {
    sqlite3_bind_text(take_, 1, key, -1, SQLITE_STATIC);
    std::string value;
    if (sqlite3_step(take_) == SQLITE_ROW) value = reinterpret_cast<const char*>(sqlite3_column_text(take_, 0));
    while (sqlite3_step(take_) == SQLITE_ROW) {
    }
    sqlite3_reset(take_);
    return value;
  }

 private:
  void prepare(const char* sql, sqlite3_stmt*& stmt) {
    sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
  sqlite3_stmt* upsert_ = nullptr;
  sqlite3_stmt* take_ = nullptr;
};

std::string bareFile() { return (home->path() / "bare.sqlite").string(); }

BareStore& bare() {
  static BareStore* store = new BareStore(bareFile());
  return *store;
}

void BM_Read(benchmark::State& state) {
  AppGroup::write(Key::sessionID, "3F2504E0-4F89-11D3-9A0C-0305E82C3301");
  for (auto _ : state) benchmark::DoNotOptimize(AppGroup::read<std::string>(Key::sessionID));
}
void BM_BareRead(benchmark::State& state) {
  bare().write("session.id", "3F2504E0-4F89-11D3-9A0C-0305E82C3301");
  for (auto _ : state) benchmark::DoNotOptimize(bare().read("session.id"));
}

void BM_Write(benchmark::State& state) {
  for (auto _ : state) AppGroup::write(Key::sessionID, "3F2504E0-4F89-11D3-9A0C-0305E82C3301");
}
void BM_BareWrite(benchmark::State& state) {
  for (auto _ : state) bare().write("session.id", "3F2504E0-4F89-11D3-9A0C-0305E82C3301");
}

// Each iteration refills the mailbox through a second, bare connection to the
// same file, then takes: both sides pay for seeing another connection's write.
void BM_TakeCommand(benchmark::State& state) {
  AppGroup::write(Key::command, "start");  // the suite's file exists from here
  BareStore refill(
      (home->path() / ".config" / "TaveloShared" / (std::string(AppGroup::identifier) + ".sqlite")).string());
  for (auto _ : state) {
    refill.write("session.command", "start");
    if (AppGroup::takeCommand() != AppGroup::Command::start) state.SkipWithError("nothing taken");
  }
}
void BM_BareTake(benchmark::State& state) {
  BareStore refill(bareFile());
  for (auto _ : state) {
    refill.write("session.command", "start");
    if (bare().take("session.command") != "start") state.SkipWithError("nothing taken");
  }
}

void BM_TakeCommandEmpty(benchmark::State& state) {
  AppGroup::write(Key::command, std::nullopt);
  for (auto _ : state) benchmark::DoNotOptimize(AppGroup::takeCommand());
}
void BM_BareTakeEmpty(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(bare().take("session.empty"));
}

long long monotonicNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

// The observer in the other process: prints the monotonic time of each
// callback, one line each, until its input ends.
TAVELO_CHILD_ENTRY(CommandObserver) {
  auto observer = Notifications::observe(AppGroup::commandNotificationName,
                                         [](std::string_view) { testing::reportLine(std::to_string(monotonicNs())); });
  if (observer == nullptr) return 1;
  testing::reportLine("ready");
  for (;;) {
    pollfd fds[] = {{observer->fileDescriptor(), POLLIN, 0}, {0, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return 0;
    if (!observer->dispatch()) return 1;
  }
}

double deliveryMedianUs = 0;

void BM_CommandDelivery(benchmark::State& state) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    state.SkipWithError("no session bus: run bench/session/run.sh");
    return;
  }
  auto child = testing::RunningChild::start("CommandObserver");
  if (!child || child->readLine() != "ready") {
    state.SkipWithError("the observer did not start");
    return;
  }
  std::vector<double> samples;
  for (auto _ : state) {
    const long long sent = monotonicNs();
    AppGroup::sendCommand(AppGroup::Command::start);
    const auto line = child->readLine(std::chrono::seconds(5));
    if (!line) {
      state.SkipWithError("the observer missed a notification");
      break;
    }
    const double seconds = static_cast<double>(std::stoll(*line) - sent) / 1e9;
    samples.push_back(seconds);
    state.SetIterationTime(seconds);
  }
  child->closeInput();
  child->wait();
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  deliveryMedianUs = samples[samples.size() / 2] * 1e6;
  state.counters["median_us"] = deliveryMedianUs;
  state.counters["p90_us"] = samples[samples.size() * 9 / 10] * 1e6;
}

// Repeated, so that the comparisons stand on medians on a busy machine.
BENCHMARK(BM_Read)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareRead)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Write)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareWrite)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_TakeCommand)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareTake)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_TakeCommandEmpty)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareTakeEmpty)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_CommandDelivery)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

tavelo::bench::PairedRuns reporter;

void compare(const char* what, const char* ours, const char* theirs, const char* goal) {
  double oursNs = 0, theirsNs = 0;
  if (!reporter.pair(ours, theirs, oursNs, theirsNs)) return;
  std::printf("%-22s ours %9.0f ns   bare statement %9.0f ns   ratio %.2f%s\n", what, oursNs, theirsNs,
              oursNs / theirsNs, goal);
}

}  // namespace

int main(int argc, char** argv) {
  if (auto status = tavelo::testing::runChildEntry(argc, argv)) return *status;
  const auto privateHome = tavelo::bench::privateHome();
  home = privateHome.get();
  tavelo::bench::runBenchmarks(argc, argv, reporter);
  compare("read", "BM_Read", "BM_BareRead", "   (goal: within 2x)");
  compare("write", "BM_Write", "BM_BareWrite", "");
  compare("takeCommand", "BM_TakeCommand", "BM_BareTake", "");
  compare("takeCommand, empty", "BM_TakeCommandEmpty", "BM_BareTakeEmpty", "");
  if (deliveryMedianUs > 0) {
    std::printf("sendCommand to an observer in another process: median %.0f us (goal: under 1000 us)\n",
                deliveryMedianUs);
  }
  return 0;
}

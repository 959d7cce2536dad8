// Real threads: the shared lazy load, the lock, the engine's lifetime, a
// promotion during a transcription and a host waiting on the main actor's thread.
#include <chrono>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include <tavelo/Platform/Runtime.hpp>
#include <tavelo/Transcription/TranscriptionEngine.hpp>

#include "support/EngineFixture.hpp"
#include "support/EngineTestAccess.hpp"

namespace tavelo {
namespace {

using testing::CreateStep;
using testing::EngineFixture;
using testing::Gate;
using testing::makeCompleteModelFolder;

// Both texts must equal the engine's log lines, because the counts below look them up in the log.
constexpr const char* kStarted = "Lazy-loading SpeechEngine model...";
constexpr const char* kWaiting = "Lazy-loading SpeechEngine model already in progress \u2014 waiting";

// A type of its own shows that the engine hands the scripted exception through unchanged rather
// than wrapping it.
struct LoadFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Threads of the whole process.
std::size_t processThreads() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Well under 300, whatever the burst.
constexpr std::size_t kThreadBound = 200;

class LazyLoadTest : public EngineFixture, public ::testing::WithParamInterface<int> {
 protected:
  // Polls the log every 2 ms for up to 60 seconds. A failed ASSERT here leaves only this helper,
  // so the calling test goes on to open its gate and the blocked load can finish instead of
  // hanging the run.
  void waitForLines(std::size_t count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (log.lines().size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_GE(log.lines().size(), count);
  }
};

TEST_P(LazyLoadTest, ConcurrentCallersShareOneLoad) {
  const int callers = GetParam();
  makeCompleteModelFolder(modelDir() / "example_whisper-base.en");
  auto gate = std::make_shared<Gate>();
  factory->scriptCreate({.gate = gate});
  auto engine = makeEngine();

  std::vector<std::future<void>> waits;
  for (int i = 0; i < callers; ++i) waits.push_back(engine->ensureLoaded());
  // Every caller has announced itself and the load line is out: all wait now,
  // and none of them holds a thread while it does.
  waitForLines(static_cast<std::size_t>(callers) + 1);
  EXPECT_LT(processThreads(), kThreadBound);
  gate->open();
  for (auto& wait : waits) EXPECT_NO_THROW(wait.get());

  EXPECT_EQ(factory->creations(), 1u);
  EXPECT_EQ(log.count(kStarted), 1u);
  EXPECT_EQ(log.count(kWaiting), static_cast<std::size_t>(callers - 1));
  EXPECT_TRUE(engine->isModelLoaded());
}

TEST_P(LazyLoadTest, ConcurrentCallersAllReceiveTheSameFailure) {
  const int callers = GetParam();
  makeCompleteModelFolder(modelDir() / "example_whisper-base.en");
  auto gate = std::make_shared<Gate>();
  factory->scriptCreate({.error = std::make_exception_ptr(LoadFailure("decoder refused")), .gate = gate});
  auto engine = makeEngine();

  std::vector<std::future<void>> waits;
  for (int i = 0; i < callers; ++i) waits.push_back(engine->ensureLoaded());
  waitForLines(static_cast<std::size_t>(callers) + 1);
  gate->open();
  for (auto& wait : waits) {
    try {
      wait.get();
      ADD_FAILURE() << "a waiter succeeded";
    } catch (const LoadFailure& error) {
      EXPECT_STREQ(error.what(), "decoder refused");
    }
  }
  EXPECT_EQ(factory->creations(), 1u);
  EXPECT_EQ(log.count(kStarted), 1u);
  EXPECT_FALSE(engine->isModelLoaded());
}

// 64 callers outnumber the cores, 1000 the pool's threads.
INSTANTIATE_TEST_SUITE_P(Callers, LazyLoadTest, ::testing::Values(2, 8, 64, 1000));

TEST_F(EngineFixture, ABurstOfTranscriptionsCompletesOnABoundedNumberOfThreads) {
  makeCompleteModelFolder(modelDir() / "example_whisper-base.en");
  auto engine = makeEngine();
  engine->loadModel().get();
  constexpr int kBurst = 1000;
  auto gate = std::make_shared<Gate>();
  for (int i = 0; i < kBurst; ++i) factory->scriptTranscribe({.results = {testing::textResult("Hello.")}, .gate = gate});

  std::vector<std::future<std::optional<std::string>>> results;
  for (int i = 0; i < kBurst; ++i) results.push_back(engine->transcribe(std::vector<float>(16, 0.1f)));
  // Every call has been handed to the pool and a hundred of them are decoding.
  gate->waitForWaiters(100);
  const std::size_t threads = processThreads();
  gate->open();
  for (auto& result : results) EXPECT_EQ(result.get(), "Hello.");
  EXPECT_LT(threads, kThreadBound);
  EXPECT_EQ(factory->decodes().size(), static_cast<std::size_t>(kBurst));
}

TEST_F(EngineFixture, LastRawTranscriptionIsWholeWhileTranscriptionsReplaceIt) {
  makeCompleteModelFolder(modelDir() / "example_whisper-base.en");
  auto engine = makeEngine();
  engine->loadModel().get();
  // Texts of different lengths, so that a torn read would show.
  const std::set<std::string> texts{"", "short", std::string(300, 'a') + " long " + std::string(300, 'b')};
  for (int i = 0; i < 200; ++i) {
    factory->scriptTranscribe({.results = {testing::textResult(i % 2 ? "short" : *texts.rbegin())}});
  }
  std::vector<std::future<std::optional<std::string>>> running;
  for (int i = 0; i < 200; ++i) running.push_back(engine->transcribe(std::vector<float>(16, 0.1f)));
  std::size_t reads = 0;
  for (auto& result : running) {
    while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      EXPECT_EQ(texts.count(engine->lastRawTranscription()), 1u);
      ++reads;
    }
    result.get();
  }
  EXPECT_EQ(texts.count(engine->lastRawTranscription()), 1u);
  EXPECT_GT(reads, 0u);
}

TEST(EngineLock, LoggerThatReadsTheEngineNeverDeadlocks) {
  testing::TempDir temp;
  makeCompleteModelFolder(temp.path() / "example_whisper-base.en");
  auto factory = std::make_shared<testing::ScriptedSpeechEngineFactory>();
  std::weak_ptr<TranscriptionEngine> weak;
  std::atomic<int> reads{0};
  auto engine = TranscriptionEngine::create(
      std::make_shared<testing::FixedPathProvider>(temp.path()),
      [&](const std::string&) {
        if (auto self = weak.lock()) {
          (void)self->isModelLoaded();
          ++reads;
        }
      },
      [](const std::string&, const std::string&) {},
      [&] {
        if (auto self = weak.lock()) (void)self->isModelLoaded();
        return 1.0;
      },
      {}, [] { return false; }, factory);
  weak = engine;
  std::vector<std::future<void>> waits;
  for (int i = 0; i < 16; ++i) waits.push_back(engine->ensureLoaded());
  for (auto& wait : waits) wait.get();
  engine->unloadModel();
  engine->loadModel().get();
  // At least the lazy line, two load lines, the unload line and two more load lines.
  EXPECT_GE(reads.load(), 6);
  EXPECT_TRUE(engine->isModelLoaded());
}

// The load holds the engine while it runs and lets it go when it ends.
TEST(EngineLifetime, EngineLetGoDuringALazyLoadIsFreedWithItsModelWhenTheLoadEnds) {
  testing::TempDir temp;
  makeCompleteModelFolder(temp.path() / "example_whisper-base.en");
  auto factory = std::make_shared<testing::ScriptedSpeechEngineFactory>();
  auto gate = std::make_shared<Gate>();
  factory->scriptCreate({.gate = gate});
  auto lines = std::make_shared<testing::LineLog>();
  auto engine = TranscriptionEngine::create(
      std::make_shared<testing::FixedPathProvider>(temp.path()), [lines](const std::string& l) { lines->add(l); },
      [](const std::string&, const std::string&) {}, [] { return 1.0; }, {}, [] { return false; }, factory);
  std::weak_ptr<TranscriptionEngine> weak = engine;
  {
    auto pending = engine->ensureLoaded();
    gate->waitForWaiters(1);
    engine.reset();
  }  // the caller has let go of the engine and of its wait
  gate->open();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((!weak.expired() || factory->liveInstances() != 0) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(factory->liveInstances(), 0u);
  EXPECT_EQ(factory->creations(), 1u);
}

TEST(EngineLifetime, ALazyLoadNotYetStartedDoesNotKeepTheEngineAlive) {
  // Every worker but one is held, so the load's body waits in the queue until
  // the job of ensureLoaded has ended and let go of the engine.
  auto held = std::make_shared<Gate>();
  std::vector<std::future<void>> holders;
  for (std::size_t i = 0; i + 1 < WorkerPool::maximumWorkers; ++i) holders.push_back(runAsync([held] { held->wait(); }));
  held->waitForWaiters(WorkerPool::maximumWorkers - 1);

  testing::TempDir temp;
  makeCompleteModelFolder(temp.path() / "example_whisper-base.en");
  auto factory = std::make_shared<testing::ScriptedSpeechEngineFactory>();
  auto announced = std::make_shared<Gate>();
  auto engine = TranscriptionEngine::create(
      std::make_shared<testing::FixedPathProvider>(temp.path()),
      [announced](const std::string& line) {
        if (line == kStarted) announced->wait();
      },
      [](const std::string&, const std::string&) {}, [] { return 1.0; }, {}, [] { return false; }, factory);
  std::weak_ptr<TranscriptionEngine> weak = engine;
  (void)engine->ensureLoaded();  // the caller does not wait
  announced->waitForWaiters(1);
  engine.reset();
  announced->open();
  // Queued after the load's body, on the same free worker: it runs once the body has.
  runAsync([] {}).get();

  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(factory->creations(), 0u);
  held->open();
  for (auto& holder : holders) holder.get();
}

TEST(WorkerPool, BlockedJobsNeverStarveNewWork) {
  auto gate = std::make_shared<Gate>();
  std::vector<std::future<void>> blocked;
  for (int i = 0; i < 100; ++i) blocked.push_back(runAsync([gate] { gate->wait(); }));
  // Returns once 100 jobs are inside the gate at the same time, which a pool with a smaller fixed
  // number of threads could never reach.
  gate->waitForWaiters(100);
  // With every earlier job blocked, a new one still runs.
  EXPECT_EQ(runAsync([] { return 7; }).get(), 7);
  gate->open();
  for (auto& job : blocked) job.get();
}

TEST(MainActor, DefaultQueueRunsJobsWhereTheHostDrainsIt) {
  std::atomic<bool> ranOnMain{false};
  std::thread::id drainer = std::this_thread::get_id();
  std::thread::id ranOn;
  // The job is posted from a worker, and get() returns when it has been queued, not when it has
  // run. The locals captured by reference stay valid because this thread drains the queue before
  // leaving the test.
  runAsync([&] { MainActor::post([&] {
                   ranOn = std::this_thread::get_id();
                   ranOnMain = MainActor::isCurrent();
                 }); }).get();
  EXPECT_EQ(MainActor::drainFor(std::chrono::seconds(5)), 1u);
  EXPECT_TRUE(ranOnMain.load());
  EXPECT_EQ(ranOn, drainer);
  // The thread counts as the main actor while it drains, not afterwards.
  EXPECT_FALSE(MainActor::isCurrent());
}

class AlternateConcurrencyTest : public EngineFixture {
 protected:
  std::filesystem::path onDisk(const std::string& variant) const {
    return makeCompleteModelFolder(modelDir() / "models" / "org" / "repo" / ("example_whisper-" + variant));
  }
};

TEST_F(AlternateConcurrencyTest, RunningPrimaryTranscriptionFinishesOnTheOldInstanceWhenTheAlternateIsPromoted) {
  onDisk("base.en");
  onDisk("small.en");
  auto engine = makeEngine();
  engine->loadModel().get();
  engine->loadAlternateModel("small.en", {}).get();
  std::weak_ptr<SpeechEngine> oldPrimary = TranscriptionEngineTestAccess::primaryEngine(*engine);
  const auto promoted = TranscriptionEngineTestAccess::alternateEngine(*engine);
  auto gate = std::make_shared<Gate>();
  factory->scriptTranscribe({.results = {testing::textResult("Spoken before the swap")}, .gate = gate});

  auto running = engine->transcribe(std::vector<float>(24000, 0.1f));
  gate->waitForWaiters(1);  // decoding on the old primary now
  engine->promoteAlternateModel();
  EXPECT_EQ(TranscriptionEngineTestAccess::primaryEngine(*engine), promoted);
  EXPECT_FALSE(oldPrimary.expired());  // the transcription still holds it
  gate->open();

  EXPECT_EQ(running.get(), "Spoken before the swap");
  EXPECT_TRUE(oldPrimary.expired());
  EXPECT_EQ(factory->liveInstances(), 1u);
  EXPECT_EQ(factory->decodes().size(), 1u);
}

TEST_F(AlternateConcurrencyTest, HostOnTheDrainingThreadWaitsForTheAlternateWithoutDeadlock) {
  onDisk("small.en");
  auto engine = makeEngine();
  const std::thread::id drainingThread = std::this_thread::get_id();
  std::vector<double> reports;
  std::vector<std::thread::id> reportedOn;
  auto loading = engine->loadAlternateModel("small.en", [&](double fraction) {
    reports.push_back(fraction);
    reportedOn.push_back(std::this_thread::get_id());
  });
  // The documented way: keep draining the main actor until the future is ready.
  while (loading.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    MainActor::drainFor(std::chrono::milliseconds(10));
  }
  loading.get();

  EXPECT_EQ(reports, (std::vector<double>{1.0}));
  EXPECT_EQ(reportedOn, (std::vector<std::thread::id>{drainingThread}));
  EXPECT_EQ(engine->alternateModelVariant(), "small.en");
}

TEST(Runtime, SleepEndsEarlyWhenStopIsRequested) {
  std::stop_source source;
  auto sleeping = runAsync([token = source.get_token()] { return sleepFor(std::chrono::hours(1), token); });
  // The stop may arrive before or during the sleep; in both cases the one-hour sleep has to end
  // and report false.
  source.request_stop();
  EXPECT_FALSE(sleeping.get());
  // A default stop_token has no source and can never be stopped, so the sleep runs its full time
  // and reports true.
  EXPECT_TRUE(sleepFor(std::chrono::milliseconds(1), std::stop_token{}));
}

}  // namespace
}  // namespace tavelo

// First use from many threads at once: the shared logger, the text
// processor's cached patterns and its question-word set are each built once.
// And a process may exit while workers still use them.
#include <algorithm>
#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tavelo/Platform/Runtime.hpp>
#include <tavelo/Platform/SpeechEngine.hpp>
#include <tavelo/Transcription/HallucinationFilter.hpp>
#include <tavelo/Transcription/TextProcessor.hpp>
#include <tavelo/Transcription/WhisperModelCatalog.hpp>

#include "SharedLoggerPrivate.hpp"
#include "support/ChildProcess.hpp"
#include "text/LogCapture.hpp"

namespace {

constexpr int kThreads = 8;

TEST(TextConcurrency, SharedLoggerIsCreatedOnceUnderConcurrentFirstUse) {
  tavelo::testing::LogCapture log;  // attaching a sink does not create the logger
  std::latch start(kThreads);
  std::vector<const spdlog::logger*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      tavelo::tvSharedLog("thread " + std::to_string(i));
      seen[i] = &tavelo::tvSharedLogger();
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [&](const spdlog::logger* l) { return l == seen.front(); }));
  std::vector<std::string> expected;
  for (int i = 0; i < kThreads; ++i) expected.push_back("thread " + std::to_string(i));
  EXPECT_THAT(log.messages(), ::testing::UnorderedElementsAreArray(expected));
}


TEST(TextConcurrency, TextProcessorGivesTheSameResultsUnderConcurrentFirstUse) {
  namespace tp = tavelo::TextProcessor;
  tavelo::testing::LogCapture log;
  std::latch start(kThreads);
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      for (int round = 0; round < 20; ++round) {
        failures[i] += tp::process("um, hello.world", true, true) != "Hello. World";
        failures[i] += tp::collapseAdjacentDuplicates("I went home. I went home.") != "I went home.";
        failures[i] += tp::ensureTerminalPunctuation("what time is it") != "what time is it?";
        failures[i] += !tp::startsWithInterrogative("Could you\tcall");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_THAT(failures, ::testing::Each(0));
  // Six lines for each process call and one for each collapse, none lost.
  EXPECT_EQ(log.messages().size(), static_cast<std::size_t>(kThreads * 20 * 7));
}

// Rounds done by the child's workers; trivially destructible, so safe to
// touch while the child exits.
std::atomic<int> workerRounds{0};

// Workers clean text in a loop, and the process exits under them: the
// statics they read must outlive the static destructors.
TAVELO_CHILD_ENTRY(ExitWhileWorkersCleanText) {
  namespace tp = tavelo::TextProcessor;
  constexpr int kWorkers = 8;
  for (int i = 0; i < kWorkers; ++i) {
    tavelo::WorkerPool::shared().post([] {
      for (;;) {
        (void)tp::process("um, so what time is it", true, true);
        (void)tp::ensureTerminalPunctuation("could you call");
        (void)tp::startsWithInterrogative("Were they there");
        (void)tavelo::HallucinationFilter::strip("Hello [Music] world. Thank you.");
        (void)tavelo::WhisperModelCatalog::variantDescriptions().at("base.en");
        (void)tavelo::WhisperModelCatalog::availableVariants().size();
        (void)tavelo::defaultSpeechEngineFactory();
        ++workerRounds;
      }
    });
  }
  while (workerRounds < 16 * kWorkers) std::this_thread::yield();
  return 0;
}

TEST(TextConcurrency, ProcessExitsCleanlyWhileWorkersCleanText) {
  EXPECT_EQ(tavelo::testing::runChild("ExitWhileWorkersCleanText"), 0);
}

}  // namespace

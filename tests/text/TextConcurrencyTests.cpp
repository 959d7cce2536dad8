// First use from many threads at once: the shared logger, the text
// processor's cached patterns and its question-word set are each built once.
#include <algorithm>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tavelo/Transcription/TextProcessor.hpp>

#include "SharedLoggerPrivate.hpp"
#include "Text/UnicodeText.hpp"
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

// ICU loads its break rules and normalisation data once, behind atomics that
// ThreadSanitizer cannot see inside the uninstrumented ICU library. Loading
// them here, before any thread starts, leaves the text processor's own
// patterns and word set to be built under concurrent first use.
void loadIcuData() {
  const icu::UnicodeString accented(u"e\u0301. x");
  (void)tavelo::text::graphemeCount(accented);
  (void)tavelo::text::canonicalForm(accented);
  (void)tavelo::text::uppercased(accented);
}

TEST(TextConcurrency, TextProcessorGivesTheSameResultsUnderConcurrentFirstUse) {
  namespace tp = tavelo::TextProcessor;
  loadIcuData();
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

}  // namespace

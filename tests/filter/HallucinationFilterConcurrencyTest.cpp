/*
 * Sends 16 threads through the filter at once and checks that they share the same two expression
 * objects and get the same stripped text.
 */
#include <tavelo/Transcription/HallucinationFilter.hpp>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tavelo {
namespace {

// Many threads reach the expressions for the first time together: one
// build, one shared object, and strip works on every thread meanwhile.
TEST(HallucinationFilterConcurrency, FirstUseFromManyThreadsBuildsOneObject) {
  constexpr int kThreads = 16;
  std::latch start(kThreads);
  // Each thread writes only its own slot, and the vectors are not resized while threads run, so no
  // lock is needed.
  std::vector<const RegularExpression*> hallucinations(kThreads);
  std::vector<const RegularExpression*> spaces(kThreads);
  std::vector<std::string> stripped(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Even threads arrive through strip and odd ones through the accessors, in opposite order,
      // so different entry points compete for the first build.
      if (i % 2 == 0) {
        stripped[i] = HallucinationFilter::strip("Hello  [MUSIC]  world. Thank you.");
        hallucinations[i] = HallucinationFilter::hallucinationRegex();
        spaces[i] = HallucinationFilter::multiSpaceRegex();
      } else {
        spaces[i] = HallucinationFilter::multiSpaceRegex();
        hallucinations[i] = HallucinationFilter::hallucinationRegex();
        stripped[i] = HallucinationFilter::strip("Hello  [MUSIC]  world. Thank you.");
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_NE(hallucinations[0], nullptr);
  ASSERT_NE(spaces[0], nullptr);
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(hallucinations[i], hallucinations[0]);
    EXPECT_EQ(spaces[i], spaces[0]);
    EXPECT_EQ(stripped[i], "Hello world.");
  }
}

}  // namespace
}  // namespace tavelo

// The runtime's promises when a job throws: the others still run, and the
// failure reaches whoever ran the batch.
#include <future>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include <tavelo/Platform/Runtime.hpp>

namespace tavelo {
namespace {

struct JobFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Three jobs of which the first throws, each recording that it ran.
void postThreeJobs(std::vector<int>& ran) {
  MainActor::post([&ran] {
    ran.push_back(1);
    throw JobFailure("first");
  });
  MainActor::post([&ran] { ran.push_back(2); });
  MainActor::post([&ran] { ran.push_back(3); });
}

TEST(MainActor, DrainRunsEveryJobAndThenRethrowsTheFirstFailure) {
  std::vector<int> ran;
  postThreeJobs(ran);
  try {
    MainActor::drain();
    ADD_FAILURE() << "the failure was swallowed";
  } catch (const JobFailure& error) {
    EXPECT_STREQ(error.what(), "first");
  }
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(MainActor::isCurrent());
  EXPECT_EQ(MainActor::drain(), 0u);
}

TEST(MainActor, JobsHandedToAnExecutorRunAllAndRethrowTheFirstFailure) {
  std::vector<int> ran;
  postThreeJobs(ran);
  // An adapter that runs what it is given at once and lets failures through.
  try {
    MainActor::setExecutor([](std::function<void()> job) { job(); });
    ADD_FAILURE() << "the failure was swallowed";
  } catch (const JobFailure& error) {
    EXPECT_STREQ(error.what(), "first");
  }
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(MainActor::isCurrent());
  // Later posts go to the executor, one at a time.
  MainActor::post([&ran] { ran.push_back(4); });
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
  MainActor::setExecutor({});
}

TEST(WorkerPool, AThrowingJobLeavesTheWorkersServingTheRest) {
  std::vector<std::future<int>> results;
  for (int i = 0; i < 3 * static_cast<int>(WorkerPool::maximumWorkers); ++i) {
    WorkerPool::shared().post([] { throw JobFailure("posted on its own"); });
    results.push_back(runAsync([i] { return i; }));
  }
  for (int i = 0; i < static_cast<int>(results.size()); ++i) EXPECT_EQ(results[i].get(), i);
}

}  // namespace
}  // namespace tavelo

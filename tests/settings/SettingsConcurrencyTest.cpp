// Threads sharing one suite object, threads with objects of their own, and
// threads opening suites all at once.
#include <tavelo/Platform/Settings.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "SettingsTestSupport.hpp"

namespace tavelo {
namespace {

using SettingsConcurrencyTest = testing::SettingsFixture;

// Even threads share one suite object and odd threads use their own. Apart from common, a thread
// writes only keys with its own prefix, such as t3.7, so it must read back exactly what it wrote.
TEST_F(SettingsConcurrencyTest, ThreadsReadTheirOwnWritesAndLoseNone) {
  constexpr int threads = 8;
  constexpr int rounds = 150;
  auto shared = SettingsSuite::open("threads");
  ASSERT_NE(shared, nullptr);
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      // Odd threads open the suite anew now and then, as the session record
      // does on every call.
      std::unique_ptr<SettingsSuite> own;
      for (int i = 0; i < rounds; ++i) {
        // Round 0 meets this condition, so own is filled before its first use. The new suite opens
        // before the assignment destroys the old one, so both are open for a moment.
        if (t % 2 == 1 && i % 10 == 0) own = SettingsSuite::open("threads");
        SettingsSuite* suite = t % 2 == 1 ? own.get() : shared.get();
        if (suite == nullptr) {
          ++failures;
          return;
        }
        const std::string key = "t" + std::to_string(t) + "." + std::to_string(i);
        suite->set(key, PropertyListArray{t, i});
        if (suite->array(key) != PropertyListArray{t, i}) ++failures;
        suite->set("common", t);
        auto common = suite->integer("common");
        // Another thread may replace common between the set and this read, so any number from 0 to
        // 7 is right. No thread removes it, so absent counts as a failure.
        if (!common || *common < 0 || *common >= threads) ++failures;
        if (i % 3 == 0) suite->remove(key);
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures.load(), 0);

  auto check = SettingsSuite::open("threads");
  ASSERT_NE(check, nullptr);
  for (int t = 0; t < threads; ++t) {
    for (int i = 0; i < rounds; ++i) {
      const std::string key = "t" + std::to_string(t) + "." + std::to_string(i);
      if (i % 3 == 0) {
        EXPECT_EQ(check->object(key), std::nullopt) << key;
      } else {
        EXPECT_EQ(check->array(key), (PropertyListArray{t, i})) << key;
      }
    }
  }
}

TEST_F(SettingsConcurrencyTest, SuitesOpenAtOnceFromManyThreads) {
  constexpr int threads = 8;
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // The threads walk the same four names in the same order, so several are likely to open
        // one suite at the same moment.
        auto suite = SettingsSuite::open("open" + std::to_string(i % 4));
        if (suite == nullptr) {
          ++failures;
          continue;
        }
        suite->set("by" + std::to_string(t), i);
        // The key may hold an older number: round 5 must read 5, not the 1 that round 1 left in
        // open1.
        if (suite->integer("by" + std::to_string(t)) != i) ++failures;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace tavelo

// A first open that waits on another process's lock holds up no other suite.
#include <tavelo/Platform/Settings.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "Platform/SettingsInternal.hpp"
#include "SettingsTestSupport.hpp"
#include "support/ChildProcess.hpp"

namespace tavelo {
namespace {

using namespace std::chrono_literals;
using SettingsLockTest = testing::SettingsFixture;

// Holds an exclusive lock on the file named by TAVELO_LOCKED_FILE, before any
// table exists, until a line arrives on its input.
TAVELO_CHILD_ENTRY(HoldExclusiveLock) {
  sqlite3* db = nullptr;
  if (sqlite3_open(std::getenv("TAVELO_LOCKED_FILE"), &db) != SQLITE_OK) return 1;
  if (sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) return 2;
  testing::reportLine("locked");
  std::string line;
  (void)std::getline(std::cin, line);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return 0;
}

TEST_F(SettingsLockTest, AnotherSuiteOpensAndReadsWhileAFirstOpenWaits) {
  std::filesystem::create_directories(suiteFile("a").parent_path());
  auto holder = testing::RunningChild::start("HoldExclusiveLock", {{"TAVELO_LOCKED_FILE", suiteFile("a").string()}});
  ASSERT_TRUE(holder.has_value());
  ASSERT_EQ(holder->readLine(), "locked");

  std::atomic<bool> aOpened{false};
  std::unique_ptr<SettingsSuite> a;
  std::thread opener([&] {
    a = SettingsSuite::open("a");
    aOpened = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (settings::connectionsInProgress() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GT(settings::connectionsInProgress(), 0);

  auto b = SettingsSuite::open("b");
  ASSERT_NE(b, nullptr);
  b->set("k", "v");
  EXPECT_EQ(b->string("k"), "v");
  EXPECT_FALSE(aOpened.load()) << "the lock on a was let go early";

  holder->writeLine("release");
  opener.join();
  EXPECT_EQ(holder->wait(), 0);
  ASSERT_NE(a, nullptr);
  a->set("k", 1);
  EXPECT_EQ(a->integer("k"), 1);
}

}  // namespace
}  // namespace tavelo

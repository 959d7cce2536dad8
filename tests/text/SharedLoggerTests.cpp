// The shared system log: what a sink receives, removal of sinks, and the
// disabled info level.
#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tavelo/ProductSettings.hpp>
#include <tavelo/SharedLogger.hpp>
#include <tavelo/Transcription/TextProcessor.hpp>

#include "SharedLoggerPrivate.hpp"
#include "text/LogCapture.hpp"

// Counts the allocations of this test program, to show that a disabled line
// allocates nothing.
namespace {
std::atomic<long> allocations{0};
}

// The replacements pair malloc with free on purpose, which GCC cannot tell.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using tavelo::testing::LogCapture;
using ::testing::ElementsAre;

class SharedLogTest : public ::testing::Test {
 protected:
  void TearDown() override { tavelo::SharedLog::setInfoEnabled(true); }
};

TEST_F(SharedLogTest, SinkReceivesEachLineWithSubsystemAndCategory) {
  LogCapture log;
  tavelo::tvSharedLog("first line");
  tavelo::tvSharedLog("");
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.subsystem, tavelo::product::bundleIdentifier);
    EXPECT_EQ(line.category, "shared");
  }
  EXPECT_EQ(lines[0].message, "first line");
  EXPECT_EQ(lines[1].message, "");  // an empty message is still one entry
  EXPECT_TRUE(tavelo::SharedLog::isInfoEnabled());
}

TEST_F(SharedLogTest, DisabledInfoLevelWritesNothingAndAllocatesNothing) {
  LogCapture log;
  tavelo::SharedLog::setInfoEnabled(false);
  EXPECT_FALSE(tavelo::SharedLog::isInfoEnabled());

  const std::string message(4096, 'x');
  const long before = allocations.load();
  tavelo::tvSharedLog(message);
  EXPECT_EQ(allocations.load(), before);

  // The text processor still does its work, silently.
  EXPECT_EQ(tavelo::TextProcessor::process("um, hello.world", true, true), "Hello. World");
  EXPECT_EQ(tavelo::TextProcessor::collapseAdjacentDuplicates("bye bye"), "bye");
  EXPECT_TRUE(log.lines().empty());

  tavelo::SharedLog::setInfoEnabled(true);
  tavelo::tvSharedLog("back");
  EXPECT_THAT(log.messages(), ElementsAre("back"));
}

TEST_F(SharedLogTest, RemovedSinkGetsNothingAndAThrowingSinkHarmsNoOther) {
  const auto throwing = tavelo::SharedLog::addSink(
      [](std::string_view, std::string_view, std::string_view) { throw std::runtime_error("host sink failed"); });
  LogCapture kept;
  std::string removedGot;
  const auto removed = tavelo::SharedLog::addSink(
      [&](std::string_view, std::string_view, std::string_view message) { removedGot += message; });
  tavelo::tvSharedLog("one");
  tavelo::SharedLog::removeSink(removed);
  tavelo::tvSharedLog("two");
  tavelo::SharedLog::removeSink(throwing);
  EXPECT_EQ(removedGot, "one");
  EXPECT_THAT(kept.messages(), ElementsAre("one", "two"));
}

}  // namespace

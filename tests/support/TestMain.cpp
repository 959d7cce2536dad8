// Each test process gets a home and configuration folder of its own, so that
// settings written by one test never reach another. A child process started
// by runChild shares its parent's folders and runs its entry instead.
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "support/ChildProcess.hpp"
#include "support/TempDir.hpp"

int main(int argc, char** argv) {
  if (auto status = tavelo::testing::runChildEntry(argc, argv)) return *status;
  ::testing::InitGoogleTest(&argc, argv);
  auto home = std::make_unique<tavelo::testing::TempDir>();
  ::setenv("HOME", home->path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home->path() / ".config").c_str(), 1);
  int result = RUN_ALL_TESTS();
  home.reset();
  return result;
}

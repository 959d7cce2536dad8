// Each test process gets a home and configuration folder of its own, so that
// settings written by one test never reach another.
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "support/ChildProcess.hpp"
#include "support/TempDir.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::unique_ptr<tavelo::testing::TempDir> home;
  // A child test started by runChildTest shares its parent's folders.
  if (std::getenv(tavelo::testing::kChildProcessVariable) == nullptr) {
    home = std::make_unique<tavelo::testing::TempDir>();
    ::setenv("HOME", home->path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home->path() / ".config").c_str(), 1);
  }
  int result = RUN_ALL_TESTS();
  home.reset();
  return result;
}

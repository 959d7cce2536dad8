#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/ScopedEnv.hpp"
#include "support/TempDir.hpp"

namespace tavelo::testing {

// Each test gets a configuration folder of its own.
class SettingsFixture : public ::testing::Test {
 protected:
  std::filesystem::path config() const { return dir_.path() / "config"; }
  std::filesystem::path suiteFile(const std::string& name) const {
    return config() / "TaveloShared" / (name + ".sqlite");
  }

  TempDir dir_;
  ScopedEnv xdg_{"XDG_CONFIG_HOME", (dir_.path() / "config").string()};
};

}  // namespace tavelo::testing

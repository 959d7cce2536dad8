/*
 * Gives a settings test its own temporary folder and points XDG_CONFIG_HOME at a subfolder of it
 * until the fixture is destroyed. The variable is process-wide, so tests using it must not overlap
 * in one process.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/TempDir.hpp"

namespace tavelo::testing {

// Points XDG_CONFIG_HOME somewhere for as long as it lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive this object; a string literal does.
  const char* name_;
  // Empty when the variable was unset before, which makes the destructor unset it rather than
  // leave an empty value.
  std::optional<std::string> old_;
};

// Each test gets a configuration folder of its own.
class SettingsFixture : public ::testing::Test {
 protected:
  std::filesystem::path config() const { return dir_.path() / "config"; }
  std::filesystem::path suiteFile(const std::string& name) const {
    return config() / "TaveloShared" / (name + ".sqlite");
  }

  TempDir dir_;
  // Must stay declared after dir_: its initialiser reads the path, and reverse destruction
  // restores the variable before dir_ goes.
  ScopedEnv xdg_{"XDG_CONFIG_HOME", (dir_.path() / "config").string()};
};

}  // namespace tavelo::testing

#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "support/ScopedEnv.hpp"
#include "support/TempDir.hpp"

namespace tavelo::testing {

// What SQLite's own check says of a database file: "ok" when it is intact.
inline std::string integrityCheck(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  std::string result = "cannot open";
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      result = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return result;
}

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

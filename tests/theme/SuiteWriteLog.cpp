#include "theme/SuiteWriteLog.hpp"

#include <stdexcept>

#include <sqlite3.h>

namespace tavelo::testing {

namespace {
void exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : "sqlite error";
    sqlite3_free(error);
    throw std::runtime_error(message);
  }
}
}  // namespace

SuiteWriteLog::SuiteWriteLog(const std::filesystem::path& databaseFile) {
  if (sqlite3_open_v2(databaseFile.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db_);
    throw std::runtime_error("cannot open " + databaseFile.string());
  }
  sqlite3_busy_timeout(db_, 5000);
  exec(db_,
       "CREATE TABLE IF NOT EXISTS write_log (n INTEGER PRIMARY KEY, key TEXT);"
       "CREATE TRIGGER IF NOT EXISTS log_insert AFTER INSERT ON settings BEGIN "
       "  INSERT INTO write_log (key) VALUES (NEW.key); END;"
       "CREATE TRIGGER IF NOT EXISTS log_update AFTER UPDATE ON settings BEGIN "
       "  INSERT INTO write_log (key) VALUES (NEW.key); END;"
       "CREATE TRIGGER IF NOT EXISTS log_delete AFTER DELETE ON settings BEGIN "
       "  INSERT INTO write_log (key) VALUES (OLD.key); END;");
}

SuiteWriteLog::~SuiteWriteLog() { sqlite3_close_v2(db_); }

int SuiteWriteLog::count() const { return static_cast<int>(keys().size()); }

std::vector<std::string> SuiteWriteLog::keys() const {
  std::vector<std::string> keys;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT key FROM write_log ORDER BY n", -1, &stmt, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sqlite3_errmsg(db_));
  }
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    keys.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  }
  sqlite3_finalize(stmt);
  return keys;
}

void SuiteWriteLog::clear() { exec(db_, "DELETE FROM write_log"); }

}  // namespace tavelo::testing

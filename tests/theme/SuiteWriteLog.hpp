#pragma once

#include <filesystem>
#include <string>
#include <vector>

struct sqlite3;

namespace tavelo::testing {

// Records every row the library inserts, updates or deletes in a settings
// suite's database, through triggers planted in that database.
class SuiteWriteLog {
 public:
  explicit SuiteWriteLog(const std::filesystem::path& databaseFile);
  ~SuiteWriteLog();
  SuiteWriteLog(const SuiteWriteLog&) = delete;
  SuiteWriteLog& operator=(const SuiteWriteLog&) = delete;

  int count() const;
  // The keys written, in order.
  std::vector<std::string> keys() const;
  void clear();

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace tavelo::testing

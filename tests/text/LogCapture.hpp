// Collects the lines of the shared system log while it lives.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <tavelo/SharedLogger.hpp>

namespace tavelo::testing {

struct LogLine {
  std::string subsystem;
  std::string category;
  std::string message;
};

// The sink captures this, so the object must stay where it is and cannot be copied.
class LogCapture {
 public:
  LogCapture()
      : handle_(SharedLog::addSink([this](std::string_view subsystem, std::string_view category, std::string_view message) {
          std::lock_guard lock(mutex_);
          lines_.push_back({std::string(subsystem), std::string(category), std::string(message)});
        })) {}
  ~LogCapture() { SharedLog::removeSink(handle_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Returns a copy, so a test can go through the lines while other threads keep logging.
  std::vector<LogLine> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    // lines() takes the lock itself, so it must not be held here.
    for (const LogLine& line : lines()) out.push_back(line.message);
    return out;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
  // Declared last so that the mutex and the list exist before the sink is registered and can be
  // called.
  SharedLog::SinkHandle handle_;
};

}  // namespace tavelo::testing

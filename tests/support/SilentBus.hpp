// A Unix socket that accepts connections and never says a word: a session bus
// that hangs. Its address goes into DBUS_SESSION_BUS_ADDRESS.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/TempDir.hpp"

namespace tavelo::testing {

class SilentBus {
 public:
  SilentBus();
  ~SilentBus();
  SilentBus(const SilentBus&) = delete;
  SilentBus& operator=(const SilentBus&) = delete;

  std::string address() const { return "unix:path=" + socket_.string(); }
  // Connections accepted so far.
  int accepted() const;

 private:
  TempDir dir_;
  std::filesystem::path socket_;
  int listener_ = -1;
  int wake_ = -1;
  std::thread thread_;
  std::vector<int> connections_;  // owned by the thread until it ends
  std::atomic<int> accepted_{0};
};

}  // namespace tavelo::testing

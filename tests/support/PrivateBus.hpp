// A session bus of one test's own, for checks that a post by another test on
// the shared bus could fool. DBUS_SESSION_BUS_ADDRESS names it while it lives.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "support/ScopedEnv.hpp"

namespace tavelo::testing {

class PrivateBus {
 public:
  // Throws std::runtime_error when dbus-daemon does not start.
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

 private:
  pid_t daemon_ = -1;
  std::unique_ptr<ScopedEnv> address_;
};

}  // namespace tavelo::testing

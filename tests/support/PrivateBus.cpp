#include "support/PrivateBus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace tavelo::testing {

PrivateBus::PrivateBus() {
  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("no pipe for dbus-daemon");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  char program[] = "dbus-daemon", session[] = "--session", noFork[] = "--nofork", print[] = "--print-address";
  char* argv[] = {program, session, noFork, print, nullptr};
  const bool started = ::posix_spawnp(&daemon_, program, &actions, nullptr, argv, environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  ::close(output[1]);
  std::string address;
  for (char c = 0; started && address.find('\n') == std::string::npos;) {
    pollfd readable{output[0], POLLIN, 0};
    if (::poll(&readable, 1, 10000) <= 0 || ::read(output[0], &c, 1) != 1) break;
    address += c;
  }
  ::close(output[0]);
  if (!started || address.empty() || address.back() != '\n') {
    if (started) {
      ::kill(daemon_, SIGKILL);
      ::waitpid(daemon_, nullptr, 0);
    }
    throw std::runtime_error("dbus-daemon did not start");
  }
  address.pop_back();
  address_ = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", address);
}

PrivateBus::~PrivateBus() {
  address_.reset();
  ::kill(daemon_, SIGTERM);
  ::waitpid(daemon_, nullptr, 0);
}

}  // namespace tavelo::testing

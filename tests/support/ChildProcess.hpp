// Runs a function of the current test binary in a second, real process that
// shares this process's home and configuration folders. The functions are
// registered by name, not as tests, so a test run never lists them.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavelo::testing {

// A child's body; what it returns is the child's exit status.
using ChildEntry = int (*)();

struct ChildEntryRegistration {
  ChildEntryRegistration(const char* name, ChildEntry entry);
};

// Defines a child entry: TAVELO_CHILD_ENTRY(WriteVariant) { ...; return 0; }
#define TAVELO_CHILD_ENTRY(name)                                                                          \
  static int name();                                                                                      \
  static const ::tavelo::testing::ChildEntryRegistration name##Registration{#name, name}; \
  static int name()

// Starts /proc/self/exe to run the entry `name` with the extra environment,
// waits, and returns its exit status (-1 when it could not run or was killed).
int runChild(const std::string& name, const std::vector<std::pair<std::string, std::string>>& environment = {});

// runChild in two halves, for children that run side by side: startChild
// returns the child's process id (-1 when it could not start) at once, and
// waitForChild waits for it and returns its exit status as runChild does.
pid_t startChild(const std::string& name, const std::vector<std::pair<std::string, std::string>>& environment = {});
int waitForChild(pid_t pid);

// The exit status of the child entry that `argv` asks for, or nothing when
// this process is no child and should run its tests.
std::optional<int> runChildEntry(int argc, char** argv);

}  // namespace tavelo::testing

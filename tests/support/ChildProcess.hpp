// Runs a function of the current test binary in a second, real process that
// shares this process's home and configuration folders. The functions are
// registered by name, not as tests, so a test run never lists them.
#pragma once

#include <sys/types.h>

#include <chrono>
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

// A child entry running beside the test: what it prints on standard output
// comes back line by line, and what the test writes reaches its standard
// input. Destroying it kills and reaps the child if it still runs.
class RunningChild {
 public:
  // Starts the entry `name` like runChild; nullopt when it could not start.
  static std::optional<RunningChild> start(const std::string& name,
                                           const std::vector<std::pair<std::string, std::string>>& environment = {});

  RunningChild(RunningChild&& other) noexcept;
  RunningChild& operator=(RunningChild&&) = delete;
  ~RunningChild();

  // The next line without its newline; nullopt at the end of the output or
  // when none came within `timeout`.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void writeLine(const std::string& line);
  // Ends the child's input.
  void closeInput();
  void kill(int signal);
  // Waits for the child and returns its exit status (-1 when it was killed).
  int wait();
  pid_t pid() const { return pid_; }

 private:
  RunningChild(pid_t pid, int output, int input) : pid_(pid), output_(output), input_(input) {}
  pid_t pid_;
  int output_;
  int input_;
  std::string pending_;
};

// For a child entry: writes one line to standard output at once.
void reportLine(const std::string& line);

// The exit status of the child entry that `argv` asks for, or nothing when
// this process is no child and should run its tests.
std::optional<int> runChildEntry(int argc, char** argv);

}  // namespace tavelo::testing

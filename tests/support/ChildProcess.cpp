/*
 * Re-runs the current test binary as a separate process, limited by a filter to the named test,
 * and blocks until it ends. The child gets a copy of this process's environment plus the added
 * entries.
 */
#include "support/ChildProcess.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

extern char** environ;

namespace tavelo::testing {

int runChildTest(const std::string& testName, const std::vector<std::pair<std::string, std::string>>& environment) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(kChildProcessVariable) + "=1");
  for (const auto& [name, value] : environment) env.push_back(name + "=" + value);
  // These pointers refer into the strings of env, so env must not change from here until the
  // spawn.
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::string program = "/proc/self/exe";
  std::string filter = "--gtest_filter=" + testName;
  std::vector<char*> argv{program.data(), filter.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  // A child ended by a signal has no exit status and also yields -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tavelo::testing

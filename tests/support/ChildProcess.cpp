#include "support/ChildProcess.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string_view>

extern char** environ;

namespace tavelo::testing {

namespace {
constexpr std::string_view kChildFlag = "--tavelo-child=";

std::map<std::string, ChildEntry>& entries() {
  static auto* registered = new std::map<std::string, ChildEntry>;
  return *registered;
}
}  // namespace

ChildEntryRegistration::ChildEntryRegistration(const char* name, ChildEntry entry) { entries()[name] = entry; }

int runChild(const std::string& name, const std::vector<std::pair<std::string, std::string>>& environment) {
  return waitForChild(startChild(name, environment));
}

pid_t startChild(const std::string& name, const std::vector<std::pair<std::string, std::string>>& environment) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& [variable, value] : environment) env.push_back(variable + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::string program = "/proc/self/exe";
  std::string flag = std::string(kChildFlag) + name;
  std::vector<char*> argv{program.data(), flag.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

int waitForChild(pid_t pid) {
  if (pid < 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<int> runChildEntry(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (!argument.starts_with(kChildFlag)) continue;
    const auto found = entries().find(std::string(argument.substr(kChildFlag.size())));
    if (found == entries().end()) {
      std::fprintf(stderr, "no child entry %s\n", argv[i]);
      return 127;
    }
    return found->second();
  }
  return std::nullopt;
}

}  // namespace tavelo::testing

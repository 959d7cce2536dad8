#include "support/ChildProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

namespace {

// Starts /proc/self/exe into the entry; the file actions may be null.
pid_t spawnEntry(const std::string& name, const std::vector<std::pair<std::string, std::string>>& environment,
                 const posix_spawn_file_actions_t* actions) {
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
  if (::posix_spawn(&pid, program.c_str(), actions, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

int exitStatus(pid_t pid) {
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int runChild(const std::string& name, const std::vector<std::pair<std::string, std::string>>& environment) {
  return waitForChild(startChild(name, environment));
}

pid_t startChild(const std::string& name, const std::vector<std::pair<std::string, std::string>>& environment) {
  return spawnEntry(name, environment, nullptr);
}

int waitForChild(pid_t pid) { return pid < 0 ? -1 : exitStatus(pid); }

std::optional<RunningChild> RunningChild::start(const std::string& name,
                                                const std::vector<std::pair<std::string, std::string>>& environment) {
  ::signal(SIGPIPE, SIG_IGN);  // a child gone early shows as a missing line instead
  int toChild[2];
  int fromChild[2];
  if (::pipe2(toChild, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(fromChild, O_CLOEXEC) != 0) {
    ::close(toChild[0]);
    ::close(toChild[1]);
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  const pid_t pid = spawnEntry(name, environment, &actions);
  posix_spawn_file_actions_destroy(&actions);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  if (pid < 0) {
    ::close(toChild[1]);
    ::close(fromChild[0]);
    return std::nullopt;
  }
  return RunningChild(pid, fromChild[0], toChild[1]);
}

RunningChild::RunningChild(RunningChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      output_(std::exchange(other.output_, -1)),
      input_(std::exchange(other.input_, -1)),
      pending_(std::move(other.pending_)) {}

RunningChild::~RunningChild() {
  closeInput();
  if (output_ >= 0) ::close(output_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    (void)exitStatus(pid_);
  }
}

std::optional<std::string> RunningChild::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    if (output_ < 0) return std::nullopt;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd readable{output_, POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[512];
    const ssize_t got = ::read(output_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
}

void RunningChild::writeLine(const std::string& line) {
  if (input_ < 0) return;
  const std::string text = line + "\n";
  (void)!::write(input_, text.data(), text.size());
}

void RunningChild::closeInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

void RunningChild::kill(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
}

int RunningChild::wait() {
  if (pid_ <= 0) return -1;
  const int status = exitStatus(pid_);
  pid_ = -1;
  return status;
}

void reportLine(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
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

#include "Platform/Console.hpp"

#include <errno.h>
#include <sys/time.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace tavelo {

void consoleLog(std::string_view message) {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  tm local{};
  ::localtime_r(&now.tv_sec, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);

  const char* name = program_invocation_short_name;
  std::string line = stamp;
  char tail[96];
  std::snprintf(tail, sizeof tail, ".%03ld %s[%ld] ", static_cast<long>(now.tv_usec / 1000), name,
                static_cast<long>(::getpid()));
  line += tail;
  line.append(message);
  line += '\n';
  // One write, so lines of concurrent callers never interleave.
  for (std::size_t done = 0; done < line.size();) {
    ssize_t written = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    done += static_cast<std::size_t>(written);
  }
  std::string text = "MESSAGE=";
  text.append(message);
  std::string identifier = "SYSLOG_IDENTIFIER=";
  identifier += name;
  std::string priority = "PRIORITY=6";
  const iovec fields[] = {{text.data(), text.size()}, {identifier.data(), identifier.size()},
                          {priority.data(), priority.size()}};
  journalSend(fields, 3);
}

int journalSend(const iovec* fields, int count) {
  // libsystemd opens its socket on the first entry and hands it to later ones
  // through an atomic that ThreadSanitizer cannot see into; the first entry
  // goes alone, so every later one visibly follows that set-up.
  static std::once_flag first;
  int result = 0;
  bool sent = false;
  std::call_once(first, [&] {
    result = ::sd_journal_sendv(fields, count);
    sent = true;
  });
  return sent ? result : ::sd_journal_sendv(fields, count);
}

}  // namespace tavelo

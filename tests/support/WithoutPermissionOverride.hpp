// Runs test code under the ordinary permission rules also when the tests run
// as root, so that unreadable folders and refused removals can be met.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <future>
#include <thread>
#include <utility>

namespace tavelo::testing {

// Drops, for the calling thread only, the capabilities that let root ignore
// permission bits. Capabilities belong to the thread, so the rest of the
// process keeps them.
inline bool dropPermissionOverride() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
    data[cap / 32].effective &= ~(1u << (cap % 32));
  }
  return ::syscall(SYS_capset, &header, data) == 0;
}

// Runs `body` on a thread of its own without the override and returns its
// result; exceptions come back through the future.
template <typename Body>
auto withoutPermissionOverride(Body body) -> decltype(body()) {
  std::packaged_task<decltype(body())()> task(std::move(body));
  auto result = task.get_future();
  std::thread([&task] {
    dropPermissionOverride();
    task();
  }).join();
  return result.get();
}

}  // namespace tavelo::testing

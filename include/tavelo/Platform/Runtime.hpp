// The concurrency runtime: the process-wide worker pool that runs the
// library's asynchronous operations, and the main actor on which progress
// reaches the host.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <stop_token>
#include <type_traits>
#include <utility>

#include <tavelo/Export.hpp>

namespace tavelo {

// Work that blocks (a model load, a decode, a download) holds its worker until
// it ends, so the pool adds a thread whenever every worker is busy and lets
// idle workers go after a while, but never runs more than `maximumWorkers`
// threads: beyond that, jobs queue until a worker is free. So a job must not
// wait for the outcome of another job of the pool, which might never get a
// worker. The library's own waits hold none: the callers of the shared lazy
// load are completed by the loading job itself, however many they are.
class TAVELO_EXPORT WorkerPool {
 public:
  static constexpr std::size_t maximumWorkers = 128;

  static WorkerPool& shared();

  // A job that throws is dropped with its exception; the worker goes on.
  void post(std::function<void()> job);

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  struct State;

 private:
  WorkerPool();
  ~WorkerPool();
  std::shared_ptr<State> state_;
};

// Runs `fn` on the shared pool; its result or exception arrives through the
// future.
template <typename Fn>
auto runAsync(Fn&& fn) -> std::future<std::invoke_result_t<std::decay_t<Fn>>> {
  using Result = std::invoke_result_t<std::decay_t<Fn>>;
  auto task = std::make_shared<std::packaged_task<Result()>>(std::forward<Fn>(fn));
  auto future = task->get_future();
  WorkerPool::shared().post([task] { (*task)(); });
  return future;
}

// The main actor: the executor the host installs for its UI thread. Until one
// is installed, jobs wait in a queue that the host drains from its main loop.
namespace MainActor {
using Executor = std::function<void(std::function<void()>)>;

// Installs the host's executor; an empty function restores the default queue.
// Jobs already queued move to the new executor as one job that runs them all
// in order and then rethrows the first exception, like drain().
TAVELO_EXPORT void setExecutor(Executor executor);
// Schedules `job` on the main actor and returns at once.
TAVELO_EXPORT void post(std::function<void()> job);
// Runs the jobs queued in the default queue, on the calling thread (the
// host's main thread). Returns how many ran. Every job runs even when one
// throws; the first exception is then rethrown to the caller.
TAVELO_EXPORT std::size_t drain();
// Like drain(), but first waits up to `timeout` for a job to arrive.
TAVELO_EXPORT std::size_t drainFor(std::chrono::milliseconds timeout);
// Whether the calling thread is running a main-actor job right now.
TAVELO_EXPORT bool isCurrent();
}  // namespace MainActor

// Sleeps for `duration` unless `token` asks to stop first. Returns true when
// the whole duration passed.
TAVELO_EXPORT bool sleepFor(std::chrono::nanoseconds duration, std::stop_token token);

}  // namespace tavelo

#include <tavelo/Platform/Runtime.hpp>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace tavelo {

// Idle workers wait this long for new work before they end.
constexpr auto kIdleLifetime = std::chrono::seconds(10);

struct WorkerPool::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  std::size_t workers = 0;  // threads started and not yet ended
  std::size_t idle = 0;
};

namespace {
void workerLoop(const std::shared_ptr<WorkerPool::State>& state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (state->jobs.empty()) {
      ++state->idle;
      const bool woke = state->wake.wait_for(lock, kIdleLifetime, [&] { return !state->jobs.empty(); });
      --state->idle;
      if (!woke) break;
    }
    auto job = std::move(state->jobs.front());
    state->jobs.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // Nobody waits for a job posted on its own; the worker serves the others.
    }
    job = nullptr;  // release what the job captured before waiting again
    lock.lock();
  }
  --state->workers;
}
}  // namespace

WorkerPool::WorkerPool() : state_(std::make_shared<State>()) {}
WorkerPool::~WorkerPool() = default;

WorkerPool& WorkerPool::shared() {
  // Never destroyed: detached workers may still run while the process exits.
  static WorkerPool* pool = new WorkerPool();
  return *pool;
}

void WorkerPool::post(std::function<void()> job) {
  bool spawn = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->jobs.push_back(std::move(job));
    // A queued job beyond the idle workers gets a thread of its own while
    // the bound allows, so a job rarely waits behind workers that block.
    spawn = state_->jobs.size() > state_->idle && state_->workers < maximumWorkers;
    if (spawn) ++state_->workers;
  }
  if (!spawn) {
    state_->wake.notify_one();
    return;
  }
  try {
    std::thread([state = state_] { workerLoop(state); }).detach();
  } catch (...) {
    std::lock_guard lock(state_->mutex);
    --state_->workers;
    // With no thread at all the job would never run: report it to the caller.
    if (state_->workers == 0) {
      state_->jobs.pop_back();
      throw;
    }
  }
}

namespace MainActor {
namespace {
struct Queue {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<std::function<void()>> jobs;
  Executor executor;
};

Queue& queue() {
  static Queue* q = new Queue();
  return *q;
}

thread_local int runningDepth = 0;

std::function<void()> marked(std::function<void()> job) {
  return [job = std::move(job)] {
    ++runningDepth;
    try {
      job();
    } catch (...) {
      --runningDepth;
      throw;
    }
    --runningDepth;
  };
}

// Runs every job, then rethrows the first exception: a job that throws
// neither drops the ones after it nor is swallowed.
void runAll(std::deque<std::function<void()>>& jobs) {
  std::exception_ptr first;
  for (auto& job : jobs) {
    try {
      marked(std::move(job))();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}
}  // namespace

void setExecutor(Executor executor) {
  std::deque<std::function<void()>> pending;
  Executor target;
  {
    std::lock_guard lock(queue().mutex);
    queue().executor = std::move(executor);
    if (queue().executor) {
      pending.swap(queue().jobs);
      target = queue().executor;
    }
  }
  if (pending.empty()) return;
  target([jobs = std::make_shared<std::deque<std::function<void()>>>(std::move(pending))] { runAll(*jobs); });
}

void post(std::function<void()> job) {
  Executor executor;
  {
    std::lock_guard lock(queue().mutex);
    if (!queue().executor) {
      queue().jobs.push_back(std::move(job));
      queue().arrived.notify_all();
      return;
    }
    executor = queue().executor;
  }
  executor(marked(std::move(job)));
}

std::size_t drainFor(std::chrono::milliseconds timeout) {
  std::deque<std::function<void()>> jobs;
  {
    std::unique_lock lock(queue().mutex);
    queue().arrived.wait_for(lock, timeout, [] { return !queue().jobs.empty(); });
    jobs.swap(queue().jobs);
  }
  runAll(jobs);
  return jobs.size();
}

std::size_t drain() { return drainFor(std::chrono::milliseconds(0)); }

bool isCurrent() { return runningDepth > 0; }
}  // namespace MainActor

bool sleepFor(std::chrono::nanoseconds duration, std::stop_token token) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait_for(lock, token, duration, [] { return false; });
  return !token.stop_requested();
}

}  // namespace tavelo

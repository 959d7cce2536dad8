// Name-only notifications between processes, carried as signals on the D-Bus
// session bus. Every name travels on one object path, interface and member
// derived from the product's bundle identifier (for com.example.tavelo:
// path /com/example/tavelo, interface com.example.tavelo.Notification, member
// Posted), with the name as the signal's one string argument; an observer
// subscribes with an arg0 match, so that only its own name reaches it. Any
// D-Bus client can post or observe them the same way.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include <tavelo/Export.hpp>

namespace tavelo::Notifications {

// Posts `name` to whoever observes it, within the call: it connects, sends and
// flushes with a short deadline, and without a reachable bus, or with one that
// does not answer, it returns within a quarter of a second having done
// nothing. Nothing is reported. A name that holds NUL is not posted.
TAVELO_EXPORT void post(std::string_view name);

// Receives the name as it was posted. What it throws is dropped.
using Callback = std::function<void(std::string_view name)>;

enum class Delivery {
  // The host's loop polls fileDescriptor() for input and calls dispatch().
  hostLoop,
  // A thread of the observer's own waits and calls back on it.
  ownThread,
};

class Observer;

// Subscribes to `name` on a connection of its own. When observe() returns, a
// notification posted afterwards reaches the callback. nullptr when the bus
// cannot be reached within a second, or the name holds NUL.
TAVELO_EXPORT std::unique_ptr<Observer> observe(std::string_view name, Callback callback,
                                                Delivery delivery = Delivery::hostLoop);

// The subscription; destroying the handle ends it, and no callback starts
// after the destructor has returned (one running on the observer's own thread
// is waited for, unless the handle is destroyed from inside it).
class TAVELO_EXPORT Observer {
 public:
  ~Observer();
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;

  // For hostLoop: the descriptor to poll for input (POLLIN, G_IO_IN); -1 for
  // ownThread.
  int fileDescriptor() const noexcept;
  // For hostLoop: handles everything that has arrived, calling back for each
  // notification, without waiting. Call it from one thread at a time. False
  // once the connection is gone (the bus went away): remove the descriptor
  // from the loop then. For ownThread it does nothing and tells whether the
  // thread still listens.
  bool dispatch();

  struct State;

 private:
  explicit Observer(std::shared_ptr<State> state);
  friend std::unique_ptr<Observer> observe(std::string_view, Callback, Delivery);
  std::shared_ptr<State> state_;
};

}  // namespace tavelo::Notifications

// Notifications on the session bus: the names they travel on, posting and
// observing, and a post or an observe without a working bus.
#include <tavelo/Platform/Notifications.hpp>
#include <tavelo/ProductSettings.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>
#include <systemd/sd-bus.h>

#include <gtest/gtest.h>

#include "Platform/NotificationNames.hpp"
#include "support/ScopedEnv.hpp"
#include "support/SilentBus.hpp"

namespace tavelo {
namespace {

using namespace std::chrono_literals;
using Notifications::Delivery;

// What an observer has received, safe to read from the test's thread.
class Received {
 public:
  Notifications::Callback callback() {
    return [this](std::string_view name) {
      std::lock_guard lock(mutex_);
      names_.emplace_back(name);
      changed_.notify_all();
    };
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    return names_;
  }
  bool waitFor(std::size_t count, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return names_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> names_;
};

// Dispatches host-loop observers until `done` holds, polling their
// descriptors; false after the timeout.
bool pumpUntil(std::vector<Notifications::Observer*> observers, const std::function<bool()>& done,
               std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    std::vector<pollfd> fds;
    for (auto* observer : observers) fds.push_back({observer->fileDescriptor(), POLLIN, 0});
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    (void)::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    for (auto* observer : observers) observer->dispatch();
  }
  return true;
}

// Runs `work` on a thread of its own and tells whether it returned within
// `guard`; a hang fails the test instead of stalling it.
bool returnsWithin(std::function<void()> work, std::chrono::milliseconds guard) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([work = std::move(work), done] {
    work();
    done->set_value();
  }).detach();
  return finished.wait_for(guard) == std::future_status::ready;
}

// Test processes share the bus: names carry the process id.
std::string uniqueName(const std::string& stem) {
  static int counter = 0;
  return std::string(product::bundleIdentifier) + ".test" + std::to_string(::getpid()) + "." + stem +
         std::to_string(++counter);
}

TEST(NotificationNamesTest, EveryIdentifierGivesValidBusNames) {
  const struct {
    const char* identifier;
    const char* path;
    const char* interface;
  } cases[] = {
      {"com.example.tavelo", "/com/example/tavelo", "com.example.tavelo.Notification"},
      {"com.example-org.dictation", "/com/example_org/dictation", "com.example_org.dictation.Notification"},
      {"com.3example.app", "/com/_3example/app", "com._3example.app.Notification"},
      {"7up.example", "/_7up/example", "_7up.example.Notification"},
      {"tavelo", "/tavelo", "tavelo.Notification"},
      {"com..example.", "/com/example", "com.example.Notification"},
      {"com.ex\xc3\xa4mple.a b+c", "/com/ex_mple/a_b_c", "com.ex_mple.a_b_c.Notification"},
      {"", "/_", "_.Notification"},
      {"...", "/_", "_.Notification"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identifier);
    const auto names = notifications::busNames(c.identifier);
    EXPECT_EQ(names.objectPath, c.path);
    EXPECT_EQ(names.interface, c.interface);
    EXPECT_EQ(names.member, "Posted");
    EXPECT_GT(sd_bus_object_path_is_valid(names.objectPath.c_str()), 0);
    EXPECT_GT(sd_bus_interface_name_is_valid(names.interface.c_str()), 0);
    EXPECT_GT(sd_bus_member_name_is_valid(names.member.c_str()), 0);
  }
}

TEST(NotificationNamesTest, MatchRuleSelectsTheNameAsFirstArgument) {
  const auto names = notifications::busNames("com.example.tavelo");
  EXPECT_EQ(notifications::matchRule(names, "com.example.tavelo.command"),
            "type='signal',path='/com/example/tavelo',interface='com.example.tavelo.Notification',member='Posted',"
            "arg0='com.example.tavelo.command'");
  for (const char* name : {"it's", "back\\slash"}) {
    EXPECT_EQ(notifications::matchRule(names, name),
              "type='signal',path='/com/example/tavelo',interface='com.example.tavelo.Notification',member='Posted'");
  }
}

TEST(NotificationsTest, EachObserverReceivesItsOwnNameOnly) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under a session bus (scripts/test.sh)";
  // The last name holds a quote, which no match rule carries.
  const std::vector<std::string> names{uniqueName("first"), uniqueName("second"), uniqueName("it's.third")};
  std::vector<Received> received(names.size());
  std::vector<std::unique_ptr<Notifications::Observer>> observers;
  std::vector<Notifications::Observer*> all;
  for (std::size_t i = 0; i < names.size(); ++i) {
    observers.push_back(Notifications::observe(names[i], received[i].callback()));
    ASSERT_NE(observers.back(), nullptr);
    EXPECT_GE(observers.back()->fileDescriptor(), 0);
    all.push_back(observers.back().get());
  }
  // The bus hands each connection its messages in the order it handled them,
  // so when an observer gets its name the second time, any other name posted
  // before would have reached it already.
  for (std::size_t round = 1; round <= 2; ++round) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      Notifications::post(names[i]);
      ASSERT_TRUE(pumpUntil(all, [&] { return received[i].names().size() == round; })) << names[i];
    }
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(received[i].names(), (std::vector<std::string>{names[i], names[i]}));
    EXPECT_TRUE(observers[i]->dispatch());
  }
}

TEST(NotificationsTest, OwnThreadObserverCallsBackUntilItsHandleGoes) {
  const std::string name = uniqueName("thread");
  Received got;
  auto observer = Notifications::observe(name, got.callback(), Delivery::ownThread);
  ASSERT_NE(observer, nullptr);
  EXPECT_EQ(observer->fileDescriptor(), -1);
  Notifications::post(name);
  ASSERT_TRUE(got.waitFor(1));
  EXPECT_EQ(got.names(), std::vector<std::string>{name});
  EXPECT_TRUE(observer->dispatch());
  observer.reset();

  // A second observer shows that the next post went out; the first one,
  // gone, received nothing more.
  Received witness;
  auto second = Notifications::observe(name, witness.callback(), Delivery::ownThread);
  ASSERT_NE(second, nullptr);
  Notifications::post(name);
  ASSERT_TRUE(witness.waitFor(1));
  EXPECT_EQ(got.names().size(), 1u);
}

TEST(NotificationsTest, AThrowingCallbackStopsNothing) {
  const std::string name = uniqueName("throwing");
  int calls = 0;
  auto observer = Notifications::observe(name, [&](std::string_view) {
    if (++calls == 1) throw std::runtime_error("observer failed");
  });
  ASSERT_NE(observer, nullptr);
  Notifications::post(name);
  Notifications::post(name);
  EXPECT_TRUE(pumpUntil({observer.get()}, [&] { return calls == 2; }));
}

TEST(NotificationsTest, HandleMayGoFromInsideItsOwnCallback) {
  for (Delivery delivery : {Delivery::hostLoop, Delivery::ownThread}) {
    const std::string name = uniqueName("oneShot");
    std::promise<void> called;
    std::unique_ptr<Notifications::Observer> observer;
    std::mutex handle;
    Notifications::Observer* raw = nullptr;
    {
      std::lock_guard lock(handle);
      observer = Notifications::observe(
          name,
          [&](std::string_view) {
            std::lock_guard lock(handle);
            observer.reset();
            called.set_value();
          },
          delivery);
      ASSERT_NE(observer, nullptr);
      raw = observer.get();
    }
    Notifications::post(name);
    auto finished = called.get_future();
    if (delivery == Delivery::hostLoop) {
      pollfd fd{raw->fileDescriptor(), POLLIN, 0};
      ASSERT_GT(::poll(&fd, 1, 10000), 0);
      raw->dispatch();
    }
    EXPECT_EQ(finished.wait_for(10s), std::future_status::ready);
    std::lock_guard lock(handle);
    EXPECT_EQ(observer, nullptr);
  }
}

TEST(NotificationsTest, WithoutAWorkingBusNothingHangs) {
  testing::SilentBus silent;
  const struct {
    const char* what;
    const char* address;
    const char* runtimeDirectory;
  } cases[] = {
      {"address of no socket", "unix:path=/nonexistent/tavelo-bus", nullptr},
      {"no address and no runtime folder", nullptr, nullptr},
      {"no address, runtime folder without a bus", nullptr, "/nonexistent"},
      {"a bus that never answers", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool hangs = std::string_view(c.what) == "a bus that never answers";
    const std::string address = hangs ? silent.address() : (c.address ? c.address : "");
    testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address.empty() ? nullptr : address.c_str());
    testing::ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtimeDirectory);
    const std::string name = uniqueName("nobody");
    EXPECT_TRUE(returnsWithin([name] { Notifications::post(name); }, 5s));
    auto observed = std::make_shared<std::unique_ptr<Notifications::Observer>>();
    EXPECT_TRUE(
        returnsWithin([name, observed] { *observed = Notifications::observe(name, [](std::string_view) {}); }, 5s));
    EXPECT_EQ(*observed, nullptr);
  }
  EXPECT_GE(silent.accepted(), 2);
}

TEST(NotificationsTest, NamesWithNulAreRefused) {
  EXPECT_EQ(Notifications::observe(std::string("a\0b", 3), [](std::string_view) {}), nullptr);
  EXPECT_NO_FATAL_FAILURE(Notifications::post(std::string("a\0b", 3)));
}

}  // namespace
}  // namespace tavelo

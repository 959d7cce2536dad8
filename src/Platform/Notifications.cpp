// Notifications as D-Bus signals, on connections of their own: a post opens a
// connection, sends and closes it within its call, so it needs no lock, no
// thread and nothing that a fork() could leave half-used; each observer keeps
// one connection for its subscription.
#include <tavelo/Platform/Notifications.hpp>
#include <tavelo/ProductSettings.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include "Platform/NotificationNames.hpp"
#include "Platform/PropertyListCodec.hpp"

namespace tavelo {

// ---- Names ---------------------------------------------------------------------

namespace notifications {

namespace {

bool isAsciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isAsciiLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string joined(const std::vector<std::string>& elements, std::string_view separator) {
  std::string out;
  for (const auto& element : elements) {
    if (!out.empty()) out += separator;
    out += element;
  }
  return out;
}

}  // namespace

BusNames busNames(std::string_view bundleIdentifier) {
  std::vector<std::string> elements;
  std::string element;
  auto finish = [&] {
    if (element.empty()) return;
    if (isAsciiDigit(static_cast<unsigned char>(element.front()))) element.insert(element.begin(), '_');
    elements.push_back(std::move(element));
    element.clear();
  };
  for (char ch : bundleIdentifier) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '.') {
      finish();
    } else if (isAsciiLetter(c) || isAsciiDigit(c) || c == '_') {
      element += ch;
    } else if ((c & 0xC0) != 0x80) {  // one "_" for each character, not for each byte
      element += '_';
    }
  }
  finish();
  if (elements.empty()) elements.emplace_back("_");
  return BusNames{"/" + joined(elements, "/"), joined(elements, ".") + ".Notification", "Posted"};
}

std::string matchRule(const BusNames& names, std::string_view name) {
  std::string rule =
      "type='signal',path='" + names.objectPath + "',interface='" + names.interface + "',member='" + names.member + "'";
  // sd-bus and the bus daemon quote values differently (a backslash escapes
  // for one of them only), so a name holding either character is matched by
  // the observer itself.
  if (name.find_first_of("'\\") == std::string_view::npos) rule += ",arg0='" + std::string(name) + "'";
  return rule;
}

}  // namespace notifications

namespace Notifications {

namespace {

using notifications::BusNames;
using Clock = std::chrono::steady_clock;

constexpr auto postDeadline = std::chrono::milliseconds(250);
constexpr auto observeDeadline = std::chrono::seconds(1);

const BusNames& productNames() {
  static const BusNames* const names = new BusNames(notifications::busNames(product::bundleIdentifier));
  return *names;
}

struct BusRelease {
  void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusRelease>;

// A connection to the session bus ($DBUS_SESSION_BUS_ADDRESS, else the user's
// bus in $XDG_RUNTIME_DIR), still being set up.
Bus openSessionBus() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return nullptr;
  return Bus(bus);
}

// Runs the connection until `done` holds; false at the deadline or when the
// connection fails. sd-bus's own waits have no bound of ours, so this one
// drives it.
template <typename Done>
bool runUntil(sd_bus* bus, Clock::time_point deadline, Done done) {
  for (;;) {
    if (done()) return true;
    const int processed = sd_bus_process(bus, nullptr);
    if (processed < 0) return false;
    if (processed > 0) continue;
    if (done()) return true;
    const int events = sd_bus_get_events(bus);
    const int fd = sd_bus_get_fd(bus);
    if (events < 0 || fd < 0) return false;
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) return false;
    pollfd wanted{fd, static_cast<short>(events), 0};
    if (::poll(&wanted, 1, static_cast<int>(remaining.count())) < 0 && errno != EINTR) return false;
  }
}

bool running(sd_bus* bus) { return sd_bus_is_ready(bus) > 0; }

// D-Bus strings are UTF-8 without NUL.
std::optional<std::string> busString(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  return settings::validUtf8(text);
}

}  // namespace

void post(std::string_view requested) {
  const auto name = busString(requested);
  if (!name) return;
  const auto deadline = Clock::now() + postDeadline;
  Bus bus = openSessionBus();
  if (bus == nullptr) return;
  const BusNames& names = productNames();
  if (sd_bus_emit_signal(bus.get(), names.objectPath.c_str(), names.interface.c_str(), names.member.c_str(), "s",
                         name->c_str()) < 0) {
    return;
  }
  // Written out once the bus has welcomed the connection and nothing is left
  // to send.
  (void)runUntil(bus.get(), deadline,
                 [&] { return running(bus.get()) && (sd_bus_get_events(bus.get()) & POLLOUT) == 0; });
}

// ---- Observers -------------------------------------------------------------------

struct Observer::State {
  std::string name;
  Callback callback;
  sd_bus* bus = nullptr;
  sd_bus_slot* slot = nullptr;
  std::atomic<bool> ended{false};   // the handle is gone
  std::atomic<bool> closed{false};  // the connection is gone
  int wake = -1;                    // eventfd that stops the own thread
  std::thread thread;

  ~State() {
    sd_bus_slot_unref(slot);
    sd_bus_close_unref(bus);
    if (wake >= 0) ::close(wake);
  }
};

namespace {

int deliver(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto& state = *static_cast<Observer::State*>(userdata);
  const char* name = nullptr;
  if (sd_bus_message_read(message, "s", &name) < 0 || name == nullptr) return 0;
  if (state.ended.load() || state.name != name) return 0;
  try {
    state.callback(name);
  } catch (...) {
    // A failing callback must not stop the notifications after it.
  }
  return 0;
}

// Handles what has arrived; false once the connection or the handle is gone.
bool dispatchArrived(Observer::State& state) {
  for (;;) {
    if (state.ended.load() || state.closed.load()) return false;
    const int processed = sd_bus_process(state.bus, nullptr);
    if (processed < 0) {
      state.closed = true;
      return false;
    }
    if (processed == 0) return true;
  }
}

void listen(const std::shared_ptr<Observer::State>& state) {
  while (dispatchArrived(*state)) {
    const int events = sd_bus_get_events(state->bus);
    const int fd = sd_bus_get_fd(state->bus);
    if (events < 0 || fd < 0) break;
    pollfd fds[] = {{fd, static_cast<short>(events), 0}, {state->wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) break;
  }
  state->closed = true;
}

}  // namespace

std::unique_ptr<Observer> observe(std::string_view requested, Callback callback, Delivery delivery) {
  const auto name = busString(requested);
  if (!name) return nullptr;
  const auto deadline = Clock::now() + observeDeadline;
  Bus bus = openSessionBus();
  if (bus == nullptr || !runUntil(bus.get(), deadline, [&] { return running(bus.get()); })) return nullptr;

  auto state = std::make_shared<Observer::State>();
  state->name = *name;
  state->callback = std::move(callback);
  // The match is in place on the bus when observe() returns.
  const auto remaining = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  if (remaining.count() <= 0) return nullptr;
  sd_bus_set_method_call_timeout(bus.get(), static_cast<std::uint64_t>(remaining.count()));
  const std::string rule = notifications::matchRule(productNames(), *name);
  if (sd_bus_add_match(bus.get(), &state->slot, rule.c_str(), deliver, state.get()) < 0) return nullptr;
  state->bus = bus.release();

  if (delivery == Delivery::ownThread) {
    state->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->wake < 0) return nullptr;
    try {
      state->thread = std::thread(listen, state);
    } catch (const std::system_error&) {
      return nullptr;
    }
  }
  return std::unique_ptr<Observer>(new Observer(std::move(state)));
}

Observer::Observer(std::shared_ptr<State> state) : state_(std::move(state)) {}

Observer::~Observer() {
  state_->ended = true;
  if (!state_->thread.joinable()) return;
  if (state_->thread.get_id() == std::this_thread::get_id()) {
    // Destroyed from its own callback: the thread ends when that returns, and
    // the connection goes with the thread's share of the state.
    state_->thread.detach();
    return;
  }
  const std::uint64_t one = 1;
  (void)!::write(state_->wake, &one, sizeof one);
  state_->thread.join();
}

int Observer::fileDescriptor() const noexcept {
  if (state_->wake >= 0) return -1;
  return sd_bus_get_fd(state_->bus);
}

bool Observer::dispatch() {
  if (state_->wake >= 0) return !state_->closed.load();
  // The callback may destroy this handle; the state outlives the call.
  const std::shared_ptr<State> state = state_;
  return dispatchArrived(*state);
}

}  // namespace Notifications
}  // namespace tavelo

#include "SharedLoggerPrivate.hpp"

#include <sys/uio.h>

#include <atomic>
#include <climits>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/systemd_sink.h>

#include <tavelo/ProductSettings.hpp>
#include <tavelo/SharedLogger.hpp>

#include "Platform/Console.hpp"

namespace tavelo {
namespace {

constexpr std::string_view kCategory = "shared";
constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

// The sinks hosts attach. The list is replaced, never changed in place, so a
// line is delivered from a snapshot without holding the lock across a sink.
class HostSinks {
 public:
  SharedLog::SinkHandle add(SharedLog::Sink sink) {
    std::lock_guard lock(mutex_);
    const auto handle = static_cast<SharedLog::SinkHandle>(++lastHandle_);
    auto next = std::make_shared<List>(*list_);
    next->emplace_back(handle, std::move(sink));
    list_ = std::move(next);
    any_.store(true, std::memory_order_release);
    return handle;
  }

  void remove(SharedLog::SinkHandle handle) {
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<List>();
    for (const auto& entry : *list_) {
      if (entry.first != handle) next->push_back(entry);
    }
    any_.store(!next->empty(), std::memory_order_release);
    list_ = std::move(next);
  }

  void deliver(std::string_view message) const {
    if (!any_.load(std::memory_order_acquire)) return;
    std::shared_ptr<const List> snapshot;
    {
      std::lock_guard lock(mutex_);
      snapshot = list_;
    }
    for (const auto& entry : *snapshot) {
      try {
        entry.second(product::bundleIdentifier, kCategory, message);
      } catch (...) {
        // A failing host sink must not keep the line from the others.
      }
    }
  }

 private:
  using List = std::vector<std::pair<SharedLog::SinkHandle, SharedLog::Sink>>;
  mutable std::mutex mutex_;
  std::shared_ptr<const List> list_ = std::make_shared<List>();
  std::atomic<bool> any_{false};
  std::uint64_t lastHandle_ = 0;
};

// Never destroyed: a line may still be written while statics are torn down.
HostSinks& hostSinks() {
  static HostSinks* const sinks = new HostSinks;
  return *sinks;
}

// Hands each line to the host sinks. It keeps no lock of its own around them.
class HostSinkAdapter final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    hostSinks().deliver(std::string_view(msg.payload.data(), msg.payload.size()));
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
};

// The journal entry carries the subsystem and the category as fields of their
// own besides the message. A failed send is dropped: the log has nobody to
// report it to.
class JournalSink final : public spdlog::sinks::systemd_sink<std::mutex> {
 public:
  JournalSink() : systemd_sink(product::bundleIdentifier, false) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string message = "MESSAGE=";
    message.append(msg.payload.data(), msg.payload.size());
    const std::string priority = "PRIORITY=" + std::to_string(syslog_level(msg.level));
    const std::string identifier = "SYSLOG_IDENTIFIER=" + ident_;
    const std::string subsystem = "TAVELO_SUBSYSTEM=" + ident_;
    const std::string category = "TAVELO_CATEGORY=" + std::string(kCategory);
    iovec fields[] = {field(message), field(priority), field(identifier), field(subsystem), field(category)};
    (void)journalSend(fields, static_cast<int>(std::size(fields)));
  }

 private:
  static iovec field(const std::string& text) { return iovec{const_cast<char*>(text.data()), text.size()}; }
};

}  // namespace

spdlog::logger& tvSharedLogger() {
  static spdlog::logger* const logger = [] {
    std::vector<spdlog::sink_ptr> sinks{std::make_shared<HostSinkAdapter>()};
    std::error_code error;
    if (std::filesystem::exists(kJournalSocket, error)) sinks.push_back(std::make_shared<JournalSink>());
    // Not in spdlog's registry: a host's own use of spdlog cannot replace or drop it.
    auto* created = new spdlog::logger(product::bundleIdentifier, sinks.begin(), sinks.end());
    created->set_level(spdlog::level::info);
    created->set_error_handler([](const std::string&) {});
    return created;
  }();
  return *logger;
}

void tvSharedLog(std::string_view message) {
  spdlog::logger& logger = tvSharedLogger();
  if (!logger.should_log(spdlog::level::info)) return;
  logger.log(spdlog::level::info, spdlog::string_view_t(message.data(), message.size()));
}

namespace SharedLog {

SinkHandle addSink(Sink sink) { return hostSinks().add(std::move(sink)); }

void removeSink(SinkHandle handle) { hostSinks().remove(handle); }

void setInfoEnabled(bool enabled) {
  tvSharedLogger().set_level(enabled ? spdlog::level::info : spdlog::level::warn);
}

bool isInfoEnabled() { return tvSharedLogger().should_log(spdlog::level::info); }

}  // namespace SharedLog
}  // namespace tavelo

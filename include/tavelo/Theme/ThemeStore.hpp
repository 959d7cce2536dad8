// The accent chosen by the user: observed by the interface, persisted under
// "accentPresetID" in a settings suite that the owner hands in.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <tavelo/Export.hpp>
#include <tavelo/Platform/Settings.hpp>
#include <tavelo/Theme/AccentPreset.hpp>

namespace tavelo {

// Not safe for use from several threads at once: it belongs to the thread
// that runs the user interface, as do its observers.
class TAVELO_EXPORT ThemeStore {
 public:
  // Called with the new value before each assignment to the accent, so
  // accent() still gives the old one.
  using WillChange = std::function<void(AccentPreset newValue)>;

  // Ends its observer's subscription when it goes, or at cancel(). It may
  // outlive the store.
  class TAVELO_EXPORT Subscription {
   public:
    Subscription() noexcept = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    ~Subscription();
    void cancel() noexcept;

   private:
    friend class ThemeStore;
    struct Observers;
    Subscription(std::weak_ptr<Observers> observers, std::uint64_t id) noexcept;
    std::weak_ptr<Observers> observers_;
    std::uint64_t id_ = 0;
  };

  // Shares the suite (nullptr reads absent and writes nothing) and starts
  // with the accent persisted there; writes nothing and notifies nobody.
  explicit ThemeStore(std::shared_ptr<SettingsSuite> defaults);
  ~ThemeStore();
  ThemeStore(const ThemeStore&) = delete;
  ThemeStore& operator=(const ThemeStore&) = delete;

  AccentPreset accent() const noexcept { return accent_; }
  Color color() const;

  // Makes `preset` the accent and persists it; the current accent again does
  // nothing at all, so a value written there by something else stays.
  void select(AccentPreset preset);
  // Makes indigo the accent, notifying even when it already was, and removes
  // the persisted choice.
  void resetToDefault();

  // The choice persisted in `defaults`: indigo for no suite and for a
  // missing, non-string or unknown value, which is left as it is.
  static AccentPreset persistedAccent(const SettingsSuite* defaults);

  // An observer that throws is passed over: the others still run and the
  // change still happens.
  [[nodiscard]] Subscription subscribe(WillChange observer);

 private:
  void assign(AccentPreset preset);

  AccentPreset accent_;
  std::shared_ptr<SettingsSuite> defaults_;
  std::shared_ptr<Subscription::Observers> observers_;
};

}  // namespace tavelo

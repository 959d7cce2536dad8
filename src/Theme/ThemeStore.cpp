#include <tavelo/Theme/ThemeStore.hpp>

#include <map>
#include <utility>
#include <vector>

namespace tavelo {

namespace {
constexpr std::string_view kAccentKey = "accentPresetID";
}  // namespace

struct ThemeStore::Subscription::Observers {
  std::uint64_t nextId = 1;
  // Shared so that an observer that ends its own subscription while it runs
  // is not destroyed under itself.
  std::map<std::uint64_t, std::shared_ptr<const WillChange>> byId;
};

ThemeStore::Subscription::Subscription(std::weak_ptr<Observers> observers, std::uint64_t id) noexcept
    : observers_(std::move(observers)), id_(id) {}

ThemeStore::Subscription::Subscription(Subscription&& other) noexcept
    : observers_(std::move(other.observers_)), id_(std::exchange(other.id_, 0)) {}

ThemeStore::Subscription& ThemeStore::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    cancel();
    observers_ = std::move(other.observers_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

ThemeStore::Subscription::~Subscription() { cancel(); }

void ThemeStore::Subscription::cancel() noexcept {
  if (const std::shared_ptr<Observers> observers = observers_.lock()) observers->byId.erase(id_);
  observers_.reset();
  id_ = 0;
}

ThemeStore::ThemeStore(std::shared_ptr<SettingsSuite> defaults)
    : accent_(persistedAccent(defaults.get())),
      defaults_(std::move(defaults)),
      observers_(std::make_shared<Subscription::Observers>()) {}

ThemeStore::~ThemeStore() = default;

Color ThemeStore::color() const { return accent_.color(); }

void ThemeStore::select(AccentPreset preset) {
  if (preset == accent_) return;
  assign(preset);
  if (defaults_) defaults_->set(kAccentKey, PropertyList(preset.rawValue()));
}

void ThemeStore::resetToDefault() {
  assign(AccentPreset::defaultPreset());
  if (defaults_) defaults_->remove(kAccentKey);
}

AccentPreset ThemeStore::persistedAccent(const SettingsSuite* defaults) {
  if (defaults == nullptr) return AccentPreset::defaultPreset();
  return AccentPreset::fromId(defaults->string(kAccentKey)).value_or(AccentPreset::defaultPreset());
}

ThemeStore::Subscription ThemeStore::subscribe(WillChange observer) {
  const std::uint64_t id = observers_->nextId++;
  observers_->byId.emplace(id, std::make_shared<const WillChange>(std::move(observer)));
  return Subscription(observers_, id);
}

void ThemeStore::assign(AccentPreset preset) {
  // Observers may subscribe or cancel while they are called: those present
  // now are called unless cancelled before their turn.
  std::vector<std::uint64_t> ids;
  ids.reserve(observers_->byId.size());
  for (const auto& entry : observers_->byId) ids.push_back(entry.first);
  for (std::uint64_t id : ids) {
    const auto found = observers_->byId.find(id);
    if (found == observers_->byId.end()) continue;
    const std::shared_ptr<const WillChange> observer = found->second;
    try {
      if (*observer) (*observer)(preset);
    } catch (...) {
      // One observer's failure is its own: the rest still hear of the change.
    }
  }
  accent_ = preset;
}

}  // namespace tavelo

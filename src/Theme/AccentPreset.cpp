#include <tavelo/Theme/AccentPreset.hpp>

#include "Theme/ColorHex.hpp"

namespace tavelo {

namespace {

struct Row {
  std::string_view rawValue;
  std::string_view displayName;
  std::string_view hex;
};

// In the order of AccentPreset::Case.
constexpr std::array<Row, 8> kTable{{
    {"indigo", "Indigo", "818CF8"},
    {"blue", "Blue", "3B82F6"},
    {"teal", "Teal", "14B8A6"},
    {"green", "Green", "10B981"},
    {"amber", "Amber", "F59E0B"},
    {"orange", "Orange", "FB923C"},
    {"pink", "Pink", "F472B6"},
    {"purple", "Purple", "A855F7"},
}};

constexpr std::array<AccentPreset, 8> kAllCases{
    AccentPreset::indigo, AccentPreset::blue, AccentPreset::teal,   AccentPreset::green,
    AccentPreset::amber,  AccentPreset::orange, AccentPreset::pink, AccentPreset::purple,
};

const Row& row(AccentPreset preset) noexcept { return kTable[static_cast<std::size_t>(preset)]; }

}  // namespace

const std::array<AccentPreset, 8>& AccentPreset::allCases() noexcept { return kAllCases; }

std::string_view AccentPreset::rawValue() const noexcept { return row(*this).rawValue; }
std::string_view AccentPreset::displayName() const noexcept { return row(*this).displayName; }
std::string_view AccentPreset::hex() const noexcept { return row(*this).hex; }
Color AccentPreset::color() const { return theme::colorFromHex(hex()); }

// The identifiers are ASCII letters, which nothing else is canonically
// equivalent to, so comparing bytes is comparing strings.
std::optional<AccentPreset> AccentPreset::fromRawValue(std::string_view raw) noexcept {
  for (AccentPreset preset : kAllCases) {
    if (preset.rawValue() == raw) return preset;
  }
  return std::nullopt;
}

std::optional<AccentPreset> AccentPreset::fromId(const std::optional<std::string>& id) noexcept {
  if (!id) return std::nullopt;
  return fromRawValue(*id);
}

}  // namespace tavelo

// The eight accent presets of the user interface, and the colour value they
// are drawn with.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tavelo/Export.hpp>

namespace tavelo {

// An opaque-or-not colour in the sRGB colour space, components from 0 to 1.
struct TAVELO_EXPORT Color {
  double red = 0.0;
  double green = 0.0;
  double blue = 0.0;
  double opacity = 1.0;

  friend bool operator==(const Color&, const Color&) = default;
};

class TAVELO_EXPORT AccentPreset {
 public:
  enum Case : std::uint8_t { indigo, blue, teal, green, amber, orange, pink, purple };

  constexpr AccentPreset(Case value) noexcept : value_(value) {}
  // Equality and `switch (preset)` go through the case.
  constexpr operator Case() const noexcept { return value_; }

  // The eight presets, indigo first and purple last.
  static const std::array<AccentPreset, 8>& allCases() noexcept;
  // The accent before anything was chosen: indigo.
  static constexpr AccentPreset defaultPreset() noexcept { return indigo; }

  // The persisted identifier ("indigo"); id() is the same string.
  std::string_view rawValue() const noexcept;
  std::string_view id() const noexcept { return rawValue(); }
  // "Indigo"
  std::string_view displayName() const noexcept;
  // Six upper-case hexadecimal digits, red first, no number sign ("818CF8").
  std::string_view hex() const noexcept;
  // The colour of hex().
  Color color() const;

  // The preset whose identifier is exactly `raw` (case-sensitive, untrimmed).
  static std::optional<AccentPreset> fromRawValue(std::string_view raw) noexcept;
  // Nothing for an absent id, otherwise fromRawValue.
  static std::optional<AccentPreset> fromId(const std::optional<std::string>& id) noexcept;

 private:
  Case value_;
};

}  // namespace tavelo

template <>
struct std::hash<tavelo::AccentPreset> {
  std::size_t operator()(tavelo::AccentPreset preset) const noexcept {
    return std::hash<std::uint8_t>{}(static_cast<std::uint8_t>(preset));
  }
};

// Colours from hexadecimal strings such as "818CF8", for the library's own
// presets; callers outside the library get colours from AccentPreset.
#pragma once

#include <string_view>

#include <tavelo/Theme/AccentPreset.hpp>

namespace tavelo::theme {

// Used when a string is not six characters of which the scan reads the colour.
inline constexpr Color kFallbackColor{0.506, 0.549, 0.973, 1.0};

// Never fails. Leading whitespace and newline characters are skipped, then an
// optional "0x" or "0X" and a run of hexadecimal digits of either case are
// read; whatever follows the digits is ignored. When at least one digit was
// read and the whole string is six user-perceived characters long, the value's
// low three bytes are red, green and blue (each byte / 255); otherwise the
// result is kFallbackColor.
Color colorFromHex(std::string_view hex);

}  // namespace tavelo::theme

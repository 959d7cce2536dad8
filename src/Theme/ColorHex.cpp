#include "Theme/ColorHex.hpp"

#include <cstdint>
#include <limits>
#include <optional>

#include "Text/UnicodeText.hpp"

namespace tavelo::theme {

namespace {

std::optional<unsigned> hexDigit(UChar32 c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

// An unsigned 64-bit hexadecimal number from the start of `text`; a value too
// large for 64 bits saturates, as the platform scanner's does.
std::optional<std::uint64_t> scanHex(const icu::UnicodeString& text) {
  int32_t at = 0;
  const int32_t end = text.length();
  while (at < end && text::isWhitespaceOrNewline(text.char32At(at))) at = text.moveIndex32(at, 1);
  if (at + 1 < end && text.charAt(at) == u'0' && (text.charAt(at + 1) == u'x' || text.charAt(at + 1) == u'X')) {
    at += 2;
  }
  std::uint64_t value = 0;
  bool read = false;
  for (; at < end; ++at) {
    const std::optional<unsigned> digit = hexDigit(text.charAt(at));
    if (!digit) break;
    read = true;
    value = value > (std::numeric_limits<std::uint64_t>::max() >> 4) ? std::numeric_limits<std::uint64_t>::max()
                                                                       : (value << 4) | *digit;
  }
  if (!read) return std::nullopt;
  return value;
}

double component(std::uint64_t value, int shift) { return static_cast<double>((value >> shift) & 0xFF) / 255.0; }

}  // namespace

Color colorFromHex(std::string_view hex) {
  const icu::UnicodeString text = text::fromUtf8(hex);
  const std::optional<std::uint64_t> value = scanHex(text);
  if (!value || text::graphemeCount(text) != 6) return kFallbackColor;
  return Color{component(*value, 16), component(*value, 8), component(*value, 0), 1.0};
}

}  // namespace tavelo::theme

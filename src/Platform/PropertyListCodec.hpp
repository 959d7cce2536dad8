// The compact binary form in which the settings store keeps arrays and
// dictionaries, and the UTF-8 clean-up applied to every stored string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tavelo/Platform/Settings.hpp>

namespace tavelo::settings {

// Deeper values are refused by the encoder and by the decoder, so that
// neither can exhaust the stack.
inline constexpr std::size_t maxNestingDepth = 256;

// `text` itself when it is valid UTF-8, otherwise a copy with each invalid
// sequence replaced by U+FFFD.
std::string validUtf8(std::string_view text);

// Whole nanoseconds since 1970-01-01 UTC: exact for every date.
std::int64_t dateNanoseconds(PropertyListDate date);
PropertyListDate dateFromNanoseconds(std::int64_t nanoseconds);

// Absent when the value nests deeper than maxNestingDepth.
std::optional<std::string> encode(const PropertyList& value);
// Absent unless `bytes` is exactly one well-formed encoded value.
std::optional<PropertyList> decode(std::string_view bytes);

}  // namespace tavelo::settings

// Whether bytes are well-formed UTF-8: what every text function must return.
#pragma once

#include <cstdint>
#include <string_view>

#include <unicode/utf8.h>

namespace tavelo::testing {

inline bool isValidUtf8(std::string_view s) {
  int32_t i = 0;
  const auto length = static_cast<int32_t>(s.size());
  while (i < length) {
    UChar32 c;
    U8_NEXT(s.data(), i, length, c);
    if (c < 0) return false;
  }
  return true;
}

}  // namespace tavelo::testing

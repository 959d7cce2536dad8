// Library-side view of RegularExpression: building one and reaching the ICU
// pattern inside it.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <tavelo/Text/RegularExpression.hpp>

namespace tavelo {

struct RegularExpressionAccess {
  // `flags` are ICU's URegexpFlag bits. nullptr when the pattern does not
  // compile.
  static std::unique_ptr<RegularExpression> compile(std::string_view pattern, uint32_t flags);
  static const icu::RegexPattern& icuPattern(const RegularExpression& expression);
};

// The UTF-16 form of RegularExpression::replacingMatches, for callers that
// already hold an ICU string.
icu::UnicodeString replacingMatches(const RegularExpression& expression, const icu::UnicodeString& text,
                                    const icu::UnicodeString& replacementTemplate);

}  // namespace tavelo

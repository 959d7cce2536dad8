// Library-side view of RegularExpression: building one and reaching the ICU
// pattern inside it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <tavelo/Text/RegularExpression.hpp>

namespace tavelo {

// Bounds the work of one replacement run over a text, in the steps of ICU's
// match time limit: `fixed` plus `perKiB` for every started 1024 UTF-16 units,
// so that the bound grows with the text as ordinary matching work does.
struct MatchTimeLimit {
  int32_t fixed = 0;
  int32_t perKiB = 0;
};

struct RegularExpressionAccess {
  // `flags` are ICU's URegexpFlag bits. nullptr when the pattern does not
  // compile.
  static std::unique_ptr<RegularExpression> compile(std::string_view pattern, uint32_t flags,
                                                    std::optional<MatchTimeLimit> timeLimit = std::nullopt);
  static const icu::RegexPattern& icuPattern(const RegularExpression& expression);
  static std::optional<MatchTimeLimit> timeLimit(const RegularExpression& expression);
};

// The UTF-16 form of RegularExpression::replacingMatches, for callers that
// already hold an ICU string. A run that fails, or outlasts the expression's
// time limit, leaves the text as it is.
icu::UnicodeString replacingMatches(const RegularExpression& expression, const icu::UnicodeString& text,
                                    const icu::UnicodeString& replacementTemplate);

}  // namespace tavelo

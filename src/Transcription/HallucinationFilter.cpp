#include <tavelo/Transcription/HallucinationFilter.hpp>

#include <unicode/uregex.h>

#include "Transcription/HallucinationPatterns.hpp"
#include "Text/RegularExpressionICU.hpp"
#include "Text/UnicodeText.hpp"

namespace tavelo::HallucinationFilter {

namespace {

std::string joinedHallucinationPatterns() {
  std::string joined;
  for (std::string_view pattern : kHallucinationPatterns) {
    if (!joined.empty()) joined += '|';
    joined += pattern;
  }
  return joined;
}

// The expressions run on every decode, over text from outside. An ordinary
// transcript takes about one step of ICU's time limit per KiB and random text
// under five, while the web-address alternative is quadratic in a run of
// "www." that never completes; past this budget the removal is left out.
constexpr MatchTimeLimit kTimeLimit{.fixed = 256, .perKiB = 16};

// The expressions are never destroyed, so that a use during process exit
// still finds them.
const RegularExpression* build(std::string_view pattern, uint32_t flags) {
  return RegularExpressionAccess::compile(pattern, flags, kTimeLimit).release();
}

}  // namespace

const RegularExpression* hallucinationRegex() {
  // Initialised once even under concurrent first calls; a null result is kept and not tried again.
  static const RegularExpression* const expression = build(joinedHallucinationPatterns(), UREGEX_CASE_INSENSITIVE);
  return expression;
}

const RegularExpression* multiSpaceRegex() {
  static const RegularExpression* const expression = build(kMultiSpacePattern, 0);
  return expression;
}

// Removal comes first because it can leave double spaces and bare ends for the later steps.
std::string strip(std::string_view text) {
  icu::UnicodeString result = text::fromUtf8(text);
  if (const RegularExpression* hallucinations = hallucinationRegex()) {
    result = replacingMatches(*hallucinations, result, icu::UnicodeString());
  }
  if (const RegularExpression* spaces = multiSpaceRegex()) {
    result = replacingMatches(*spaces, result, icu::UnicodeString(u' '));
  }
  return text::toUtf8(text::trimWhitespaceAndNewlines(result));
}

}  // namespace tavelo::HallucinationFilter

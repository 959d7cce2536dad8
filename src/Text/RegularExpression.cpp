#include <tavelo/Text/RegularExpression.hpp>

#include "Text/RegularExpressionICU.hpp"
#include "Text/UnicodeText.hpp"

namespace tavelo {

struct RegularExpression::Impl {
  std::string pattern;
  std::unique_ptr<icu::RegexPattern> compiled;
  std::optional<MatchTimeLimit> timeLimit;
};

RegularExpression::RegularExpression(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RegularExpression::~RegularExpression() = default;

const std::string& RegularExpression::pattern() const { return impl_->pattern; }

std::string RegularExpression::replacingMatches(std::string_view text, std::string_view replacementTemplate) const {
  return text::toUtf8(tavelo::replacingMatches(*this, text::fromUtf8(text), text::fromUtf8(replacementTemplate)));
}

std::unique_ptr<RegularExpression> RegularExpressionAccess::compile(std::string_view pattern, uint32_t flags,
                                                                   std::optional<MatchTimeLimit> timeLimit) {
  text::setUpIcu();
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError;
  std::unique_ptr<icu::RegexPattern> compiled(
      icu::RegexPattern::compile(text::fromUtf8(pattern), flags, parseError, status));
  if (U_FAILURE(status) || compiled == nullptr) return nullptr;
  auto impl = std::make_unique<RegularExpression::Impl>();
  impl->pattern = std::string(pattern);
  impl->compiled = std::move(compiled);
  impl->timeLimit = timeLimit;
  return std::unique_ptr<RegularExpression>(new RegularExpression(std::move(impl)));
}

const icu::RegexPattern& RegularExpressionAccess::icuPattern(const RegularExpression& expression) {
  return *expression.impl_->compiled;
}

std::optional<MatchTimeLimit> RegularExpressionAccess::timeLimit(const RegularExpression& expression) {
  return expression.impl_->timeLimit;
}

icu::UnicodeString replacingMatches(const RegularExpression& expression, const icu::UnicodeString& text,
                                    const icu::UnicodeString& replacementTemplate) {
  // A pattern is safe to share between threads; a matcher is not, so every
  // use gets its own.
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(
      RegularExpressionAccess::icuPattern(expression).matcher(text, status));
  if (U_FAILURE(status) || matcher == nullptr) return text;
  if (const auto limit = RegularExpressionAccess::timeLimit(expression)) {
    const int32_t started = text.length() / 1024 + (text.length() % 1024 != 0 ? 1 : 0);
    matcher->setTimeLimit(limit->fixed + limit->perKiB * started, status);
    if (U_FAILURE(status)) return text;
  }
  // ICU's replaceAll, with the time-out seen: replaceAll itself stops at one
  // silently and keeps the replacements made until then.
  icu::UnicodeString result;
  while (matcher->find(status)) {
    matcher->appendReplacement(result, replacementTemplate, status);
    if (U_FAILURE(status)) return text;
  }
  if (U_FAILURE(status)) return text;
  return matcher->appendTail(result);
}

}  // namespace tavelo

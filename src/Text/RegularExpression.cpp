#include <tavelo/Text/RegularExpression.hpp>

#include "Text/RegularExpressionICU.hpp"
#include "Text/UnicodeText.hpp"

namespace tavelo {

struct RegularExpression::Impl {
  std::string pattern;
  std::unique_ptr<icu::RegexPattern> compiled;
};

RegularExpression::RegularExpression(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RegularExpression::~RegularExpression() = default;

const std::string& RegularExpression::pattern() const { return impl_->pattern; }

std::string RegularExpression::replacingMatches(std::string_view text, std::string_view replacementTemplate) const {
  return text::toUtf8(tavelo::replacingMatches(*this, text::fromUtf8(text), text::fromUtf8(replacementTemplate)));
}

std::unique_ptr<RegularExpression> RegularExpressionAccess::compile(std::string_view pattern, uint32_t flags) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError;
  std::unique_ptr<icu::RegexPattern> compiled(
      icu::RegexPattern::compile(text::fromUtf8(pattern), flags, parseError, status));
  if (U_FAILURE(status) || compiled == nullptr) return nullptr;
  auto impl = std::make_unique<RegularExpression::Impl>();
  impl->pattern = std::string(pattern);
  impl->compiled = std::move(compiled);
  return std::unique_ptr<RegularExpression>(new RegularExpression(std::move(impl)));
}

const icu::RegexPattern& RegularExpressionAccess::icuPattern(const RegularExpression& expression) {
  return *expression.impl_->compiled;
}

icu::UnicodeString replacingMatches(const RegularExpression& expression, const icu::UnicodeString& text,
                                    const icu::UnicodeString& replacementTemplate) {
  // A pattern is safe to share between threads; a matcher is not, so every
  // use gets its own.
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(
      RegularExpressionAccess::icuPattern(expression).matcher(text, status));
  if (U_FAILURE(status) || matcher == nullptr) return text;
  icu::UnicodeString result = matcher->replaceAll(replacementTemplate, status);
  return U_SUCCESS(status) ? result : text;
}

}  // namespace tavelo

// A compiled regular expression in ICU syntax, shared read-only between
// threads. Instances are made inside the library only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <tavelo/Export.hpp>

namespace tavelo {

struct RegularExpressionAccess;

class TAVELO_EXPORT RegularExpression {
 public:
  ~RegularExpression();
  RegularExpression(const RegularExpression&) = delete;
  RegularExpression& operator=(const RegularExpression&) = delete;

  // The pattern text the expression was compiled from, as UTF-8.
  const std::string& pattern() const;

  // Replaces every non-overlapping match in the whole of `text`, scanning
  // from left to right. The template may refer to capture groups as "$1"
  // and escape with a backslash. Invalid UTF-8 reads as U+FFFD; the result
  // is valid UTF-8. Should matching fail, or outlast the time limit that
  // the expression may carry, the text comes back unchanged.
  std::string replacingMatches(std::string_view text, std::string_view replacementTemplate) const;

 private:
  struct Impl;
  explicit RegularExpression(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend struct RegularExpressionAccess;
};

}  // namespace tavelo

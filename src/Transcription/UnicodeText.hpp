// Text services shared by the transcription paths and the text processor:
// UTF-8 at the API, ICU strings inside, grapheme counts, the library's trim
// sets and canonical equality.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <unicode/unistr.h>

namespace tavelo::text {

// Invalid UTF-8 reads as U+FFFD.
icu::UnicodeString fromUtf8(std::string_view utf8);
// Unpaired surrogates come out as U+FFFD, so the result is valid UTF-8.
std::string toUtf8(const icu::UnicodeString& text);

// "Whitespace and newline characters": general category Z, U+0009 to U+000D
// and U+0085.
bool isWhitespaceOrNewline(UChar32 c);
// General category Zs and the tab.
bool isHorizontalSpaceOrTab(UChar32 c);
// General category P.
bool isPunctuation(UChar32 c);

// Removes code points for which `inSet` holds from both ends.
template <typename Predicate>
icu::UnicodeString trimmed(const icu::UnicodeString& text, Predicate inSet) {
  int32_t start = 0;
  int32_t end = text.length();
  while (start < end) {
    UChar32 c = text.char32At(start);
    if (!inSet(c)) break;
    start += U16_LENGTH(c);
  }
  while (end > start) {
    UChar32 c = text.char32At(end - 1);
    if (!inSet(c)) break;
    end -= U16_LENGTH(c);
  }
  return icu::UnicodeString(text, start, end - start);
}

icu::UnicodeString trimWhitespaceAndNewlines(const icu::UnicodeString& text);
std::string trimWhitespaceAndNewlines(std::string_view utf8);

// Extended grapheme clusters.
std::size_t graphemeCount(const icu::UnicodeString& text);
std::size_t graphemeCount(std::string_view utf8);

// Canonical equivalence.
bool canonicallyEqual(const icu::UnicodeString& a, const icu::UnicodeString& b);

}  // namespace tavelo::text

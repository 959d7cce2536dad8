// Text services shared by the transcription paths and the text processor:
// UTF-8 at the API, ICU strings inside, grapheme counts, the library's trim
// sets and canonical equality.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/unistr.h>

namespace tavelo::text {

// ICU builds its shared data (normalisation, break rules, the root locale,
// the regular-expression sets) on first use and publishes it through atomics
// that ThreadSanitizer cannot see into. The text services build it once,
// under a guard it does see, before their first use of ICU, so that every
// later use visibly follows the set-up and its reports are about our code.
void setUpIcu();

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
// Every cluster boundary in UTF-16 offsets, 0 and the length included.
std::vector<int32_t> graphemeBoundaries(const icu::UnicodeString& text);
// The nearest cluster boundary before / after `offset`, and whether `offset`
// is one. Offsets are UTF-16 units; the ends of the text are boundaries.
int32_t precedingGraphemeBoundary(const icu::UnicodeString& text, int32_t offset);
int32_t followingGraphemeBoundary(const icu::UnicodeString& text, int32_t offset);
bool isGraphemeBoundary(const icu::UnicodeString& text, int32_t offset);

// Default full case mappings, independent of the process's locale.
icu::UnicodeString lowercased(const icu::UnicodeString& text);
icu::UnicodeString uppercased(const icu::UnicodeString& text);

// Canonical equivalence.
bool canonicallyEqual(const icu::UnicodeString& a, const icu::UnicodeString& b);
// The canonical decomposition: two texts are canonically equivalent exactly
// when their forms are equal, so a form can key a set or be compared often.
icu::UnicodeString canonicalForm(const icu::UnicodeString& text);

}  // namespace tavelo::text

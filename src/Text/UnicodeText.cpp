#include "Text/UnicodeText.hpp"

#include <memory>
#include <optional>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>

namespace tavelo::text {

void setUpIcu() {
  [[maybe_unused]] static const bool done = [] {
    UErrorCode status = U_ZERO_ERROR;
    (void)icu::Normalizer2::getNFDInstance(status);
    status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator>(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    status = U_ZERO_ERROR;
    UParseError parseError;
    std::unique_ptr<icu::RegexPattern>(
        icu::RegexPattern::compile(icu::UnicodeString(u"a"), UREGEX_CASE_INSENSITIVE, parseError, status));
    return true;
  }();
}

icu::UnicodeString fromUtf8(std::string_view utf8) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

bool isWhitespaceOrNewline(UChar32 c) {
  if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
  return (U_GET_GC_MASK(c) & U_GC_Z_MASK) != 0;
}

bool isHorizontalSpaceOrTab(UChar32 c) { return c == 0x09 || u_charType(c) == U_SPACE_SEPARATOR; }

bool isPunctuation(UChar32 c) { return (U_GET_GC_MASK(c) & U_GC_P_MASK) != 0; }

icu::UnicodeString trimWhitespaceAndNewlines(const icu::UnicodeString& text) {
  return trimmed(text, isWhitespaceOrNewline);
}

std::string trimWhitespaceAndNewlines(std::string_view utf8) {
  return toUtf8(trimWhitespaceAndNewlines(fromUtf8(utf8)));
}

namespace {
// The NFD normaliser; nullptr when ICU has none.
const icu::Normalizer2* decomposition() {
  setUpIcu();
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  return U_SUCCESS(status) ? nfd : nullptr;
}

// Creating a break iterator loads rules; one per thread is reused.
icu::BreakIterator* characterIterator() {
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    setUpIcu();
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    return U_SUCCESS(status) ? std::move(it) : nullptr;
  }();
  return iterator.get();
}
}  // namespace

// In ASCII every unit is a cluster of its own except a CR directly followed
// by an LF, so plain text needs no break iterator.
static std::optional<std::size_t> asciiGraphemeCount(const icu::UnicodeString& text) {
  const char16_t* units = text.getBuffer();
  const int32_t length = text.length();
  std::size_t pairs = 0;
  for (int32_t i = 0; i < length; ++i) {
    if (units[i] >= 0x80) return std::nullopt;
    if (units[i] == u'\n' && i > 0 && units[i - 1] == u'\r') ++pairs;
  }
  return static_cast<std::size_t>(length) - pairs;
}

std::size_t graphemeCount(const icu::UnicodeString& text) {
  if (text.isEmpty()) return 0;
  if (const auto ascii = asciiGraphemeCount(text)) return *ascii;
  icu::BreakIterator* it = characterIterator();
  if (it == nullptr) return static_cast<std::size_t>(text.countChar32());
  it->setText(text);
  std::size_t count = 0;
  for (int32_t pos = it->next(); pos != icu::BreakIterator::DONE; pos = it->next()) ++count;
  return count;
}

std::size_t graphemeCount(std::string_view utf8) { return graphemeCount(fromUtf8(utf8)); }

// Without a break iterator every code point stands for a cluster.
std::vector<int32_t> graphemeBoundaries(const icu::UnicodeString& text) {
  std::vector<int32_t> boundaries{0};
  if (text.isEmpty()) return boundaries;
  icu::BreakIterator* it = characterIterator();
  if (it == nullptr) {
    for (int32_t pos = text.moveIndex32(0, 1); pos < text.length(); pos = text.moveIndex32(pos, 1)) {
      boundaries.push_back(pos);
    }
    boundaries.push_back(text.length());
    return boundaries;
  }
  it->setText(text);
  for (int32_t pos = it->next(); pos != icu::BreakIterator::DONE; pos = it->next()) boundaries.push_back(pos);
  return boundaries;
}

int32_t precedingGraphemeBoundary(const icu::UnicodeString& text, int32_t offset) {
  if (offset <= 0) return 0;
  if (offset > text.length()) return text.length();
  icu::BreakIterator* it = characterIterator();
  if (it == nullptr) return text.moveIndex32(offset, -1);
  it->setText(text);
  int32_t pos = it->preceding(offset);
  return pos == icu::BreakIterator::DONE ? 0 : pos;
}

int32_t followingGraphemeBoundary(const icu::UnicodeString& text, int32_t offset) {
  if (offset >= text.length()) return text.length();
  if (offset < 0) return 0;
  icu::BreakIterator* it = characterIterator();
  if (it == nullptr) return text.moveIndex32(offset, 1);
  it->setText(text);
  int32_t pos = it->following(offset);
  return pos == icu::BreakIterator::DONE ? text.length() : pos;
}

bool isGraphemeBoundary(const icu::UnicodeString& text, int32_t offset) {
  if (offset <= 0 || offset >= text.length()) return offset == 0 || offset == text.length();
  icu::BreakIterator* it = characterIterator();
  if (it == nullptr) return !U16_IS_TRAIL(text.charAt(offset)) || !U16_IS_LEAD(text.charAt(offset - 1));
  it->setText(text);
  return it->isBoundary(offset) != 0;
}

icu::UnicodeString lowercased(const icu::UnicodeString& text) {
  setUpIcu();
  icu::UnicodeString copy(text);
  copy.toLower(icu::Locale::getRoot());
  return copy;
}

icu::UnicodeString uppercased(const icu::UnicodeString& text) {
  setUpIcu();
  icu::UnicodeString copy(text);
  copy.toUpper(icu::Locale::getRoot());
  return copy;
}

bool canonicallyEqual(const icu::UnicodeString& a, const icu::UnicodeString& b) {
  if (a == b) return true;
  const icu::Normalizer2* nfd = decomposition();
  if (nfd == nullptr) return false;
  UErrorCode status = U_ZERO_ERROR;
  // Two different texts that are both decomposed already (ASCII always is)
  // cannot be equivalent; this spares the normalised copies.
  if (nfd->isNormalized(a, status) && nfd->isNormalized(b, status) && U_SUCCESS(status)) return false;
  status = U_ZERO_ERROR;
  icu::UnicodeString na = nfd->normalize(a, status);
  icu::UnicodeString nb = nfd->normalize(b, status);
  return U_SUCCESS(status) && na == nb;
}

icu::UnicodeString canonicalForm(const icu::UnicodeString& text) {
  const icu::Normalizer2* nfd = decomposition();
  if (nfd == nullptr) return text;
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString form = nfd->normalize(text, status);
  return U_SUCCESS(status) ? form : text;
}

}  // namespace tavelo::text

#include "Transcription/UnicodeText.hpp"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>

namespace tavelo::text {

icu::UnicodeString fromUtf8(std::string_view utf8) {
  // ICU lengths are int32_t, so the input has to stay below 2 GiB.
  return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

bool isWhitespaceOrNewline(UChar32 c) {
  // These six control characters have category Cc, so the Z mask below would miss them.
  if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
  return (U_GET_GC_MASK(c) & U_GC_Z_MASK) != 0;
}

// The no-break space U+00A0 is in Zs and counts; a line feed does not.
bool isHorizontalSpaceOrTab(UChar32 c) { return c == 0x09 || u_charType(c) == U_SPACE_SEPARATOR; }

bool isPunctuation(UChar32 c) { return (U_GET_GC_MASK(c) & U_GC_P_MASK) != 0; }

icu::UnicodeString trimWhitespaceAndNewlines(const icu::UnicodeString& text) {
  return trimmed(text, isWhitespaceOrNewline);
}

std::string trimWhitespaceAndNewlines(std::string_view utf8) {
  return toUtf8(trimWhitespaceAndNewlines(fromUtf8(utf8)));
}

namespace {
// Creating a break iterator loads rules; one per thread is reused.
icu::BreakIterator* characterIterator() {
  // The thread owns the iterator, so callers must not delete it or pass it to another thread. A
  // failed creation is kept as null and not tried again on that thread.
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    return U_SUCCESS(status) ? std::move(it) : nullptr;
  }();
  return iterator.get();
}
}  // namespace

std::size_t graphemeCount(const icu::UnicodeString& text) {
  if (text.isEmpty()) return 0;
  icu::BreakIterator* it = characterIterator();
  if (it == nullptr) return static_cast<std::size_t>(text.countChar32());
  it->setText(text);
  std::size_t count = 0;
  for (int32_t pos = it->next(); pos != icu::BreakIterator::DONE; pos = it->next()) ++count;
  return count;
}

std::size_t graphemeCount(std::string_view utf8) { return graphemeCount(fromUtf8(utf8)); }

bool canonicallyEqual(const icu::UnicodeString& a, const icu::UnicodeString& b) {
  if (a == b) return true;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) return false;
  icu::UnicodeString na = nfd->normalize(a, status);
  icu::UnicodeString nb = nfd->normalize(b, status);
  return U_SUCCESS(status) && na == nb;
}

}  // namespace tavelo::text

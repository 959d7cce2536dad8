#include <tavelo/Transcription/TextProcessor.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <unicode/uchar.h>

#include <tavelo/SharedLogger.hpp>

#include "SharedLoggerPrivate.hpp"
#include "Text/RegularExpressionICU.hpp"
#include "Text/UnicodeText.hpp"
#include "Transcription/TextProcessorPatterns.hpp"

namespace tavelo::TextProcessor {
namespace {

using detail::kPatternSources;
using detail::PatternId;
using icu::UnicodeString;

using enum detail::PatternId;

// ---------------------------------------------------------------- patterns

// Scans that rule out any match cheaply: a text without the characters that
// every match of a pattern contains is left as it is without running it.
bool anyMatch(const UnicodeString&) { return true; }
bool hasComma(const UnicodeString& text) { return text.indexOf(u',') >= 0; }
bool hasTwoCommas(const UnicodeString& text) {
  const int32_t first = text.indexOf(u',');
  return first >= 0 && text.indexOf(u',', first + 1) >= 0;
}
bool hasTwoSpaces(const UnicodeString& text) { return text.indexOf(UnicodeString(u"  ")) >= 0; }
bool hasAnyOf(const UnicodeString& text, std::u16string_view marks) {
  const char16_t* units = text.getBuffer();
  return std::any_of(units, units + text.length(), [&](char16_t c) { return marks.find(c) != marks.npos; });
}
bool hasMark(const UnicodeString& text) { return hasAnyOf(text, u".!?,;:"); }
bool hasSentenceEnd(const UnicodeString& text) { return hasAnyOf(text, u".!?"); }
bool hasSmallI(const UnicodeString& text) { return text.indexOf(u'i') >= 0; }

constexpr std::array<bool (*)(const UnicodeString&), detail::patternCount> kMayMatch{
    anyMatch,     hasTwoCommas, hasComma,       hasComma,       hasComma,  hasTwoCommas,   hasTwoSpaces,
    hasMark,      hasMark,      hasMark,        hasSentenceEnd, hasSmallI, hasSentenceEnd,
};

// Built once, also under concurrent first use, and never destroyed, so that
// a worker still cleaning text while the process exits finds them. A pattern
// that did not compile is null, and the step that needs it is left out.
const RegularExpression* pattern(PatternId id) {
  static const auto* const table = [] {
    auto* built = new std::array<std::unique_ptr<RegularExpression>, detail::patternCount>;
    for (std::size_t i = 0; i < built->size(); ++i) {
      (*built)[i] = RegularExpressionAccess::compile(kPatternSources[i].pattern, kPatternSources[i].flags);
    }
    return built;
  }();
  return (*table)[id].get();
}

// Every match of pattern `id` in `text`, left to right, without overlap.
template <typename OnMatch>
void forEachMatch(PatternId id, const UnicodeString& text, OnMatch onMatch) {
  const RegularExpression* expression = pattern(id);
  if (expression == nullptr || !kMayMatch[id](text)) return;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(RegularExpressionAccess::icuPattern(*expression).matcher(text, status));
  if (U_FAILURE(status)) return;
  while (matcher->find(status) && U_SUCCESS(status)) onMatch(*matcher);
}

UnicodeString replaceAll(PatternId id, const UnicodeString& text, const char16_t* replacement) {
  const RegularExpression* expression = pattern(id);
  if (expression == nullptr || !kMayMatch[id](text)) return text;
  return replacingMatches(*expression, text, UnicodeString(replacement));
}

int32_t groupStart(const icu::RegexMatcher& matcher, int32_t group) {
  UErrorCode status = U_ZERO_ERROR;
  return matcher.start(group, status);
}

int32_t groupEnd(const icu::RegexMatcher& matcher, int32_t group) {
  UErrorCode status = U_ZERO_ERROR;
  return matcher.end(group, status);
}

// ---------------------------------------------------------------- log lines

// Lines are only put together when the log will take them.
bool logging() { return SharedLog::isInfoEnabled(); }

const char* flag(bool value) { return value ? "true" : "false"; }

// A text whose character count is worked out once, when a line first needs
// it: process hands the filler step's result on to the punctuation step.
class Counted {
 public:
  Counted(UnicodeString text) : text_(std::move(text)) {}
  const UnicodeString& text() const { return text_; }
  std::size_t chars() const {
    if (!chars_) chars_ = text::graphemeCount(text_);
    return *chars_;
  }

 private:
  UnicodeString text_;
  mutable std::optional<std::size_t> chars_;
};

std::string chars(const Counted& text) { return std::to_string(text.chars()); }

std::string countChange(const Counted& before, const Counted& after) {
  return chars(before) + " -> " + chars(after) + " chars";
}

constexpr std::string_view kProcess = "\u2699\uFE0F TextProcessor.process() ";
constexpr std::string_view kFiller = "\U0001F9F9 ";
constexpr std::string_view kPunctuation = "\u270F\uFE0F ";
constexpr std::string_view kCollapse = "\U0001F501 collapseAdjacentDuplicates: ";

void writeLine(std::string_view lead, const std::string& rest) {
  std::string line(lead);
  line += rest;
  tvSharedLog(line);
}

void logSkip(std::string_view lead, std::string_view what, bool enabled, bool empty) {
  if (logging()) writeLine(lead, std::string(what) + " skipped (enabled: " + flag(enabled) + ", empty: " + flag(empty) + ")");
}

void logStart(std::string_view lead, std::string_view what, const Counted& input) {
  if (logging()) writeLine(lead, std::string(what) + " (" + chars(input) + " chars)");
}

// The closing line of a step: the counts when the text changed, else a fixed line.
void logOutcome(std::string_view lead, const Counted& input, const Counted& result, std::string_view changed,
                std::string_view unchanged) {
  if (!logging()) return;
  if (!text::canonicallyEqual(result.text(), input.text())) {
    writeLine(lead, std::string(changed) + " (" + countChange(input, result) + ")");
  } else {
    writeLine(lead, std::string(unchanged));
  }
}

// ---------------------------------------------------------------- words

bool isSpaceOrTab(UChar32 c) { return text::isHorizontalSpaceOrTab(c); }

// Words between whole characters equal to a space, a line feed or a tab;
// a carriage return with its line feed is one character and no separator.
std::vector<UnicodeString> splitWords(const UnicodeString& text) {
  std::vector<UnicodeString> words;
  const std::vector<int32_t> bounds = text::graphemeBoundaries(text);
  int32_t wordStart = 0;
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
    const int32_t start = bounds[i];
    const int32_t end = bounds[i + 1];
    const UChar c = text.charAt(start);
    if (end - start != 1 || (c != u' ' && c != u'\n' && c != u'\t')) continue;
    if (start > wordStart) words.emplace_back(text, wordStart, start - wordStart);
    wordStart = end;
  }
  if (text.length() > wordStart) words.emplace_back(text, wordStart, text.length() - wordStart);
  return words;
}

UnicodeString joinedWithSpace(const std::vector<UnicodeString>& parts, std::size_t count) {
  UnicodeString joined;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) joined.append(u' ');
    joined.append(parts[i]);
  }
  return joined;
}

// ---------------------------------------------------------------- fillers

Counted removeFillerWords(const Counted& input, bool enabled) {
  if (!enabled || input.text().isEmpty()) {
    logSkip(kFiller, "Filler removal", enabled, input.text().isEmpty());
    return input;
  }
  logStart(kFiller, "Removing filler words from text", input);

  UnicodeString text = replaceAll(fillerWord, input.text(), u"");
  text = replaceAll(commaEnclosedDiscourse, text, u"");
  text = replaceAll(sentenceOpener, text, u"");
  text = replaceAll(leadingComma, text, u"");
  text = replaceAll(commaAfterSentenceEnd, text, u"$1 ");
  text = replaceAll(doubledComma, text, u",");
  text = replaceAll(spaceRun, text, u" ");
  Counted result = text::trimmed(text, isSpaceOrTab);

  logOutcome(kFiller, input, result, "Filler removal changed text", "No filler words detected");
  return result;
}

// ---------------------------------------------------------------- punctuation

bool hasLongWhiteSpaceRun(const UnicodeString& text) {
  constexpr int32_t kLongRun = 32;
  int32_t run = 0;
  for (int32_t i = 0; i < text.length(); ++i) {
    run = u_isUWhiteSpace(text.charAt(i)) ? run + 1 : 0;
    if (run >= kLongRun) return true;
  }
  return false;
}

bool isNumeric(UChar32 c) { return u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE; }

// A full stop that shares its character with what precedes it (after a
// prepending mark) has no character before it, so it is never taken for a
// decimal point.
bool followsNumericCharacter(const UnicodeString& text, int32_t markPosition) {
  if (markPosition < 1) return false;
  // Plain ASCII before the mark (with nothing that could prepend to it) is a
  // character of its own, so no break iterator is needed.
  const char16_t before = text.charAt(markPosition - 1);
  if (before < 0x80 && (markPosition == 1 || text.charAt(markPosition - 2) < 0x80)) {
    return before >= u'0' && before <= u'9';
  }
  if (!text::isGraphemeBoundary(text, markPosition)) return false;
  return isNumeric(text.char32At(text::precedingGraphemeBoundary(text, markPosition)));
}

UnicodeString spaceAfterMarks(const UnicodeString& t1) {
  UnicodeString t2;
  int32_t copied = 0;
  forEachMatch(markThenLetter, t1, [&](const icu::RegexMatcher& match) {
    const int32_t markPosition = groupStart(match, 1);
    const UChar mark = t1.charAt(markPosition);
    if (mark == u'.' && followsNumericCharacter(t1, markPosition)) return;
    const int32_t start = groupStart(match, 0);
    t2.append(t1, copied, start - copied).append(mark).append(u' ').append(t1.charAt(groupStart(match, 2)));
    copied = groupEnd(match, 0);
  });
  if (copied == 0) return t1;
  return t2.append(t1, copied, t1.length() - copied);
}

bool isLowercaseCharacter(const UnicodeString& character) {
  const UChar32 first = character.char32At(0);
  if (U16_LENGTH(first) == character.length() && u_hasBinaryProperty(first, UCHAR_LOWERCASE)) return true;
  return text::canonicallyEqual(text::lowercased(character), character) &&
         !text::canonicallyEqual(text::uppercased(character), character);
}

UnicodeString capitalizeFirstCharacter(const UnicodeString& t2) {
  if (t2.isEmpty()) return t2;
  // An ASCII first character followed by ASCII is a character of its own (or
  // the CR of a CR LF, which is not lower case either).
  const char16_t first = t2.charAt(0);
  if (first < 0x80 && (t2.length() == 1 || t2.charAt(1) < 0x80)) {
    if (first < u'a' || first > u'z') return t2;
    UnicodeString t3(t2);
    t3.setCharAt(0, static_cast<char16_t>(first - u'a' + u'A'));
    return t3;
  }
  const int32_t end = text::followingGraphemeBoundary(t2, 0);
  const UnicodeString character(t2, 0, end);
  if (!isLowercaseCharacter(character)) return t2;
  return text::uppercased(character).append(t2, end, t2.length() - end);
}

UnicodeString capitalizeAfterSentenceEnds(const UnicodeString& t3) {
  UnicodeString t4(t3);
  forEachMatch(sentenceEndThenLowercase, t3, [&](const icu::RegexMatcher& match) {
    const int32_t letter = groupStart(match, 2);
    t4.setCharAt(letter, static_cast<UChar>(t3.charAt(letter) - u'a' + u'A'));
  });
  return t4;
}

Counted enhancePunctuation(const Counted& input, bool enabled) {
  if (!enabled || input.text().isEmpty()) {
    logSkip(kPunctuation, "Punctuation enhancement", enabled, input.text().isEmpty());
    return input;
  }
  logStart(kPunctuation, "Enhancing punctuation for text", input);

  UnicodeString text =
      replaceAll(hasLongWhiteSpaceRun(input.text()) ? spaceBeforeMarkInLongRuns : spaceBeforeMark,
                 input.text(), u"$1");
  text = spaceAfterMarks(text);
  text = capitalizeFirstCharacter(text);
  text = capitalizeAfterSentenceEnds(text);
  text = replaceAll(standaloneI, text, u"I");
  text = replaceAll(spaceRun, text, u" ");
  Counted result = text::trimmed(text, isSpaceOrTab);

  logOutcome(kPunctuation, input, result, "Punctuation enhancement applied changes", "No punctuation changes needed");
  return result;
}

UnicodeString processText(const Counted& input, bool removeFillers, bool punctuation) {
  if (logging()) {
    writeLine(kProcess, std::string("called (fillers: ") + flag(removeFillers) + ", punctuation: " + flag(punctuation) +
                      ", text: " + chars(input) + " chars)");
  }
  UnicodeString result =
      enhancePunctuation(removeFillerWords(input, removeFillers), punctuation).text();
  if (logging()) {
    writeLine(kProcess, text::canonicallyEqual(result, input.text()) ? "complete \u2014 no changes"
                                                         : "complete \u2014 text was modified");
  }
  return result;
}

// ---------------------------------------------------------------- duplicates

// Punctuation is trimmed last, so white space that only becomes an end once
// punctuation is gone stays in the key.
UnicodeString normalizedKey(const UnicodeString& text) {
  return text::trimmed(text::lowercased(text::trimWhitespaceAndNewlines(text)), text::isPunctuation);
}

UnicodeString collapseAdjacentSentences(const UnicodeString& text) {
  std::vector<UnicodeString> sentences;
  int32_t sentenceStart = 0;
  forEachMatch(sentenceGap, text, [&](const icu::RegexMatcher& match) {
    const int32_t start = groupStart(match, 0);
    const int32_t end = groupEnd(match, 0);
    // A gap that ends inside a character (white space carrying a combining
    // mark) is no place to cut.
    if (!text::isGraphemeBoundary(text, start) || !text::isGraphemeBoundary(text, end)) return;
    sentences.emplace_back(text, sentenceStart, start - sentenceStart);
    sentenceStart = end;
  });
  if (sentences.empty()) return text;
  sentences.emplace_back(text, sentenceStart, text.length() - sentenceStart);

  std::vector<UnicodeString> retained{sentences.front()};
  UnicodeString lastKey = text::canonicalForm(normalizedKey(sentences.front()));
  for (std::size_t i = 1; i < sentences.size(); ++i) {
    UnicodeString key = text::canonicalForm(normalizedKey(sentences[i]));
    if (key == lastKey) continue;
    retained.push_back(sentences[i]);
    lastKey = std::move(key);
  }
  return joinedWithSpace(retained, retained.size());
}

UnicodeString collapseRepeatedBlock(const UnicodeString& text) {
  const std::vector<UnicodeString> words = splitWords(text);
  const std::size_t n = words.size();
  if (n <= 1) return text;
  std::vector<UnicodeString> keys;
  keys.reserve(n);
  for (const UnicodeString& word : words) keys.push_back(text::canonicalForm(normalizedKey(word)));

  for (std::size_t p = 1; p <= n / 2; ++p) {
    if (n % p != 0) continue;
    bool repeats = true;
    for (std::size_t i = p; i < n && repeats; ++i) repeats = keys[i] == keys[i % p];
    if (repeats) return joinedWithSpace(words, p);
  }
  return text;
}

UnicodeString collapseAdjacentDuplicates(const UnicodeString& input) {
  const UnicodeString t = text::trimWhitespaceAndNewlines(input);
  if (t.isEmpty()) return input;
  Counted r = collapseRepeatedBlock(collapseAdjacentSentences(t));
  if (logging() && !text::canonicallyEqual(r.text(), t)) writeLine(kCollapse, countChange(t, r));
  return r.text();
}

// ---------------------------------------------------------------- closing mark

bool isTerminator(const UnicodeString& character) {
  static constexpr std::array<char16_t, 13> kTerminators{u'.',      u'!',      u'?',      u';', u':',
                                                         u'\u2026', u',',      u')',      u']', u'"',
                                                         u'\'',     u'\u201D', u'\u2019'};
  const UnicodeString form = text::canonicalForm(character);
  return form.length() == 1 &&
         std::find(kTerminators.begin(), kTerminators.end(), form.charAt(0)) != kTerminators.end();
}

// Built once, also under concurrent first use, only read afterwards, and
// never destroyed, like the pattern table.
const std::unordered_set<std::string_view>& interrogativeWords() {
  static const auto* const words = new std::unordered_set<std::string_view>{
      "did",     "do",      "does",     "is",     "are",    "was",     "were",     "am",     "can",
      "could",   "will",    "would",    "should", "shall",  "has",     "have",     "had",    "who",
      "what",    "when",    "where",    "why",    "how",    "which",   "whose",    "whom",   "may",
      "might",   "didn't",  "doesn't",  "don't",  "isn't",  "aren't",  "wasn't",   "weren't", "can't",
      "couldn't", "won't",  "wouldn't", "shouldn't", "hasn't", "haven't"};
  return *words;
}

bool startsWithInterrogative(const UnicodeString& input) {
  const UnicodeString lowered = text::lowercased(text::trimWhitespaceAndNewlines(input));
  const std::vector<UnicodeString> words = splitWords(lowered);
  const UnicodeString first = words.empty() ? UnicodeString() : words.front();
  // The words are plain ASCII, their own canonical form; the longest has nine letters.
  const UnicodeString form = text::canonicalForm(first);
  if (form.length() > 9) return false;
  return interrogativeWords().count(text::toUtf8(form)) != 0;
}

UnicodeString ensureTerminalPunctuation(const UnicodeString& input) {
  UnicodeString t = text::trimWhitespaceAndNewlines(input);
  if (t.isEmpty()) return input;
  const int32_t lastStart = text::precedingGraphemeBoundary(t, t.length());
  if (isTerminator(UnicodeString(t, lastStart))) return t;
  return t.append(startsWithInterrogative(t) ? u'?' : u'.');
}

}  // namespace

// ---------------------------------------------------------------- the API

std::string process(std::string_view text, bool removeFillers, bool punctuation) {
  return text::toUtf8(processText(text::fromUtf8(text), removeFillers, punctuation));
}

std::string removeFillerWords(std::string_view text, bool enabled) {
  return text::toUtf8(removeFillerWords(text::fromUtf8(text), enabled).text());
}

std::string enhancePunctuation(std::string_view text, bool enabled) {
  return text::toUtf8(enhancePunctuation(text::fromUtf8(text), enabled).text());
}

std::string collapseAdjacentDuplicates(std::string_view text) {
  return text::toUtf8(collapseAdjacentDuplicates(text::fromUtf8(text)));
}

std::string ensureTerminalPunctuation(std::string_view text) {
  return text::toUtf8(ensureTerminalPunctuation(text::fromUtf8(text)));
}

bool startsWithInterrogative(std::string_view text) { return startsWithInterrogative(text::fromUtf8(text)); }

}  // namespace tavelo::TextProcessor

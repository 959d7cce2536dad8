// The text processor's functions over tables of worked cases, with the log
// lines they write.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unicode/locid.h>

#include <tavelo/SharedLogger.hpp>
#include <tavelo/Transcription/TextProcessor.hpp>

#include "text/LogCapture.hpp"
#include "text/Utf8Check.hpp"

namespace tp = tavelo::TextProcessor;
using tavelo::testing::LogCapture;
using ::testing::ElementsAreArray;

namespace {

// The constants further down that start with these prefixes are built during static
// initialisation, which runs from top to bottom within one source file, so the prefixes must stay
// above them. The variation selector U+FE0F is part of the bytes compared; dropping it would fail
// every line check that uses it.
const std::string F = "\U0001F9F9 ";
const std::string P = "\u270F\uFE0F ";
const std::string X = "\u2699\uFE0F TextProcessor.process() ";
const std::string D = "\U0001F501 collapseAdjacentDuplicates: ";

// The count is of the text as passed in, before any trimming: three spaces give 3.
std::string removing(int n) { return F + "Removing filler words from text (" + std::to_string(n) + " chars)"; }
std::string fillerChanged(int a, int b) {
  return F + "Filler removal changed text (" + std::to_string(a) + " -> " + std::to_string(b) + " chars)";
}
std::string enhancing(int n) { return P + "Enhancing punctuation for text (" + std::to_string(n) + " chars)"; }
// The two counts may be equal, because a change is judged by content and not by length:
// "Hello.\nworld" swaps its newline for a space and logs 12 -> 12.
std::string punctuationChanged(int a, int b) {
  return P + "Punctuation enhancement applied changes (" + std::to_string(a) + " -> " + std::to_string(b) + " chars)";
}
const std::string noFillers = F + "No filler words detected";
const std::string noPunctuationChanges = P + "No punctuation changes needed";

// An empty list means the case does not check its lines.
using Lines = std::vector<std::string>;

// One row for either single step. Both steps take a text and a switch, so the filler and
// punctuation suites can share this type and expectStep.
struct StepCase {
  std::string input;
  bool enabled;
  std::string expected;
  Lines lines;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failing case would be shown as a dump of the object's bytes.
void PrintTo(const StepCase& c, std::ostream* os) { *os << '"' << c.input << '"'; }

// ---------------------------------------------------------------- fillers

void expectStep(std::string (*step)(std::string_view, bool), const StepCase& c) {
  // Set up before the step runs, so that the lines it writes are captured.
  LogCapture log;
  EXPECT_EQ(step(c.input, c.enabled), c.expected);
  // Because an empty list skips the check, a row here cannot assert that a step logged nothing.
  if (!c.lines.empty()) {
    EXPECT_THAT(log.messages(), ElementsAreArray(c.lines));
  }
}

// Each step has its own fixture class because the rows are tied to the class. That also lets every
// suite reuse the instantiation name "Cases" without a clash.
class RemoveFillerWords : public ::testing::TestWithParam<StepCase> {};

// The step is passed as a plain function pointer, so its signature must stay exactly a string_view
// and a bool returning a string. Any default arguments would be lost this way.
TEST_P(RemoveFillerWords, ReturnsAndLogs) { expectStep(tp::removeFillerWords, GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Cases, RemoveFillerWords,
    ::testing::Values(
        StepCase{"Um, I think so.", true, "I think so.", {removing(15), fillerChanged(15, 11)}},
        StepCase{"um", true, "", {}}, StepCase{"Hmm", true, "", {}}, StepCase{"UH", true, "", {}},
        StepCase{"um um um", true, "", {}},
        StepCase{"umbrella", true, "umbrella", {removing(8), noFillers}},
        StepCase{"Ummm", true, "Ummm", {removing(4), noFillers}},
        StepCase{"um2", true, "um2", {removing(3), noFillers}},
        StepCase{"We, um, left", true, "We, left", {}},
        StepCase{"um\nnext", true, "next", {}},
        StepCase{"I said um.", true, "I said .", {}},
        StepCase{"It was, like, really good.", true, "It was really good.", {}},
        StepCase{"He said, you know, fine", true, "He said fine", {}},
        StepCase{"I mean, it works", true, "it works", {}},
        StepCase{"So, we went home.", true, "we went home.", {}},
        StepCase{"It is good. Actually, no.", true, "It is good. no.", {}},
        StepCase{"Done. So, next", true, "Done. next", {}},
        StepCase{"Done.  So, next", true, "Done. So, next", {}},
        StepCase{", So, anyway", true, "So, anyway", {}},
        StepCase{"Well. , and then", true, "Well. and then", {}},
        StepCase{"Done., next", true, "Done. next", {}},
        StepCase{"a, , b", true, "a, b", {}},
        StepCase{"a,,,b", true, "a,,b", {}},
        StepCase{"Hmm. Okay", true, ". Okay", {}},
        StepCase{"   ", true, "", {removing(3), fillerChanged(3, 0)}},
        StepCase{"\tText\t", true, "Text", {}},
        StepCase{"Hello\n", true, "Hello\n", {removing(6), noFillers}},
        StepCase{"", true, "", {F + "Filler removal skipped (enabled: true, empty: true)"}},
        StepCase{"  um, ok  ", false, "  um, ok  ", {F + "Filler removal skipped (enabled: false, empty: false)"}}));

// ---------------------------------------------------------------- punctuation

class EnhancePunctuation : public ::testing::TestWithParam<StepCase> {};

TEST_P(EnhancePunctuation, ReturnsAndLogs) { expectStep(tp::enhancePunctuation, GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Cases, EnhancePunctuation,
    ::testing::Values(
        StepCase{"Hello.\nworld", true, "Hello. World", {enhancing(12), punctuationChanged(12, 12)}},
        StepCase{"the end.\n\nnew part", true, "The end. New part", {}},
        StepCase{"ok\n\nnext", true, "Ok\n\nnext", {}},
        StepCase{"e.g.", true, "E. G.", {}},
        StepCase{"see e.g. this", true, "See e. G. This", {}},
        StepCase{"3.5", true, "3.5", {enhancing(3), noPunctuationChanges}},
        StepCase{"version 2.beta", true, "Version 2.beta", {}},
        StepCase{"it was 5.then", true, "It was 5.then", {}},
        StepCase{"\u00BD.then", true, "\u00BD.then", {}},
        // A digit of another script and a digit carrying a combining mark.
        StepCase{"\u0665.then", true, "\u0665.then", {}},
        StepCase{"5\u0301.then", true, "5\u0301.then", {}},
        StepCase{"it was 5. then", true, "It was 5. Then", {}},
        StepCase{"it was 5.\nthen", true, "It was 5.\nThen", {}},
        StepCase{".hello", true, ". Hello", {}},
        // The full stop shares one character with the prepending mark before
        // it, so it has no numeric character before it and is spaced.
        StepCase{"\u0600.x", true, "\u0600. X", {}},
        StepCase{" i think so .", true, "I think so.", {}},
        StepCase{" hello", true, "hello", {}},
        StepCase{"hello world", true, "Hello world", {}},
        StepCase{"x  y", true, "X y", {}},
        StepCase{"\u00DFig", true, "SSig", {}},
        // A letter with a combining accent is one lower-case character.
        StepCase{"e\u0301t\u00E9", true, "E\u0301t\u00E9", {}},
        StepCase{"a,b;c:d", true, "A, b; c: d", {}},
        StepCase{"what?yes", true, "What? Yes", {}},
        StepCase{"Hello!how are you?fine", true, "Hello! How are you? Fine", {}},
        StepCase{"Hello , world", true, "Hello, world", {}},
        StepCase{"end .", true, "End.", {}},
        StepCase{"Wait... what", true, "Wait... What", {}},
        StepCase{"U.S.A.", true, "U. S. A.", {}},
        StepCase{"i", true, "I", {}},
        StepCase{"it is i", true, "It is I", {}},
        StepCase{"I know i can", true, "I know I can", {}},
        StepCase{"so i'm here", true, "So i'm here", {}},
        StepCase{"x\t\ty", true, "X\t\ty", {}},
        StepCase{"x\t", true, "X", {}},
        StepCase{"\tx", true, "x", {}},
        StepCase{"   ", true, "", {enhancing(3), punctuationChanged(3, 0)}},
        // Long white-space runs, before a mark and elsewhere.
        StepCase{"a" + std::string(40, ' ') + "\n, b" + std::string(40, '\t') + "c", true,
                 "A, b" + std::string(40, '\t') + "c", {}},
        StepCase{"", true, "", {P + "Punctuation enhancement skipped (enabled: true, empty: true)"}},
        StepCase{" hello ,world ", false, " hello ,world ",
                 {P + "Punctuation enhancement skipped (enabled: false, empty: false)"}}));

// ---------------------------------------------------------------- process

struct ProcessCase {
  std::string input;
  bool fillers;
  bool punctuation;
  std::string expected;
  // Compared exactly for every row, unlike the list in StepCase, so each row must give the full
  // sequence in order.
  Lines lines;
};

void PrintTo(const ProcessCase& c, std::ostream* os) { *os << '"' << c.input << '"'; }

class Process : public ::testing::TestWithParam<ProcessCase> {};

// The order shows in the counts as well as in the sequence of lines: the second step reports the
// length of what the first returned, not of the original input.
TEST_P(Process, RunsBothStepsInOrderAndLogs) {
  const ProcessCase& c = GetParam();
  LogCapture log;
  EXPECT_EQ(tp::process(c.input, c.fillers, c.punctuation), c.expected);
  EXPECT_THAT(log.messages(), ElementsAreArray(c.lines));
}

// The parentheses around each conditional are needed, since + binds more tightly than ?: and would
// otherwise join the strings first.
std::string called(bool fillers, bool punctuation, int n) {
  return X + "called (fillers: " + (fillers ? "true" : "false") + ", punctuation: " + (punctuation ? "true" : "false") +
         ", text: " + std::to_string(n) + " chars)";
}
const std::string modified = X + "complete \u2014 text was modified";
const std::string unchanged = X + "complete \u2014 no changes";

// In the first row 15 characters lose "um, " and become the 11 of "hello.world", then the added
// space makes 12. In the third row the first step leaves nothing, so the second is skipped
// although it is enabled. The closing line compares content: "um, ok" counts as modified at 6 ->
// 6. With both steps off, even the outer spaces survive.
INSTANTIATE_TEST_SUITE_P(
    Cases, Process,
    ::testing::Values(
        ProcessCase{"um, hello.world", true, true, "Hello. World",
                    {called(true, true, 15), removing(15), fillerChanged(15, 11), enhancing(11),
                     punctuationChanged(11, 12), modified}},
        ProcessCase{"I said um.", true, true, "I said.",
                    {called(true, true, 10), removing(10), fillerChanged(10, 8), enhancing(8),
                     punctuationChanged(8, 7), modified}},
        ProcessCase{"um", true, true, "",
                    {called(true, true, 2), removing(2), fillerChanged(2, 0),
                     P + "Punctuation enhancement skipped (enabled: true, empty: true)", modified}},
        ProcessCase{" um, so ", false, false, " um, so ",
                    {called(false, false, 8), F + "Filler removal skipped (enabled: false, empty: false)",
                     P + "Punctuation enhancement skipped (enabled: false, empty: false)", unchanged}},
        // Only the second step runs; the filler stays.
        ProcessCase{"um, ok", false, true, "Um, ok",
                    {called(false, true, 6), F + "Filler removal skipped (enabled: false, empty: false)",
                     enhancing(6), punctuationChanged(6, 6), modified}}));

// Counts are of user-perceived characters.
TEST(TextProcessorCounts, CountsUserPerceivedCharacters) {
  struct Case {
    std::string text;
    int count;
  };
  const Case cases[] = {
      {"\U0001F44D\U0001F3FD", 1},  // thumbs up with a skin-tone modifier
      {"e\u0301", 1},               // e with a combining acute accent
      {"\r\n", 1},
      {"a\r\nb", 3},
  };
  // Both steps are switched off so that the text passes through untouched; only the count in the
  // first log line matters here.
  for (const Case& c : cases) {
    LogCapture log;
    tp::process(c.text, false, false);
    // This must be an ASSERT: calling front() on an empty list is undefined, so the test has to
    // stop first.
    ASSERT_FALSE(log.messages().empty());
    EXPECT_EQ(log.messages().front(), called(false, false, c.count)) << c.text;
  }
}

// ---------------------------------------------------------------- duplicates

struct CollapseCase {
  std::string input;
  std::string expected;
  Lines lines;  // checked exactly, also when empty
};

void PrintTo(const CollapseCase& c, std::ostream* os) { *os << '"' << c.input << '"'; }

class CollapseAdjacentDuplicates : public ::testing::TestWithParam<CollapseCase> {};

// The log line marks more than removed repeats: "Hi.  There." logs 11 -> 10 for a narrowed gap.
// Trimming a lone sentence, as in "  Hello  ", logs nothing.
TEST_P(CollapseAdjacentDuplicates, ReturnsAndLogsAChange) {
  const CollapseCase& c = GetParam();
  LogCapture log;
  EXPECT_EQ(tp::collapseAdjacentDuplicates(c.input), c.expected);
  EXPECT_THAT(log.messages(), ElementsAreArray(c.lines));
}

std::string collapsed(int a, int b) { return D + std::to_string(a) + " -> " + std::to_string(b) + " chars"; }

INSTANTIATE_TEST_SUITE_P(
    Cases, CollapseAdjacentDuplicates,
    ::testing::Values(
        CollapseCase{"   ", "   ", {}},
        CollapseCase{"", "", {}},
        CollapseCase{"  Hello  ", "Hello", {}},
        CollapseCase{" A single sentence here. ", "A single sentence here.", {}},
        CollapseCase{"I went home. I went home. Then I slept.", "I went home. Then I slept.", {collapsed(39, 26)}},
        CollapseCase{"Okay. okay! Okay?", "Okay.", {collapsed(17, 5)}},
        CollapseCase{"Wait... wait... ok", "Wait... ok", {collapsed(18, 10)}},
        CollapseCase{"A. B. A.", "A. B. A.", {}},
        CollapseCase{"Hi.  There.", "Hi. There.", {collapsed(11, 10)}},
        CollapseCase{"Hello.\n\nWorld.", "Hello. World.", {collapsed(14, 13)}},
        CollapseCase{"Hello . Hello.", "Hello . Hello.", {}},
        CollapseCase{"Thank you thank you thank you.", "Thank you", {collapsed(30, 9)}},
        CollapseCase{"No, no.", "No,", {collapsed(7, 3)}},
        CollapseCase{"bye bye bye", "bye", {collapsed(11, 3)}},
        CollapseCase{"ha ha ha ha", "ha", {collapsed(11, 2)}},
        CollapseCase{"Yes yes. Yes yes.", "Yes", {collapsed(17, 3)}},
        CollapseCase{"So we start. So we start. so we start", "So we start.", {collapsed(37, 12)}},
        CollapseCase{"one two three one two three one two", "one two three one two three one two", {}},
        CollapseCase{"I said no no", "I said no no", {}},
        // CR LF is one character and no separator: two words, not four.
        CollapseCase{"a\r\nb a\r\nb", "a\r\nb", {collapsed(7, 3)}},
        // The gap ends inside a space that carries a combining mark, so there
        // is no cut there and the two spaces stay.
        CollapseCase{"Hi.  \u0301Hi.", "Hi.  \u0301Hi.", {}},
        // Keys compare by canonical equivalence (precomposed and decomposed é).
        CollapseCase{"Caf\u00E9. cafe\u0301.", "Caf\u00E9.", {collapsed(11, 5)}}));

// ---------------------------------------------------------------- closing mark

struct TerminalCase {
  std::string input;
  std::string expected;
  // Expected for the raw input, not for the result. It can be true where no question mark is
  // added: "Who said it." keeps its full stop.
  bool interrogative;
};

void PrintTo(const TerminalCase& c, std::ostream* os) { *os << '"' << c.input << '"'; }

class TerminalPunctuation : public ::testing::TestWithParam<TerminalCase> {};

TEST_P(TerminalPunctuation, EndsTheTextAndDetectsQuestions) {
  const TerminalCase& c = GetParam();
  LogCapture log;
  EXPECT_EQ(tp::ensureTerminalPunctuation(c.input), c.expected);
  EXPECT_EQ(tp::startsWithInterrogative(c.input), c.interrogative);
  // Neither function may log. The concurrency test relies on this too, as it expects exactly seven
  // lines a round from the other two calls.
  EXPECT_TRUE(log.messages().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TerminalPunctuation,
    ::testing::Values(
        TerminalCase{"", "", false}, TerminalCase{"   ", "   ", false},
        TerminalCase{"what time is it", "what time is it?", true},
        TerminalCase{"HOW are you", "HOW are you?", true},
        TerminalCase{"  hello  ", "hello.", false},
        TerminalCase{"Is it ok\n", "Is it ok?", true},
        TerminalCase{"Done.", "Done.", false}, TerminalCase{"why?", "why?", false},
        TerminalCase{"Really\u2026", "Really\u2026", false}, TerminalCase{"(aside)", "(aside)", false},
        TerminalCase{"He said \u201Chi\u201D", "He said \u201Chi\u201D", false},
        TerminalCase{" Well, ", "Well,", false}, TerminalCase{"Who said it.", "Who said it.", true},
        TerminalCase{"It costs $5", "It costs $5.", false},
        TerminalCase{"{aside}", "{aside}.", false},
        TerminalCase{"\u00ABaside\u00BB", "\u00ABaside\u00BB.", false},
        TerminalCase{"Who", "Who?", true}, TerminalCase{"Whoever", "Whoever.", false},
        TerminalCase{"What's up", "What's up.", false},
        TerminalCase{"Don't you know", "Don't you know?", true},
        TerminalCase{"Don\u2019t you know", "Don\u2019t you know.", false},
        TerminalCase{"what, exactly", "what, exactly.", false},
        TerminalCase{"what?", "what?", false},
        TerminalCase{"Could you\tcall", "Could you\tcall?", true},
        // CR LF does not separate words: the first word is "is\r\nit".
        TerminalCase{"is\r\nit", "is\r\nit.", false},
        // The Greek question mark is canonically a semicolon: a closing mark,
        // and part of the first word.
        TerminalCase{"Why\u037E", "Why\u037E", false},
        // A closing mark with a combining accent is another character.
        TerminalCase{"Done.\u0301", "Done.\u0301.", false}));

// Lower-casing ignores the process's locale: under Turkish rules "IS" would
// become "ıs" and miss the word list.
TEST(TextProcessorCase, LowerCasingIsLocaleIndependent) {
  // The default locale is shared by the whole process, so it is saved here and put back at the
  // end; otherwise later tests would run under Turkish rules.
  const icu::Locale saved = icu::Locale::getDefault();
  // ICU calls do nothing when handed a status that already holds a failure, so it has to start as
  // U_ZERO_ERROR.
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
  ASSERT_TRUE(U_SUCCESS(status));
  EXPECT_TRUE(tp::startsWithInterrogative("IS IT OK"));
  EXPECT_EQ(tp::ensureTerminalPunctuation("DID IT WORK"), "DID IT WORK?");
  EXPECT_EQ(tp::collapseAdjacentDuplicates("IT IS. it is."), "IT IS.");
  // The checks above are EXPECTs, which do not leave the test on failure, so the locale is
  // restored even when one of them fails.
  icu::Locale::setDefault(saved, status);
}

// ---------------------------------------------------------------- bad input

using tavelo::testing::isValidUtf8;

TEST(TextProcessorInput, InvalidUtf8ComesOutValid) {
  // In order: bytes that never occur in UTF-8 with a cut-off lead byte at the end, a three-byte
  // sequence missing its last byte, an encoded surrogate, a lone continuation byte, and a value
  // just above U+10FFFF.
  const std::string inputs[] = {"\xFF\xFEum, so.\xC3", "bye \xE2\x82 bye", "\xED\xA0\x80 what is it", "\x80", "ok\xF4\x90\x80\x80."};
  for (const std::string& input : inputs) {
    // The disabled paths are covered as well, since a step that is switched off must still return
    // valid UTF-8.
    for (bool a : {false, true}) {
      for (bool b : {false, true}) EXPECT_TRUE(isValidUtf8(tp::process(input, a, b)));
      EXPECT_TRUE(isValidUtf8(tp::removeFillerWords(input, a)));
      EXPECT_TRUE(isValidUtf8(tp::enhancePunctuation(input, a)));
    }
    EXPECT_TRUE(isValidUtf8(tp::collapseAdjacentDuplicates(input)));
    EXPECT_TRUE(isValidUtf8(tp::ensureTerminalPunctuation(input)));
    // Returns no text to validate; the call only has to get through the malformed bytes.
    tp::startsWithInterrogative(input);
  }
  // A disabled step returns valid input as it is, but a malformed byte is still replaced by
  // U+FFFD. The filler stays, which shows that only the repair took place.
  EXPECT_EQ(tp::removeFillerWords("\xFFum", false), "\uFFFDum");
  // The replacement character is not a closing mark, so a full stop follows it.
  EXPECT_EQ(tp::ensureTerminalPunctuation("\xFF"), "\uFFFD.");
}

}  // namespace

#include <tavelo/Transcription/HallucinationFilter.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/uregex.h>

#include "Transcription/HallucinationPatterns.hpp"
#include "Text/RegularExpressionICU.hpp"

namespace tavelo {
namespace {

namespace HF = HallucinationFilter;

std::vector<std::string> wordList(std::string_view pattern) {
  const auto open = pattern.find("(?:");
  const auto close = pattern.find(')', open);
  std::vector<std::string> words;
  std::string_view list = pattern.substr(open + 3, close - open - 3);
  for (std::size_t start = 0;;) {
    const auto bar = list.find('|', start);
    words.emplace_back(list.substr(start, bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return words;
}

TEST(HallucinationFilter, PatternsAreTheListedOnesJoinedIntoOneAlternation) {
  EXPECT_EQ(HF::kHallucinationPatterns[28].size(), 801u);
  EXPECT_EQ(HF::kHallucinationPatterns[29].size(), 714u);

  // The parenthesis list is the first 91 words of the bracket list.
  const auto brackets = wordList(HF::kHallucinationPatterns[28]);
  const auto parentheses = wordList(HF::kHallucinationPatterns[29]);
  ASSERT_EQ(brackets.size(), 100u);
  ASSERT_EQ(parentheses.size(), 91u);
  EXPECT_TRUE(std::equal(parentheses.begin(), parentheses.end(), brackets.begin()));
  EXPECT_EQ(brackets[91], "speech");
  EXPECT_EQ(brackets[99], "audio");

  const RegularExpression* hallucinations = HF::hallucinationRegex();
  const RegularExpression* spaces = HF::multiSpaceRegex();
  ASSERT_NE(hallucinations, nullptr);
  ASSERT_NE(spaces, nullptr);
  std::string joined;
  for (std::string_view p : HF::kHallucinationPatterns) joined += (joined.empty() ? "" : "|") + std::string(p);
  EXPECT_EQ(hallucinations->pattern(), joined);
  EXPECT_EQ(spaces->pattern(), " {2,}");

  // Built once: every access, also through strip, sees the same objects.
  HF::strip("[music] hello");
  EXPECT_EQ(HF::hallucinationRegex(), hallucinations);
  EXPECT_EQ(HF::multiSpaceRegex(), spaces);
}

struct StripCase {
  std::string input;
  std::string expected;
};

TEST(HallucinationFilter, StripCases) {
  const std::string a39(39, 'a');
  const std::string a40(40, 'a');
  const StripCase cases[] = {
      // Markers, in any letter case.
      {"[BLANK_AUDIO]", ""},
      {"[Blank_Audio]", ""},
      {"[NO SPEECH]", ""},
      {"(Blank Audio)", ""},
      {"  [blank_audio]\n", ""},
      // Closing phrases only with their full stop, anywhere.
      {"THANK YOU. See you", "See you"},
      {"We said thank you. Then left", "We said Then left"},
      {"Thank you", "Thank you"},
      {"Thanks for watching.", ""},
      {"Thanks for watching", "Thanks for watching"},
      // The single words only as the whole text; a leading space keeps them,
      // since removal comes before the trim. "$" also matches before a
      // final line feed.
      {"Go.", ""},
      {"stop.", ""},
      {"START.", ""},
      {"Go.\n", ""},
      {"Go. Now", "Go. Now"},
      {"Let's go.", "Let's go."},
      {" Go.", "Go."},
      // Sound captions.
      {"(Bell)", ""},
      {"(KEYBOARD) typed", "typed"},
      {"Hello [MUSIC] world", "Hello world"},
      {"[upbeat music playing]", ""},
      {"(door slams)", ""},
      // At most 40 characters between a bracket and the listed word.
      {"[" + a39 + " music]", ""},
      {"[" + a40 + " music]", "[" + a40 + " music]"},
      {"[music " + a39 + "]", ""},
      {"[music " + a40 + "]", "[music " + a40 + "]"},
      {"(" + a39 + " music)", ""},
      {"(" + a40 + " music)", "(" + a40 + " music)"},
      // A tag never spans a line feed.
      {"[music\n]", "[music\n]"},
      {"(\nmusic)", "(\nmusic)"},
      // Whole words only.
      {"[musician]", "[musician]"},
      {"(Musicians)", "(Musicians)"},
      // Words of the bracket list only.
      {"[speaking foreign language]", ""},
      {"(speaking foreign language)", "(speaking foreign language)"},
      {"[inaudible]", ""},
      {"(inaudible)", "(inaudible)"},
      // Web addresses up to the next whitespace.
      {"see www.example.com/a?b=1 now", "see now"},
      {"see WWW.Example.COM", "see"},
      {"www.example.c", "www.example.c"},
      {"go to https://example.com/x\tnow", "go to \tnow"},
      {"HTTP://EXAMPLE.COM", ""},
      // Only runs of U+0020 collapse.
      {"a    b", "a b"},
      {"a \t b", "a \t b"},
      {"a\t\tb", "a\t\tb"},
      {"a\u00A0\u00A0b", "a\u00A0\u00A0b"},
      // The trim takes the whole whitespace and newline set.
      {"\u2003\u0085hello\u00A0\r\n", "hello"},
      {"", ""},
      // Invalid UTF-8 reads as U+FFFD.
      {"caf\xC3 [music]", "caf\xEF\xBF\xBD"},
      {"\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const StripCase& c : cases) {
    EXPECT_EQ(HF::strip(c.input), c.expected) << "input: \"" << c.input << '"';
  }
}

TEST(RegularExpression, ReplacesEveryMatchWithTemplateOrRejectsBadPattern) {
  auto swap = RegularExpressionAccess::compile(R"((\w+)@(\w+))", 0);
  ASSERT_NE(swap, nullptr);
  EXPECT_EQ(swap->replacingMatches("a@b, cd@ef", "$2@$1"), "b@a, ef@cd");
  EXPECT_EQ(swap->replacingMatches("no match", "$2"), "no match");
  EXPECT_EQ(RegularExpressionAccess::compile("(unclosed", UREGEX_CASE_INSENSITIVE), nullptr);
}

}  // namespace
}  // namespace tavelo

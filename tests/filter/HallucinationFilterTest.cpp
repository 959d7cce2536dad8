#include <tavelo/Transcription/HallucinationFilter.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/uregex.h>

#include "Transcription/HallucinationPatterns.hpp"
#include "Text/RegularExpressionICU.hpp"
#include "Text/UnicodeText.hpp"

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

// ---------------------------------------------------------------- bounded time

std::string joinedPatterns() {
  std::string joined;
  for (std::string_view p : HF::kHallucinationPatterns) joined += (joined.empty() ? "" : "|") + std::string(p);
  return joined;
}

// The filter's expressions compiled again without a time limit, and strip
// done with them.
struct Unbounded {
  std::unique_ptr<RegularExpression> hallucinations =
      RegularExpressionAccess::compile(joinedPatterns(), UREGEX_CASE_INSENSITIVE);
  std::unique_ptr<RegularExpression> spaces = RegularExpressionAccess::compile(HF::kMultiSpacePattern, 0);

  std::string strip(std::string_view text) const {
    return text::trimWhitespaceAndNewlines(spaces->replacingMatches(hallucinations->replacingMatches(text, ""), " "));
  }
};

// Dictation-like sentences with the fragments the filter removes, as the
// benchmark makes them.
std::string transcriptText(std::size_t size) {
  static const char* const words[] = {"the",   "meeting", "is",      "moved",  "to",        "Thursday", "please",
                                      "send",  "me",      "notes",   "and",    "we",        "review",   "music",
                                      "sound", "https",   "window",  "click",  "keyboard",  "laughing", "so"};
  static const char* const fragments[] = {" [Music] ",   " Thank you. ", " (Bell) ", " [BLANK_AUDIO] ",
                                          " (keyboard clicking) ", " www.example.com/page ",
                                          " https://example.org/x?y=1 ", "  "};
  std::string text;
  uint32_t state = 12345;
  auto next = [&state] { return state = state * 1664525u + 1013904223u; };
  while (text.size() < size) {
    const uint32_t r = next();
    if (r % 29 == 0) {
      text += fragments[(r >> 8) % std::size(fragments)];
    } else {
      text += words[(r >> 8) % std::size(words)];
      text += (r >> 4) % 13 == 0 ? ". " : " ";
    }
  }
  return text;
}

// Text made of pieces that the alternatives start on, in random order.
std::string randomText(std::mt19937& random, std::size_t pieces) {
  static const char* const parts[] = {"[",   "]",     "(",      ")",  "music", "Sound", "www.", "http://", "https://",
                                      ".",   "com",   "/",      " ",  "  ",    "\n",    "\t",   "Thank you.", "Go.",
                                      "a",   "Zq",    "\u00E9", "-",  "_",     "1",     "^",    "BLANK_AUDIO", "\xFF"};
  std::string text;
  for (std::size_t i = 0; i < pieces; ++i) text += parts[random() % std::size(parts)];
  return text;
}

TEST(HallucinationFilter, TimeLimitChangesNoResultOnOrdinaryOrRandomText) {
  const Unbounded unbounded;
  ASSERT_NE(unbounded.hallucinations, nullptr);
  std::vector<std::string> texts = {"Hello [MUSIC] world. Thank you.", "see www.example.com/a?b=1 now", "Go.",
                                    transcriptText(1024), transcriptText(64 * 1024), transcriptText(1024 * 1024)};
  std::mt19937 random(20260101);
  for (int i = 0; i < 300; ++i) texts.push_back(randomText(random, random() % 400));
  texts.push_back(randomText(random, 30000));
  for (const std::string& text : texts) {
    EXPECT_EQ(HF::strip(text), unbounded.strip(text)) << text.substr(0, 200);
    EXPECT_EQ(HF::hallucinationRegex()->replacingMatches(text, ""), unbounded.hallucinations->replacingMatches(text, ""))
        << text.substr(0, 200);
  }
}

// Runs `work` on a thread of its own; nothing when it has not finished within
// a minute, a guard against a hang rather than a measure of speed.
std::optional<std::string> finishedWithinAMinute(std::function<std::string()> work) {
  auto done = std::make_shared<std::promise<std::string>>();
  auto result = done->get_future();
  std::thread([done, work = std::move(work)] { done->set_value(work()); }).detach();
  if (result.wait_for(std::chrono::minutes(1)) != std::future_status::ready) return std::nullopt;
  return result.get();
}

TEST(HallucinationFilter, AWebAddressRunThatNeverCompletesLeavesTheRemovalOut) {
  // 64 KiB of "www." that never reaches a top-level domain: quadratic work for
  // the web-address alternative, so the limit stops it and the marker stays.
  std::string run;
  while (run.size() < 64 * 1024) run += "www.1";
  const std::string text = "[BLANK_AUDIO]   " + run + "  ";
  const auto stripped = finishedWithinAMinute([&text] { return HF::strip(text); });
  ASSERT_TRUE(stripped.has_value()) << "strip did not return";
  EXPECT_EQ(*stripped, "[BLANK_AUDIO] " + run);
  const auto removed = finishedWithinAMinute([&text] { return HF::hallucinationRegex()->replacingMatches(text, ""); });
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, text);
}

TEST(RegularExpression, TimeLimitLeavesTheTextAsItIsOnceExceeded) {
  // Exponential backtracking: no match is ever found, and only the limit ends the run.
  auto nested = RegularExpressionAccess::compile("(a+)+b", 0, MatchTimeLimit{.fixed = 1, .perKiB = 0});
  ASSERT_NE(nested, nullptr);
  const std::string hopeless = "x" + std::string(40, 'a') + "c";
  EXPECT_EQ(*finishedWithinAMinute([&] { return nested->replacingMatches(hopeless, "-"); }), hopeless);
  // Within the limit, every match is replaced.
  EXPECT_EQ(nested->replacingMatches("ab x aab", "-"), "- x -");
  EXPECT_EQ(RegularExpressionAccess::timeLimit(*nested)->fixed, 1);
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

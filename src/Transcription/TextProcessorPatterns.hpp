// The text processor's patterns in ICU syntax, with their flags, in one table
// so that the library and the benchmarks compile the same ones.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <unicode/uregex.h>

namespace tavelo::TextProcessor::detail {

enum PatternId : std::size_t {
  fillerWord,
  commaEnclosedDiscourse,
  sentenceOpener,
  leadingComma,
  commaAfterSentenceEnd,
  doubledComma,
  spaceRun,
  spaceBeforeMark,
  spaceBeforeMarkInLongRuns,
  markThenLetter,
  sentenceEndThenLowercase,
  standaloneI,
  sentenceGap,
  patternCount
};

struct PatternSource {
  std::string_view pattern;
  std::uint32_t flags;
};

inline constexpr std::array<PatternSource, patternCount> kPatternSources{{
    {"\\b(um|uh|hmm|hm|mm)\\b,?\\s*", UREGEX_CASE_INSENSITIVE},
    {",\\s*(like|you know|basically|actually|I mean|right)\\s*,", UREGEX_CASE_INSENSITIVE},
    {"(?:^|(?<=[.!?]\\s))(Like|So|Basically|Actually|Right|I mean),\\s+", UREGEX_CASE_INSENSITIVE},
    {"^\\s*,\\s*", 0},
    {"([.!?]\\s*),\\s*", 0},
    {",\\s*,", 0},
    {" {2,}", 0},
    {"\\s+([.!?,;:])", 0},
    // Matches exactly what the one above matches: a match can only begin where
    // a white-space run begins, since any later part of the run is followed by
    // the same character. The plain form rescans a run from each of its
    // positions, which is quadratic in the run's length; this one scans it
    // once but costs more on ordinary text.
    {"(?<!\\s)\\s++([.!?,;:])", 0},
    {"([.!?,;:])\\s*([A-Za-z])", 0},
    {"([.!?])\\s+([a-z])", 0},
    {"(?<=\\s)i(?=\\s|[.!?,;:]|$)|^i(?=\\s|[.!?,;:]|$)", 0},
    {"(?<=[.!?])\\s+", 0},
}};

}  // namespace tavelo::TextProcessor::detail

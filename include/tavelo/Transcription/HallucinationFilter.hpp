// Fragments that a Whisper-family model emits although nobody said them:
// blank-audio markers, sound captions, stock closing phrases, lone command
// words and web addresses.
#pragma once

#include <string>
#include <string_view>

#include <tavelo/Export.hpp>
#include <tavelo/Text/RegularExpression.hpp>

namespace tavelo::HallucinationFilter {

// Any known hallucination, case-insensitive. Built on first use, once per
// process, and shared; nullptr when it failed to build, in which case the
// removal step is left out. Both expressions bound the matching work on one
// text (a fixed budget plus a share for each KiB); a text that needs more is
// left as it is, as if the expression had not been built.
TAVELO_EXPORT const RegularExpression* hallucinationRegex();

// Runs of two or more U+0020 spaces. Built and shared like the other;
// nullptr when it failed to build.
TAVELO_EXPORT const RegularExpression* multiSpaceRegex();

// Removes every hallucination, collapses space runs into one space and
// trims whitespace and newline characters from both ends, in that order.
TAVELO_EXPORT std::string strip(std::string_view text);

}  // namespace tavelo::HallucinationFilter

// Where the text processor gets its compiled patterns. The library always
// uses the cache; compiling per call is kept so that the benchmarks can show
// what the cache saves.
#pragma once

#include <string>
#include <string_view>

namespace tavelo::TextProcessor::detail {

enum class PatternSource { cached, compiledPerCall };

std::string process(std::string_view text, bool removeFillers, bool enhancePunctuation, PatternSource source);

}  // namespace tavelo::TextProcessor::detail

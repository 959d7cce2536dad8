// Transcript clean-up for callers that ask for it: filler words, punctuation
// and capitals, repeated sentences or word blocks, and a closing mark. Text
// goes in and out as UTF-8 (invalid bytes read as U+FFFD). Every function may
// be called from any thread, also at the same time. The filler, punctuation
// and duplicate steps write their progress to the shared system log.
#pragma once

#include <string>
#include <string_view>

#include <tavelo/Export.hpp>

namespace tavelo::TextProcessor {

// Filler removal, then punctuation enhancement, each with its own flag.
TAVELO_EXPORT std::string process(std::string_view text, bool removeFillers, bool enhancePunctuation);
TAVELO_EXPORT std::string removeFillerWords(std::string_view text, bool enabled);
TAVELO_EXPORT std::string enhancePunctuation(std::string_view text, bool enabled);
// Drops a sentence that repeats the one before it, then reduces a text made of
// one word block said two or more times to that block.
TAVELO_EXPORT std::string collapseAdjacentDuplicates(std::string_view text);
// The trimmed text, with "?" or "." appended unless it already ends in a
// closing mark.
TAVELO_EXPORT std::string ensureTerminalPunctuation(std::string_view text);
// Whether the first word, lower-cased, is a question word.
TAVELO_EXPORT bool startsWithInterrogative(std::string_view text);

}  // namespace tavelo::TextProcessor

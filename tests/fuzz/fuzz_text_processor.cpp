// Arbitrary bytes through every text-processor function: no crash, no
// sanitizer report, and valid UTF-8 out, in the results and in the log lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <tavelo/SharedLogger.hpp>
#include <tavelo/Transcription/TextProcessor.hpp>

#include "../text/Utf8Check.hpp"

namespace {

// Longer inputs only slow the search down; the functions are linear or close.
constexpr std::size_t kMaxInput = 4096;

void check(std::string_view s) {
  if (!tavelo::testing::isValidUtf8(s)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto sink = tavelo::SharedLog::addSink(
      [](std::string_view, std::string_view, std::string_view message) { check(message); });
  (void)sink;
  if (size == 0 || size > kMaxInput) return 0;
  const uint8_t flags = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  namespace tp = tavelo::TextProcessor;

  check(tp::process(text, flags & 1, flags & 2));
  check(tp::removeFillerWords(text, flags & 4));
  check(tp::enhancePunctuation(text, flags & 8));
  const std::string collapsed = tp::collapseAdjacentDuplicates(text);
  check(collapsed);
  check(tp::ensureTerminalPunctuation(text));
  (void)tp::startsWithInterrogative(text);
  // Collapsing only drops and joins; each invalid byte may grow to U+FFFD.
  if (collapsed.size() > text.size() * 3) std::abort();
  return 0;
}

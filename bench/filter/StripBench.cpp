// Throughput of HallucinationFilter::strip over a transcript-sized text, and
// its time on a run of text that makes the matching work quadratic.
#include <tavelo/Transcription/HallucinationFilter.hpp>

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

namespace {

// About 1 MiB of dictation-like sentences, with the fragments the filter
// removes sprinkled in at a realistic rate.
std::string transcriptText() {
  static const char* const words[] = {
      "the",     "meeting", "is",      "moved",   "to",       "Thursday", "please",  "send",    "me",
      "notes",   "and",     "we",      "should",  "review",   "budget",   "before",  "launch",  "of",
      "project", "music",   "team",    "called",  "yesterday", "about",   "sounds",  "good",    "thanks",
      "https",   "window",  "started", "going",   "stopped",  "click",    "keyboard", "laughing", "so"};
  static const char* const fragments[] = {
      " [Music] ", " Thank you. ", " (Bell) ", " [BLANK_AUDIO] ", " (keyboard clicking) ",
      " www.example.com/page ", " https://example.org/x?y=1 ", "  "};
  std::string text;
  // A fixed starting value makes the text identical in every run, so results can be compared. The
  // generator relies on unsigned arithmetic wrapping at 32 bits.
  uint32_t state = 12345;
  auto next = [&state] { return state = state * 1664525u + 1013904223u; };
  // The size is tested before each piece is added, so the text ends at 1 MiB or a few bytes beyond
  // it.
  while (text.size() < (1u << 20)) {
    const uint32_t r = next();
    if (r % 97 == 0) {
      // The low bits of such a generator repeat after short periods, so the index is taken from
      // the higher ones.
      text += fragments[(r >> 8) % std::size(fragments)];
      continue;
    }
    text += words[(r >> 8) % std::size(words)];
    // About one word in 13 ends a sentence.
    text += (r >> 4) % 13 == 0 ? ". " : " ";
  }
  return text;
}

void BM_Strip(benchmark::State& state) {
  // Built before the loop, so that generating the text is not timed.
  const std::string text = transcriptText();
  for (auto _ : state) {
    std::string out = tavelo::HallucinationFilter::strip(text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Strip)->Unit(benchmark::kMillisecond);

// 64 KiB of "www." addresses that never reach a top-level domain: quadratic
// for the web-address alternative, cut short by the expressions' time limit
// (the removal is then left out). The goal is well under half a second.
void BM_StripWebAddressRun(benchmark::State& state) {
  std::string text;
  while (text.size() < 64 * 1024) text += "www.1";
  for (auto _ : state) {
    std::string out = tavelo::HallucinationFilter::strip(text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_StripWebAddressRun)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// process() with both steps on, on one sentence and on a long transcript,
// with the library's cached patterns against the same call plus compiling the
// patterns it runs, as it would cost if every step compiled its own. Lines
// still go through the shared log (no sink attached). Prints the ratio of the
// two for each text after the usual table.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <tavelo/Transcription/TextProcessor.hpp>

#include "Text/RegularExpressionICU.hpp"
#include "Text/UnicodeText.hpp"
#include "Transcription/TextProcessorPatterns.hpp"

namespace {

namespace detail = tavelo::TextProcessor::detail;

enum class PatternSource { cached, compiledPerCall };

// The patterns that one process() call with both steps on runs: the filler
// step's seven and the punctuation step's five (the space-run pattern twice).
constexpr detail::PatternId kPatternsOfOneCall[] = {
    detail::fillerWord,      detail::commaEnclosedDiscourse, detail::sentenceOpener, detail::leadingComma,
    detail::commaAfterSentenceEnd, detail::doubledComma,     detail::spaceRun,       detail::spaceBeforeMark,
    detail::markThenLetter,  detail::sentenceEndThenLowercase, detail::standaloneI,  detail::spaceRun};

void compilePatternsOfOneCall() {
  for (detail::PatternId id : kPatternsOfOneCall) {
    auto compiled = tavelo::RegularExpressionAccess::compile(detail::kPatternSources[id].pattern,
                                                             detail::kPatternSources[id].flags);
    benchmark::DoNotOptimize(compiled);
  }
}

// 100 characters, with fillers, a missing space and lower-case starts to repair.
const std::string& sentence() {
  static const std::string text = [] {
    std::string s = "um, so i went to the store.and then, like, i bought some apples , pears and a melon for";
    while (s.size() < 99) s += " x";
    return s.substr(0, 99) + ".";
  }();
  return text;
}

const std::string& transcript() {
  static const std::string text = [] {
    const std::vector<std::string> words{"so", "we", "went", "um", "to", "the", "market", "and", "i", "think",
                                         "it", "was", "like", "really", "good", "uh", "then", "home"};
    std::string s;
    for (int i = 0; i < 10000; ++i) {
      if (i > 0) s += (i % 12 == 0) ? ". " : (i % 7 == 0 ? " , " : " ");
      s += words[static_cast<std::size_t>(i * 7 + i / 5) % words.size()];
    }
    return s + ".";
  }();
  return text;
}

void run(benchmark::State& state, const std::string& text, PatternSource source) {
  for (auto _ : state) {
    if (source == PatternSource::compiledPerCall) compilePatternsOfOneCall();
    std::string out = tavelo::TextProcessor::process(text, true, true);
    benchmark::DoNotOptimize(out);
  }
}

// Five repetitions each: the ratios use the medians, which a busy machine
// disturbs less than the means.
BENCHMARK_CAPTURE(run, sentence/cached, sentence(), PatternSource::cached)
    ->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK_CAPTURE(run, sentence/compiledPerCall, sentence(), PatternSource::compiledPerCall)
    ->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK_CAPTURE(run, transcript/cached, transcript(), PatternSource::cached)
    ->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK_CAPTURE(run, transcript/compiledPerCall, transcript(), PatternSource::compiledPerCall)
    ->Unit(benchmark::kMillisecond)->Repetitions(5);

// Keeps the time per call of every repetition, in nanoseconds, and prints the
// medians and their ratio for each text.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      nanos_[run.run_name.function_name].push_back(
          run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations));
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void printRatios() const {
    std::printf("\nmedian time per call of process(text, true, true):\n");
    for (const char* text : {"sentence", "transcript"}) {
      const double cached = median("run/" + std::string(text) + "/cached");
      const double perCall = median("run/" + std::string(text) + "/compiledPerCall");
      if (cached <= 0 || perCall <= 0) continue;
      std::printf("%-10s cached %10.2f us   compiled per call %10.2f us   ratio %.2fx\n", text, cached / 1e3,
                  perCall / 1e3, perCall / cached);
    }
  }

 private:
  double median(const std::string& name) const {
    const auto found = nanos_.find(name);
    if (found == nanos_.end() || found->second.empty()) return 0;
    std::vector<double> times = found->second;
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
  }

  std::map<std::string, std::vector<double>> nanos_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("sentence: %zu characters; transcript: %zu characters\n",
              tavelo::text::graphemeCount(sentence()), tavelo::text::graphemeCount(transcript()));
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}

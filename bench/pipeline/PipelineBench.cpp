// The transcription pipeline's own cost on 30 s of audio, with a speech
// engine that answers at once, against the engine call alone. The last line
// printed is the overhead per call.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include <tavelo/Transcription/TranscriptionEngine.hpp>

namespace {

// Runs the same instant speech engine twice, once behind the full transcription engine and once
// called directly, so that the difference is the cost of the pipeline. Fixture prepares a model
// folder and a loaded engine for the first case. Collect picks both times out of the reported
// results and leaves them in two globals, which main subtracts after the run. At 16,000 samples a
// second, 30 s are 480,000 samples.
constexpr std::size_t kSamples = 30 * 16000;

// Used by both benchmarks, so its own small cost cancels in the subtraction.
class InstantEngine final : public tavelo::SpeechEngine {
 public:
  std::vector<tavelo::TranscriptionResult> transcribe(std::span<const float> audio,
                                                      const tavelo::DecodingOptions& options) override {
    // Makes the compiler treat the inputs as used, although the answer does not depend on them.
    benchmark::DoNotOptimize(audio.data());
    benchmark::DoNotOptimize(&options);
    tavelo::TranscriptionResult result;
    result.text = " so we agreed to ship the release on Monday, and then review the notes. ";
    return {result};
  }
};

class InstantFactory final : public tavelo::SpeechEngineFactory {
 public:
  std::shared_ptr<tavelo::SpeechEngine> create(const tavelo::SpeechEngineConfiguration&) override {
    return std::make_shared<InstantEngine>();
  }
  std::filesystem::path download(const tavelo::SpeechEngineDownloadRequest&) override { return {}; }
};

class Paths final : public tavelo::TranscriptionPathProvider {
 public:
  explicit Paths(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path modelDirectory() const override { return root_; }

 private:
  std::filesystem::path root_;
};

std::vector<float> audio() {
  std::vector<float> samples(kSamples);
  // The remainder runs from 0 to 2000, which maps to -0.3 up to 0.3. For i = 1 it is 1916, giving
  // about 0.275.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * static_cast<float>((i * 7919) % 2001) / 1000.0f - 0.3f;
  return samples;
}

struct Fixture {
  Fixture() {
    root = std::filesystem::temp_directory_path() / ("tavelo-bench-pipeline-" + std::to_string(::getpid()));
    for (const char* bundle : {"AudioEncoder.mlmodelc", "MelSpectrogram.mlmodelc", "TextDecoder.mlmodelc"}) {
      std::filesystem::create_directories(root / "example_whisper-base.en" / bundle);
    }
    engine = tavelo::TranscriptionEngine::create(
        std::make_shared<Paths>(root), [](const std::string&) {}, [](const std::string&, const std::string&) {},
        [] { return 0.0; }, {}, [] { return false; }, std::make_shared<InstantFactory>());
    engine->loadModel().get();
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::filesystem::path root;
  std::shared_ptr<tavelo::TranscriptionEngine> engine;
};

// Nanoseconds per call, written by Collect; a benchmark that was filtered out leaves its value at
// 0.
double pipelineNs = 0;
double engineNs = 0;


void BM_TranscribePipeline(benchmark::State& state) {
  // The library may call this function several times while it settles on an iteration count; being
  // static, the engine is loaded once.
  static Fixture fixture;
  const auto samples = audio();
  // Waiting on the future puts the hand-over to the worker and back inside the measured time.
  for (auto _ : state) benchmark::DoNotOptimize(fixture.engine->transcribe(samples).get());
}

void BM_EngineCallAlone(benchmark::State& state) {
  InstantEngine engine;
  const auto samples = audio();
  for (auto _ : state) {
    // What the pipeline cannot avoid: handing the samples to a worker and the decode itself.
    std::vector<float> copy(samples);
    benchmark::DoNotOptimize(engine.transcribe(copy, tavelo::DecodingOptions{}));
  }
}

// Real time is needed because the calling thread's CPU time would leave out work done on other
// threads.
BENCHMARK(BM_TranscribePipeline)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_EngineCallAlone)->Unit(benchmark::kMicrosecond)->UseRealTime();

class Collect : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // With repetitions, the median stands for the benchmark.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      const double ns = run.GetAdjustedRealTime() * 1e3;  // reported in microseconds
      // Names are matched by their beginning because the library appends suffixes to them. With
      // repetitions the median arrives after the single runs and overwrites their values.
      if (run.benchmark_name().starts_with("BM_TranscribePipeline")) pipelineNs = ns;
      if (run.benchmark_name().starts_with("BM_EngineCallAlone")) engineNs = ns;
    }
    // Passes the runs on, so that the usual table is still printed.
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collect reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Nanoseconds to milliseconds: 250,000 ns against 50,000 ns prints 0.200.
  std::printf("pipeline overhead per call on 30 s of audio: %.3f ms (goal: under 1 ms)\n",
              (pipelineNs - engineNs) / 1e6);
  return 0;
}

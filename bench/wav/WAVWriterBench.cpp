// write16k of ten minutes of audio against a plain write of the same number
// of bytes, to the same folder and in the same run.
#include <tavelo/Audio/WAVWriter.hpp>

#include <cmath>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "PlainWrite.hpp"
#include "support/TempDir.hpp"

namespace {

constexpr std::size_t kSamples = 16000 * 600;
constexpr std::size_t kFileBytes = 44 + 2 * kSamples;

const tavelo::testing::TempDir& folder() {
  static const tavelo::testing::TempDir dir;
  return dir;
}

void BM_Write16k(benchmark::State& state) {
  std::vector<float> samples(kSamples);
  for (std::size_t i = 0; i < kSamples; ++i) samples[i] = 0.8f * std::sin(static_cast<float>(i) * 0.0173f);
  const auto path = folder().path() / "ours.wav";
  for (auto _ : state) tavelo::WAVWriter::write16k(samples, path);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_Write16k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainWrite(benchmark::State& state) {
  const std::vector<unsigned char> bytes(kFileBytes, 0x5A);
  const auto path = folder().path() / "plain.wav";
  for (auto _ : state) {
    if (!plainWrite(path, bytes.data(), bytes.size())) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

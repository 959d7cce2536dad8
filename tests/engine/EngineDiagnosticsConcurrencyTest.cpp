// Real threads: diagnostic calls overlapping each other and the full path.
#include <gtest/gtest.h>

#include <tavelo/Transcription/TranscriptionEngine.hpp>

#include "support/EngineFixture.hpp"

namespace tavelo {
namespace {

using testing::EngineFixture;
using testing::Gate;
using testing::makeCompleteModelFolder;
using testing::textResult;

TEST_F(EngineFixture, DiagnosticCallsOverlapEachOtherAndTheFullPath) {
  makeCompleteModelFolder(modelDir() / "example_whisper-base.en");
  auto engine = makeEngine();
  engine->loadModel().get();

  // Low confidence on short input: every diagnostic call retries, and the
  // equally confident retry keeps the first record.
  const std::vector<TranscriptionResult> results = {textResult("marble", -0.9f)};
  factory->setDefaultResults(results);
  constexpr std::size_t kDiagnosticCalls = 3;
  auto gate = std::make_shared<Gate>();
  for (std::size_t i = 0; i < kDiagnosticCalls + 1; ++i) factory->scriptTranscribe({.results = results, .gate = gate});

  std::vector<std::future<std::optional<TranscriptionOutput>>> diagnostics;
  for (std::size_t i = 0; i < kDiagnosticCalls; ++i) {
    diagnostics.push_back(engine->transcribeWithDiagnostics(std::vector<float>(24000, 0.1f)));
  }
  auto full = engine->transcribe(std::vector<float>(24000, 0.1f));
  gate->waitForWaiters(kDiagnosticCalls + 1);
  gate->open();

  for (auto& call : diagnostics) {
    const auto output = call.get();
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->text, "marble");
    EXPECT_FALSE(output->wasRetried);
  }
  EXPECT_EQ(full.get(), "marble");
  EXPECT_EQ(engine->lastRawTranscription(), "marble");
  EXPECT_EQ(factory->decodes().size(), 2 * kDiagnosticCalls + 1);
}

}  // namespace
}  // namespace tavelo

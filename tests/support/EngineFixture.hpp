// A transcription engine on a scripted speech engine, with a model directory
// in a temporary folder and every callback recorded.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <tavelo/Transcription/TranscriptionEngine.hpp>

#include "support/ScriptedSpeechEngine.hpp"
#include "support/TempDir.hpp"

namespace tavelo::testing {

// Thread-safe record of lines.
class LineLog {
 public:
  void add(std::string line);
  std::vector<std::string> lines() const;
  std::size_t count(const std::string& line) const;
  std::vector<std::string> startingWith(const std::string& prefix) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class FixedPathProvider final : public TranscriptionPathProvider {
 public:
  explicit FixedPathProvider(std::filesystem::path modelDirectory) : modelDirectory_(std::move(modelDirectory)) {}
  std::filesystem::path modelDirectory() const override { return modelDirectory_; }
  std::optional<std::filesystem::path> huggingFaceHomeDirectory() const override { return huggingFace; }
  std::optional<std::filesystem::path> appSupportSubdirectory() const override { return appSupport; }

  std::optional<std::filesystem::path> huggingFace;
  std::optional<std::filesystem::path> appSupport;

 private:
  std::filesystem::path modelDirectory_;
};

// Writes a folder holding the three required bundles (as folders).
std::filesystem::path makeCompleteModelFolder(const std::filesystem::path& folder);

class EngineFixture : public ::testing::Test {
 protected:
  EngineFixture();

  std::shared_ptr<TranscriptionEngine> makeEngine(TranscriptionEngine::DictionaryPromptProvider prompt = {});

  std::filesystem::path modelDir() const { return temp.path() / "models-root"; }

  // Words that only the scripted transcripts hold: neither the console nor an
  // ordinary log line may carry one.
  static const std::vector<std::string>& transcriptWords();
  void expectNoTranscriptText(const std::string& console) const;

  TempDir temp;
  std::shared_ptr<FixedPathProvider> paths;
  std::shared_ptr<ScriptedSpeechEngineFactory> factory = std::make_shared<ScriptedSpeechEngineFactory>();
  LineLog log;
  LineLog privacy;  // "label\ttext"
  std::atomic<double> memory{100.0};
  std::atomic<double> memoryStep{0.0};  // added after every read
  std::atomic<int> memoryReads{0};
  std::atomic<bool> verbose{false};
  std::atomic<int> verboseReads{0};
};

}  // namespace tavelo::testing

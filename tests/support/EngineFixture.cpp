#include "support/EngineFixture.hpp"

#include <algorithm>

namespace tavelo::testing {

void LineLog::add(std::string line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
}

std::vector<std::string> LineLog::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::size_t LineLog::count(const std::string& line) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
}

std::vector<std::string> LineLog::startingWith(const std::string& prefix) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> found;
  for (const auto& line : lines_) {
    if (line.starts_with(prefix)) found.push_back(line);
  }
  return found;
}

void LineLog::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

// Creates empty directories only, so it satisfies checks on bundle names but not on their
// contents.
std::filesystem::path makeCompleteModelFolder(const std::filesystem::path& folder) {
  for (const char* bundle : {"AudioEncoder.mlmodelc", "MelSpectrogram.mlmodelc", "TextDecoder.mlmodelc"}) {
    std::filesystem::create_directories(folder / bundle);
  }
  return folder;
}

// modelDir() reads temp, which is declared before paths and so is already constructed here.
EngineFixture::EngineFixture() : paths(std::make_shared<FixedPathProvider>(modelDir())) {}

const std::vector<std::string>& EngineFixture::transcriptWords() {
  static const auto* words =
      new std::vector<std::string>{"Thank", "Zebra", "quartz", "Hello", "world", "marble", "zinc"};
  return *words;
}

void EngineFixture::expectNoTranscriptText(const std::string& console) const {
  for (const auto& word : transcriptWords()) {
    EXPECT_EQ(console.find(word), std::string::npos) << "console carries transcript text: " << console;
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(word), std::string::npos) << line;
  }
}

std::shared_ptr<TranscriptionEngine> EngineFixture::makeEngine(TranscriptionEngine::DictionaryPromptProvider prompt) {
  // The callbacks capture the fixture by raw pointer, so the engine must not call them once the
  // fixture is gone.
  return TranscriptionEngine::create(
      paths, [this](const std::string& line) { log.add(line); },
      [this](const std::string& label, const std::string& text) { privacy.add(label + "\t" + text); },
      [this] {
        ++memoryReads;
        // Returns the value from before the step: with memory 100 and memoryStep 5, the first read
        // gives 100 and the second 105.
        double value = memory.load();
        memory.store(value + memoryStep.load());
        return value;
      },
      std::move(prompt),
      [this] {
        ++verboseReads;
        return verbose.load();
      },
      factory);
}

}  // namespace tavelo::testing

// The engine's own error, and the record of a diagnostic transcription.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <tavelo/Export.hpp>

namespace tavelo {

// What a diagnostic transcription yields: the text with the decoder's
// measures, averaged over the decode's segments (0 when there is none).
// Deliberately not comparable: callers read the fields.
struct TranscriptionOutput {
  TranscriptionOutput(std::string text, std::string rawText, float avgLogProb, float compressionRatio,
                      float noSpeechProb, std::int64_t tokenCount, std::int64_t transcriptionTimeMs,
                      bool hadVADChunking, std::string promptTokensUsed, bool wasRetried)
      : text(std::move(text)),
        rawText(std::move(rawText)),
        avgLogProb(avgLogProb),
        compressionRatio(compressionRatio),
        noSpeechProb(noSpeechProb),
        tokenCount(tokenCount),
        transcriptionTimeMs(transcriptionTimeMs),
        hadVADChunking(hadVADChunking),
        promptTokensUsed(std::move(promptTokensUsed)),
        wasRetried(wasRetried) {}

  // Hallucinations removed and trimmed; space runs collapsed only in a
  // record of the first decode.
  std::string text;
  // The decode's texts joined with one space and trimmed.
  std::string rawText;
  float avgLogProb;
  float compressionRatio;
  float noSpeechProb;
  std::int64_t tokenCount;
  // From the start of the first decode, so a retry's record covers both.
  std::int64_t transcriptionTimeMs;
  bool hadVADChunking;
  // Always empty: no prompt is passed to the decoder.
  std::string promptTokensUsed;
  bool wasRetried;
};

class TAVELO_EXPORT TranscriptionEngineError : public std::exception {
 public:
  enum class Code { modelNotDownloaded, modelDownloadFailed };

  static TranscriptionEngineError modelNotDownloaded() { return TranscriptionEngineError(Code::modelNotDownloaded); }
  static TranscriptionEngineError modelDownloadFailed() { return TranscriptionEngineError(Code::modelDownloadFailed); }

  explicit TranscriptionEngineError(Code code) noexcept : code_(code) {}

  Code code() const noexcept { return code_; }
  // The user-facing message; never absent.
  std::optional<std::string> errorDescription() const;
  // The returned pointer must outlive the call, so it cannot point into the temporary string that
  // errorDescription() returns.
  const char* what() const noexcept override;

  // Compares the code alone, the only state an error carries.
  friend bool operator==(const TranscriptionEngineError& a, const TranscriptionEngineError& b) noexcept {
    return a.code_ == b.code_;
  }

 private:
  Code code_;
};

}  // namespace tavelo

template <>
struct std::hash<tavelo::TranscriptionEngineError> {
  std::size_t operator()(const tavelo::TranscriptionEngineError& error) const noexcept {
    // Hashes the same code that operator== compares, so equal errors hash alike:
    // modelNotDownloaded goes in as 0, modelDownloadFailed as 1. A field added to the comparison
    // may be left out here, but not the reverse.
    return std::hash<int>{}(static_cast<int>(error.code()));
  }
};

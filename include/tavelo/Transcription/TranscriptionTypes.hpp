// The engine's own error, and the record of a diagnostic transcription.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include <tavelo/Export.hpp>

namespace tavelo {

class TAVELO_EXPORT TranscriptionEngineError : public std::exception {
 public:
  enum class Code { modelNotDownloaded, modelDownloadFailed };

  static TranscriptionEngineError modelNotDownloaded() { return TranscriptionEngineError(Code::modelNotDownloaded); }
  static TranscriptionEngineError modelDownloadFailed() { return TranscriptionEngineError(Code::modelDownloadFailed); }

  explicit TranscriptionEngineError(Code code) noexcept : code_(code) {}

  Code code() const noexcept { return code_; }
  // The user-facing message; never absent.
  std::optional<std::string> errorDescription() const;
  const char* what() const noexcept override;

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
    return std::hash<int>{}(static_cast<int>(error.code()));
  }
};

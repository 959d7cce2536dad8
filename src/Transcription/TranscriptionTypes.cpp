/*
 * Maps the codes of the transcription error to fixed English messages, from which both what() and
 * the optional description are served.
 */
#include <tavelo/Transcription/TranscriptionTypes.hpp>

namespace tavelo {

namespace {
const char* messageFor(TranscriptionEngineError::Code code) {
  switch (code) {
    case TranscriptionEngineError::Code::modelNotDownloaded:
      return "Model files not found on disk. Download must complete before loading.";
    case TranscriptionEngineError::Code::modelDownloadFailed:
      return "Failed to download the speech model after multiple attempts.";
  }
  // Reached for a code the switch does not name; what() still gets a valid string.
  return "";
}
}  // namespace

std::optional<std::string> TranscriptionEngineError::errorDescription() const { return std::string(messageFor(code_)); }

// The messages are literals, so the pointer stays valid after the error object is gone.
const char* TranscriptionEngineError::what() const noexcept { return messageFor(code_); }

}  // namespace tavelo

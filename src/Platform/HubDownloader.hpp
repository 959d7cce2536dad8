// Downloads one Whisper model variant from a Hugging Face compatible model
// hub into the model directory: the speech engine's download operation.
#pragma once

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <tavelo/Platform/SpeechEngine.hpp>

namespace tavelo::hub {

// A failed download. The message names what failed and, where the hub
// answered, the HTTP status and its X-Error-Code.
class HubDownloadError : public std::runtime_error {
 public:
  explicit HubDownloadError(const std::string& message, int httpStatus = 0, std::string errorCode = {});
  // 0 when the failure came without an HTTP answer (network, checksum, listing).
  int httpStatus() const noexcept { return httpStatus_; }
  // The hub's X-Error-Code ("RepoNotFound", "EntryNotFound", ...), or empty.
  const std::string& errorCode() const noexcept { return errorCode_; }

 private:
  int httpStatus_;
  std::string errorCode_;
};

struct HubTransferLimits {
  std::chrono::milliseconds connectTimeout{15000};
  // A transfer that stays below lowSpeedLimit bytes per second for this long
  // is given up, so a stalled server cannot hold a download forever.
  std::chrono::seconds stallTimeout{30};
  long lowSpeedLimit = 1024;
};

// Fetches the variant's folder of request.repository at the commit that
// "main" points to now, verifies every file, and moves the finished folder to
// <downloadBase>/models/<repository components>/<folder path in the repository>,
// which it returns. Until then the files live in a hidden staging folder
// beside the target, from which a later call resumes. Throws HubDownloadError,
// or std::filesystem::filesystem_error for failures of the local disk.
std::filesystem::path downloadModelVariant(const SpeechEngineDownloadRequest& request,
                                           const HubTransferLimits& limits = {});

}  // namespace tavelo::hub

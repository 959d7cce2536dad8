// Downloads one Whisper model variant from a Hugging Face compatible model
// hub into the model directory: the speech engine's download operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <stop_token>
#include <string>

#include <tavelo/Platform/Runtime.hpp>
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
  // Every wait of a download goes through here: true when the whole time
  // passed, false when the token asked to stop first.
  std::function<bool(std::chrono::nanoseconds, std::stop_token)> sleep = &tavelo::sleepFor;
  // The longest a download waits for another one of the same variant.
  std::chrono::seconds lockWait{30 * 60};
  // The most the listing of a repository may hold, over all its pages.
  std::uint64_t listingBytes = 64 * 1024 * 1024;
};

// Fetches the variant's folder of request.repository at the commit that
// "main" points to now, verifies every file, and moves the finished folder to
// <downloadBase>/models/<repository components>/<folder path in the repository>,
// which it returns. Until then the files live in a hidden staging folder
// beside the target, from which a later call resumes. A download of the same
// variant that is already running is waited for, and the folder it installed
// returned when it holds every listed file. Throws HubDownloadError, or
// std::filesystem::filesystem_error for failures of the local disk.
std::filesystem::path downloadModelVariant(const SpeechEngineDownloadRequest& request,
                                           const HubTransferLimits& limits = {});

}  // namespace tavelo::hub

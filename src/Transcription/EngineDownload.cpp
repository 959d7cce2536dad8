// Bringing the active variant onto the disk: search, clean-up of partial
// folders, download with retry and back-off, progress forwarding.
#include <cmath>

#include <tavelo/Platform/Runtime.hpp>
#include <tavelo/ProductSettings.hpp>
#include <tavelo/Transcription/TranscriptionEngine.hpp>

#include "Transcription/EngineSupport.hpp"
#include "Transcription/ModelFolderWalk.hpp"
#include "Text/Printf.hpp"

namespace tavelo {

using engine_support::currentErrorDescription;
using engine_support::kDownloadAttempts;

namespace {
// The full description of a file-system error: its message with the path,
// the error domain and the code.
std::string fullDescription(const std::filesystem::filesystem_error& error) {
  // For a category named "system" and the value 13, the text ends in " (system error 13)". The
  // path is already part of what().
  return std::string(error.what()) + " (" + error.code().category().name() + " error " +
         std::to_string(error.code().value()) + ")";
}
}  // namespace

// Both steps run one after the other inside a single task. The first leaves the folder in
// cachedModelFolder_, where loadModelNow looks first, so no second search of the disk takes place.
// If the download throws, the load is never started.
std::future<void> TranscriptionEngine::downloadAndInitialize(ProgressCallback progressCallback,
                                                             std::stop_token stopToken) {
  return runAsync([self = weakSelf_.lock(), progressCallback = std::move(progressCallback), stopToken] {
    self->log_("Starting downloadAndInitialize");
    self->downloadModelIfNeededNow(progressCallback, stopToken);
    self->loadModelNow();
    self->log_("TranscriptionEngine fully initialized");
  });
}

std::future<void> TranscriptionEngine::downloadModelIfNeeded(ProgressCallback progressCallback,
                                                             std::stop_token stopToken) {
  return runAsync([self = weakSelf_.lock(), progressCallback = std::move(progressCallback), stopToken] {
    self->downloadModelIfNeededNow(progressCallback, stopToken);
  });
}

// Blocking body shared by the two asynchronous entry points. On a normal return cachedModelFolder_
// is set, either to the copy found on disk or to the downloaded one. On failure the exception
// leaves the method and cachedModelFolder_ keeps its earlier value.
void TranscriptionEngine::downloadModelIfNeededNow(const ProgressCallback& progressCallback,
                                                   std::stop_token stopToken) {
  log_("Starting downloadModelIfNeeded");
  const std::filesystem::path directory = modelDirectory();
  try {
    // A directory that already exists is not an error here, so this can run on each call.
    std::filesystem::create_directories(directory);
  } catch (const std::filesystem::filesystem_error& error) {
    log_("Failed to create model directory: " + fullDescription(error));
    throw;
  }

  if (auto folder = findModelFolder(activeModelVariant(), directory)) {
    log_("Model \"" + activeModelVariant() + "\" already downloaded -- skipping network download");
    cachedModelFolder_ = *folder;
    // No download means no progress reports, so a single 1.0 tells the caller that the work is
    // complete.
    if (progressCallback) MainActor::post([progressCallback] { progressCallback(1.0); });
  } else {
    // Runs only after the search found no usable folder, and before the first attempt, so that
    // leftovers of an interrupted download do not mix with the new files.
    discardPartialModelFolder(activeModelVariant(), directory);
    log_("No local copy of \"" + activeModelVariant() + "\" -- downloading from network");
    cachedModelFolder_ =
        downloadModelWithRetry(std::nullopt, directory, progressCallback, kDownloadAttempts, std::move(stopToken));
  }

  // The listing serves the log alone; a folder that cannot be listed is passed over without an
  // error.
  if (cachedModelFolder_) {
    if (auto names = folders::listFolder(*cachedModelFolder_)) {
      log_("Model folder contents: " + folders::bracketedList(*names));
    }
  }
}

std::filesystem::path TranscriptionEngine::downloadModelWithRetry(std::optional<std::string> variant,
                                                                  const std::filesystem::path& modelDir,
                                                                  ProgressCallback progressCallback, int maxRetries,
                                                                  std::stop_token stopToken) {
  const std::string name = variant ? *variant : activeModelVariant();
  // Fewer than one attempt would leave no error to report.
  const int attempts = std::max(maxRetries, 1);
  const product::ModelHub hub = product::modelHub();
  std::exception_ptr lastError;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    log_("\u2B07\uFE0F Download attempt " + std::to_string(attempt) + "/" + std::to_string(attempts) +
         " for variant \"" + name + "\"");
    const auto start = std::chrono::steady_clock::now();
    try {
      SpeechEngineDownloadRequest request;
      request.variant = name;
      request.downloadBase = modelDir;
      request.useBackgroundSession = false;
      request.repository = hub.repository;
      request.token = std::nullopt;
      request.endpoint = hub.endpoint;
      request.progress = [this, progressCallback](double fraction) {
        handleDownloadProgress(fraction, progressCallback);
      };
      request.stopToken = stopToken;
      std::filesystem::path folder = speechEngineFactory_->download(request);
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      log_("\u2705 Download done in " + strprintf("%.1f", elapsed) + "s \u2192 " + folder.string());
      return folder;
    } catch (...) {
      lastError = std::current_exception();
      log_("\u274C Download attempt " + std::to_string(attempt) + " failed: " + currentErrorDescription());
    }
    if (attempt < attempts) {
      const auto wait = static_cast<long long>(std::pow(2.0, attempt));
      log_("\u23F3 Retrying in " + std::to_string(wait) + "s...");
      // A stop request only cuts the wait short; the next attempt follows.
      retrySleep_(std::chrono::seconds(wait), stopToken);
    }
  }
  log_("\u274C All " + std::to_string(attempts) + " download attempts failed");
  std::rethrow_exception(lastError);
}

void TranscriptionEngine::handleDownloadProgress(double fraction, const ProgressCallback& progressCallback) const {
  const double percent = fraction * 100.0;
  // Converting NaN, an infinity or a value outside the range of long long is undefined behaviour,
  // so such a figure skips the log line. The callback below still receives it.
  if (std::isfinite(percent) && std::fabs(percent) < 1e15) {
    const auto band = static_cast<long long>(percent);
    // The cast drops the decimals, so each report within a matching percent is logged: 0.305 gives
    // 30.5, band 30 and a line, while 0.317 gives band 31 and none.
    if (band % 10 == 0) log_(strprintf("\u2B07\uFE0F Progress: %.1f%%", percent));
  }
  if (progressCallback) MainActor::post([progressCallback, fraction] { progressCallback(fraction); });
}

}  // namespace tavelo

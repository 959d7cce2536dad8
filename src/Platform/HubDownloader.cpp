#include "Platform/HubDownloader.hpp"

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/HubApi.hpp"
#include "Platform/HubDigest.hpp"
#include "Platform/HubHttp.hpp"
#include "Platform/HubStaging.hpp"
#include "Platform/HubTransfer.hpp"
#include "Platform/HubUrl.hpp"

namespace fs = std::filesystem;

namespace tavelo::hub {

HubDownloadError::HubDownloadError(const std::string& message, int httpStatus, std::string errorCode)
    : std::runtime_error(message), httpStatus_(httpStatus), errorCode_(std::move(errorCode)) {}

fs::path downloadModelVariant(const SpeechEngineDownloadRequest& request, const HubTransferLimits& limits) {
  initialiseCurl();
  HubLocation hub = locate(request);
  Session session(limits, hub.origin, request.token, request.stopToken);

  // One commit for the listing and every file, even if the branch moves.
  const std::string commit = resolveCommit(session, hub);
  Listing listing = listTree(session, hub, commit, limits.listingBytes);
  const std::string folder = pickVariantFolder(listing.directories, request.variant, hub.repository);
  if (!isSafeRelativePath(folder)) {
    throw HubDownloadError("Refusing the listed folder \"" + folder + "\" of " + hub.repository);
  }

  fs::path target = request.downloadBase / "models";
  for (const std::string& component : hub.repositoryComponents) target /= component;
  target /= fs::path(folder);
  const fs::path staging = target.parent_path() / ("." + target.filename().string() + ".partial");
  std::vector<StagedFile> files = selectFiles(listing, folder, staging, hub.repository);

  // Every listed path is checked; only now does anything touch the disk.
  fs::create_directories(target.parent_path());
  StagingLock lock(staging, limits, request.stopToken);
  std::uint64_t total = 0;
  for (const StagedFile& file : files) total += file.listed.size;
  ProgressReporter progress(total, request.progress);
  // Another download of this commit may have finished while this one waited.
  if (holdsListedFiles(target, files)) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    progress.update(total, true);
    return target;
  }
  pruneStaging(staging, files);

  // Largest first, so that the longest hashes overlap the rest of the transfer.
  std::sort(files.begin(), files.end(), [](const StagedFile& a, const StagedFile& b) {
    return a.listed.size != b.listed.size ? a.listed.size > b.listed.size : a.listed.path < b.listed.path;
  });
  const std::string filePrefix =
      hub.endpoint + "/" + hub.encodedRepository + "/resolve/" + percentEncodeSegment(commit) + "/";
  HashPool pool(std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u));
  std::uint64_t completed = 0;
  for (const StagedFile& file : files) {
    downloadFile(session, pool, progress, completed, file, filePrefix + percentEncodePath(file.listed.path));
    completed += file.listed.size;
    progress.update(completed, true);
    pool.check(false);
  }
  pool.check(true);

  install(staging, target);
  return target;
}

}  // namespace tavelo::hub

// The hidden staging folder a variant is downloaded into: the files the
// listing names, the lock on the folder, its pruning, and the final move.
#pragma once

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/HubApi.hpp"
#include "Platform/HubDigest.hpp"
#include "Platform/HubDownloader.hpp"

namespace tavelo::hub {

struct StagedFile {
  ListedFile listed;
  std::string relative;  // below the variant folder
  std::filesystem::path staged;
  DigestKind kind = DigestKind::none;
  std::string expected;
};

std::vector<StagedFile> selectFiles(const Listing& listing, const std::string& folder,
                                    const std::filesystem::path& staging, const std::string& repository);

// Holds the staging folder and the variant's target for this download, across
// processes, through the hidden file "<staging>.lock" beside them. Another
// download of the same variant is waited for, at most limits.lockWait and
// cut short by `stop`; the lock file goes when the hold ends.
class StagingLock {
 public:
  StagingLock(const std::filesystem::path& staging, const HubTransferLimits& limits, std::stop_token stop);
  StagingLock(const StagingLock&) = delete;
  StagingLock& operator=(const StagingLock&) = delete;
  ~StagingLock();

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// Whether `folder` holds every listed file, verified by size and digest: the
// variant that another download has just installed, say.
bool holdsListedFiles(const std::filesystem::path& folder, const std::vector<StagedFile>& files);

// Creates the staging folder and leaves in it only what the listing names, so
// that nothing from an earlier commit (and no link planted in the folder)
// moves into place with the variant.
void pruneStaging(const std::filesystem::path& staging, const std::vector<StagedFile>& files);

// Each fsync and rename an install makes, in order ("sync", "rename" or
// "exchange", and the path it is made on): a test's view of the install.
using InstallTrace = std::function<void(std::string_view call, const std::filesystem::path& path)>;

// Moves the finished folder into place in one rename, after every file and
// folder in it has reached the disk, and syncs the parent so that the rename
// has too. An earlier copy is swapped out atomically where the file system
// can, and removed afterwards.
void install(const std::filesystem::path& staging, const std::filesystem::path& target,
             const InstallTrace& trace = {});

}  // namespace tavelo::hub

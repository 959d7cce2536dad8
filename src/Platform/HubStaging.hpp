// The hidden staging folder a variant is downloaded into: the files the
// listing names, the lock on the folder, its pruning, and the final move.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "Platform/HubApi.hpp"
#include "Platform/HubDigest.hpp"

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

// Holds the staging folder for this process; a second download of the same
// variant meanwhile fails instead of writing into the same files.
class StagingLock {
 public:
  explicit StagingLock(const std::filesystem::path& staging);
  StagingLock(const StagingLock&) = delete;
  StagingLock& operator=(const StagingLock&) = delete;
  ~StagingLock();

 private:
  int fd_ = -1;
};

// Leaves only what the listing names, so that nothing from an earlier commit
// (and no link planted in the folder) moves into place with the variant.
void pruneStaging(const std::filesystem::path& staging, const std::vector<StagedFile>& files);

// Moves the finished folder into place in one rename. An earlier copy is
// swapped out atomically where the file system can, and removed afterwards.
void install(const std::filesystem::path& staging, const std::filesystem::path& target);

}  // namespace tavelo::hub

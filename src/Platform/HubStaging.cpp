#include "Platform/HubStaging.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <system_error>
#include <utility>

#include "Platform/HubDownloader.hpp"
#include "Platform/HubPosixFile.hpp"
#include "Platform/HubUrl.hpp"

namespace fs = std::filesystem;

namespace tavelo::hub {

std::vector<StagedFile> selectFiles(const Listing& listing, const std::string& folder, const fs::path& staging,
                                    const std::string& repository) {
  std::vector<StagedFile> files;
  const std::string prefix = folder + "/";
  for (const ListedFile& listed : listing.files) {
    if (!listed.path.starts_with(prefix)) continue;
    StagedFile file;
    file.listed = listed;
    file.relative = listed.path.substr(prefix.size());
    if (!isSafeRelativePath(file.relative)) {
      throw HubDownloadError("Refusing the listed path \"" + listed.path + "\" of " + repository);
    }
    file.staged = staging / file.relative;
    if (listed.lfs) {
      file.kind = DigestKind::sha256;
      file.expected = listed.sha256;
    } else if (!listed.blobId.empty()) {
      file.kind = DigestKind::gitBlobSha1;
      file.expected = listed.blobId;
    }
    files.push_back(std::move(file));
  }
  if (files.empty()) throw HubDownloadError("The folder \"" + folder + "\" of " + repository + " holds no file");
  // A path listed twice, or a file that another path needs as a folder.
  std::set<std::string> paths;
  for (const StagedFile& file : files) {
    if (!paths.insert(file.relative).second) {
      throw HubDownloadError("The listing of " + repository + " names \"" + file.listed.path + "\" twice");
    }
  }
  for (const StagedFile& file : files) {
    for (std::size_t slash = file.relative.find('/'); slash != std::string::npos;
         slash = file.relative.find('/', slash + 1)) {
      if (paths.count(file.relative.substr(0, slash)) > 0) {
        throw HubDownloadError("The listing of " + repository + " uses a file as the folder of \"" +
                               file.listed.path + "\"");
      }
    }
  }
  return files;
}

StagingLock::StagingLock(const fs::path& staging) {
  std::error_code ec;
  auto status = fs::symlink_status(staging, ec);
  if (fs::exists(status) && !fs::is_directory(status)) fs::remove(staging);
  fs::create_directory(staging);
  fd_ = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd_ < 0) throwErrno("Cannot open the staging folder", staging);
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    ::close(fd_);
    if (error == EWOULDBLOCK) {
      throw HubDownloadError("Another download is writing " + staging.string());
    }
    errno = error;
    throwErrno("Cannot lock the staging folder", staging);
  }
}

StagingLock::~StagingLock() { ::close(fd_); }

void pruneStaging(const fs::path& staging, const std::vector<StagedFile>& files) {
  std::set<std::string> wantedFiles;
  std::set<std::string> wantedDirectories;
  for (const StagedFile& file : files) {
    wantedFiles.insert(file.relative);
    for (std::size_t slash = file.relative.find('/'); slash != std::string::npos;
         slash = file.relative.find('/', slash + 1)) {
      wantedDirectories.insert(file.relative.substr(0, slash));
    }
  }
  std::vector<fs::path> extra;
  for (auto it = fs::recursive_directory_iterator(staging); it != fs::recursive_directory_iterator(); ++it) {
    std::string relative = it->path().lexically_relative(staging).generic_string();
    auto status = it->symlink_status();
    bool wanted = fs::is_directory(status) ? wantedDirectories.count(relative) > 0
                                           : fs::is_regular_file(status) && wantedFiles.count(relative) > 0;
    if (!wanted) {
      extra.push_back(it->path());
      if (fs::is_directory(status)) it.disable_recursion_pending();
    }
  }
  for (const fs::path& path : extra) fs::remove_all(path);
}

void install(const fs::path& staging, const fs::path& target) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(target, ec))) {
    fs::rename(staging, target);
    return;
  }
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    fs::remove_all(staging, ec);
    return;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) throwErrno("Cannot move the variant into place", target);
  fs::path aside = target.parent_path() / ("." + target.filename().string() + ".old");
  fs::remove_all(aside);
  fs::rename(target, aside);
  try {
    fs::rename(staging, target);
  } catch (...) {
    fs::rename(aside, target, ec);
    throw;
  }
  fs::remove_all(aside, ec);
}

}  // namespace tavelo::hub

#include "Platform/HubStaging.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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

namespace {

constexpr std::chrono::milliseconds kLockPoll{100};

bool sameFile(int fd, const fs::path& path) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

void syncPath(const fs::path& path, int flags, const InstallTrace& trace) {
  if (trace) trace("sync", path);
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | flags));
  if (fd.get() < 0) throwErrno("Cannot open for syncing", path);
  if (::fsync(fd.get()) != 0) throwErrno("Cannot sync to disk", path);
}

// Files as they come, then each folder after everything inside it, the root last.
void syncTree(const fs::path& root, const InstallTrace& trace) {
  std::vector<fs::path> folders;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    auto status = entry.symlink_status();
    if (fs::is_directory(status)) {
      folders.push_back(entry.path());
    } else if (fs::is_regular_file(status)) {
      syncPath(entry.path(), 0, trace);
    }
  }
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) syncPath(*it, O_DIRECTORY, trace);
  syncPath(root, O_DIRECTORY, trace);
}

}  // namespace

StagingLock::StagingLock(const fs::path& staging, const HubTransferLimits& limits, std::stop_token stop)
    : path_(staging.string() + ".lock") {
  std::chrono::nanoseconds waited{0};
  while (true) {
    std::error_code ec;
    auto status = fs::symlink_status(path_, ec);
    if (fs::exists(status) && !fs::is_regular_file(status)) fs::remove_all(path_);
    FileDescriptor fd(::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) throwErrno("Cannot open the staging lock", path_);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      // A holder that finished removed the file this one opened; the one
      // that stands there now is the lock.
      if (!sameFile(fd.get(), path_)) continue;
      fd_ = fd.release();
      return;
    }
    if (errno != EWOULDBLOCK) throwErrno("Cannot lock the staging folder", staging);
    if (waited >= limits.lockWait) throw HubDownloadError("Another download is writing " + staging.string());
    const std::chrono::nanoseconds step = std::min<std::chrono::nanoseconds>(kLockPoll, limits.lockWait - waited);
    if (!limits.sleep(step, stop)) {
      throw HubDownloadError("Cancelled while another download is writing " + staging.string());
    }
    waited += step;
  }
}

StagingLock::~StagingLock() {
  // Removed while still held, so that a waiter that gets this file sees it gone.
  ::unlink(path_.c_str());
  ::close(fd_);
}

bool holdsListedFiles(const fs::path& folder, const std::vector<StagedFile>& files) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return false;
  for (const StagedFile& file : files) {
    const fs::path path = folder / file.relative;
    if (!fs::is_regular_file(fs::symlink_status(path, ec)) || fs::file_size(path, ec) != file.listed.size || ec) {
      return false;
    }
  }
  // Sizes first: hashing is the slow part.
  return std::all_of(files.begin(), files.end(), [&](const StagedFile& file) {
    return file.kind == DigestKind::none ||
           hashStagedFile(folder / file.relative, file.kind, file.listed.size) == file.expected;
  });
}

void pruneStaging(const fs::path& staging, const std::vector<StagedFile>& files) {
  std::error_code ec;
  auto status = fs::symlink_status(staging, ec);
  if (fs::exists(status) && !fs::is_directory(status)) fs::remove(staging);
  fs::create_directory(staging);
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

void install(const fs::path& staging, const fs::path& target, const InstallTrace& trace) {
  syncTree(staging, trace);
  const fs::path parent = target.parent_path();
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(target, ec))) {
    if (trace) trace("rename", staging);
    fs::rename(staging, target);
    syncPath(parent, O_DIRECTORY, trace);
    return;
  }
  if (trace) trace("exchange", staging);
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    syncPath(parent, O_DIRECTORY, trace);
    fs::remove_all(staging, ec);
    return;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) throwErrno("Cannot move the variant into place", target);
  fs::path aside = parent / ("." + target.filename().string() + ".old");
  fs::remove_all(aside);
  if (trace) trace("rename", target);
  fs::rename(target, aside);
  try {
    if (trace) trace("rename", staging);
    fs::rename(staging, target);
  } catch (...) {
    fs::rename(aside, target, ec);
    throw;
  }
  syncPath(parent, O_DIRECTORY, trace);
  fs::remove_all(aside, ec);
}

}  // namespace tavelo::hub

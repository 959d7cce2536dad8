#include "Platform/HubTransfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include "Platform/HubDownloader.hpp"
#include "Platform/HubPosixFile.hpp"
#include "Platform/HubUrl.hpp"

namespace fs = std::filesystem;

namespace tavelo::hub {

namespace {

class FileSink : public BodySink {
 public:
  FileSink(const StagedFile& file, int fd, HashPool& pool, ProgressReporter& progress, std::uint64_t completedBefore,
           std::uint64_t rangeFrom)
      : file_(file), fd_(fd), pool_(pool), progress_(progress), completedBefore_(completedBefore),
        rangeFrom_(rangeFrom), offset_(rangeFrom) {
    startHashing();
  }

  void begin(const Response& response) override {
    std::string encoding = lowercase(response.header("content-encoding"));
    if (!encoding.empty() && encoding != "identity") {
      throw HubDownloadError("Could not download \"" + file_.listed.path + "\": the answer is encoded as " + encoding);
    }
    if (response.status == 206) {
      acceptPartialContent(response.header("content-range"));
    } else if (response.status == 200) {
      if (offset_ != 0) restart();
    } else {
      throw HubDownloadError("Could not download \"" + file_.listed.path + "\": unexpected HTTP " +
                                 std::to_string(response.status),
                             static_cast<int>(response.status));
    }
    if (std::string length = response.header("content-length"); !length.empty()) {
      std::uint64_t announced = std::strtoull(length.c_str(), nullptr, 10);
      if (announced != file_.listed.size - offset_) {
        throw HubDownloadError("Could not download \"" + file_.listed.path + "\": the answer announces " + length +
                               " bytes, " + std::to_string(file_.listed.size - offset_) + " expected");
      }
    }
  }

  void write(const char* data, std::size_t size) override {
    if (size > file_.listed.size - offset_) {
      throw HubDownloadError("Could not download \"" + file_.listed.path + "\": more bytes than the listed " +
                             std::to_string(file_.listed.size));
    }
    while (size > 0) {
      ssize_t n = ::pwrite(fd_, data, size, static_cast<off_t>(offset_));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throwErrno("Cannot write the staged file", file_.staged);
      data += n;
      size -= static_cast<std::size_t>(n);
      offset_ += static_cast<std::uint64_t>(n);
    }
    // Waking the hasher for every network read would cost more than hashing.
    if (job_ && offset_ - published_ >= kHashReadSize) {
      pool_.publish(*job_, offset_);
      published_ = offset_;
    }
    progress_.update(completedBefore_ + offset_, false);
  }

  // A 416 means the hub's copy is shorter than the partial one: start over.
  void startOver() {
    restart();
    rangeFrom_ = 0;
  }

  void finish() {
    if (offset_ != file_.listed.size) {
      throw HubDownloadError("Could not download \"" + file_.listed.path + "\": received " + std::to_string(offset_) +
                             " of " + std::to_string(file_.listed.size) + " bytes");
    }
    if (job_) pool_.complete(*job_, offset_);
  }

  std::uint64_t rangeFrom() const { return rangeFrom_; }

 private:
  void acceptPartialContent(const std::string& contentRange) {
    // "bytes a-b/total"
    unsigned long long first = 0, last = 0;
    char total[32] = {};
    if (offset_ == 0 || std::sscanf(contentRange.c_str(), "bytes %llu-%llu/%31s", &first, &last, total) != 3 ||
        first != offset_ ||
        (std::string_view(total) != "*" && std::strtoull(total, nullptr, 10) != file_.listed.size)) {
      throw HubDownloadError("Could not resume \"" + file_.listed.path + "\": unexpected Content-Range \"" +
                             contentRange + "\"");
    }
  }

  void restart() {
    if (::ftruncate(fd_, 0) != 0) throwErrno("Cannot truncate the staged file", file_.staged);
    offset_ = 0;
    if (job_) pool_.abandon(*job_);
    startHashing();
  }

  void startHashing() {
    job_.reset();
    published_ = offset_;
    if (file_.kind != DigestKind::none) {
      job_ = pool_.submit(file_.staged, file_.listed.path, file_.kind, file_.listed.size, file_.expected, offset_);
    }
  }

  const StagedFile& file_;
  int fd_;
  HashPool& pool_;
  ProgressReporter& progress_;
  std::uint64_t completedBefore_;
  std::uint64_t rangeFrom_;
  std::uint64_t offset_;
  std::uint64_t published_ = 0;
  std::shared_ptr<HashJob> job_;
};

void checkLinkedFacts(const StagedFile& file, const Response& redirect) {
  if (std::string size = redirect.header("x-linked-size"); !size.empty()) {
    if (std::strtoull(size.c_str(), nullptr, 10) != file.listed.size) {
      throw HubDownloadError("Could not download \"" + file.listed.path + "\": the hub links " + size +
                             " bytes, the listing says " + std::to_string(file.listed.size));
    }
  }
  std::string etag = redirect.header("x-linked-etag");
  if (etag.starts_with("W/")) etag.erase(0, 2);
  etag.erase(std::remove(etag.begin(), etag.end(), '"'), etag.end());
  if (file.listed.lfs && isHex(etag, 64) && lowercase(etag) != file.listed.sha256) {
    throw HubDownloadError("Could not download \"" + file.listed.path + "\": the hub links sha256 " + etag +
                           ", the listing says " + file.listed.sha256);
  }
}

}  // namespace

void downloadFile(Session& session, HashPool& pool, ProgressReporter& progress, std::uint64_t completedBefore,
                  const StagedFile& file, const std::string& url) {
  std::error_code ec;
  bool existed = fs::exists(fs::symlink_status(file.staged, ec));
  fs::create_directories(file.staged.parent_path());
  FileDescriptor fd(::open(file.staged.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (fd.get() < 0) throwErrno("Cannot create the staged file", file.staged);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throwErrno("Cannot read the staged file", file.staged);
  auto existing = static_cast<std::uint64_t>(info.st_size);
  if (existed && existing == file.listed.size && file.kind != DigestKind::none &&
      hashStagedFile(file.staged, file.kind, file.listed.size) == file.expected) {
    return;  // complete from an earlier attempt
  }
  if (existing >= file.listed.size && existing > 0) {
    if (::ftruncate(fd.get(), 0) != 0) throwErrno("Cannot truncate the staged file", file.staged);
    existing = 0;
  }
  const std::string what = "Could not download \"" + file.listed.path + "\"";
  FileSink sink(file, fd.get(), pool, progress, completedBefore, existing);
  auto onRedirect = [&](const Response& redirect) { checkLinkedFacts(file, redirect); };
  while (true) {
    std::optional<std::uint64_t> range;
    if (sink.rangeFrom() > 0) range = sink.rangeFrom();
    Response response = session.get(url, sink, range, what, onRedirect);
    if (response.status == 416 && range) {
      sink.startOver();
      continue;
    }
    if (!response.isSuccess()) throwHttpError(what, response);
    break;
  }
  sink.finish();
}

}  // namespace tavelo::hub

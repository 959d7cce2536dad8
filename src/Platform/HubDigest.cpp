#include "Platform/HubDigest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include <openssl/evp.h>

#include "Platform/HubDownloader.hpp"
#include "Platform/HubPosixFile.hpp"

namespace fs = std::filesystem;

namespace tavelo::hub {

DigestCalls& digestCalls() {
  static auto* calls = new DigestCalls{&EVP_DigestUpdate, &EVP_DigestFinal_ex};
  return *calls;
}

namespace {

class Hasher {
 public:
  Hasher(DigestKind kind, std::uint64_t size) : context_(EVP_MD_CTX_new()) {
    if (context_ == nullptr ||
        EVP_DigestInit_ex(context_.get(), kind == DigestKind::sha256 ? EVP_sha256() : EVP_sha1(), nullptr) != 1) {
      throw HubDownloadError("Cannot initialise the message digest (libcrypto)");
    }
    if (kind == DigestKind::gitBlobSha1) {
      // A git blob id hashes a header before the bytes.
      std::string header = "blob " + std::to_string(size);
      update(header.c_str(), header.size() + 1);
    }
  }
  void update(const void* data, std::size_t size) {
    if (digestCalls().update(context_.get(), data, size) != 1) fail();
  }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (digestCalls().final(context_.get(), digest, &length) != 1 || length > sizeof digest) fail();
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
      out += kHex[digest[i] >> 4];
      out += kHex[digest[i] & 0x0F];
    }
    return out;
  }

 private:
  // A digest that libcrypto could not compute proves nothing about the file.
  [[noreturn]] static void fail() { throw HubDownloadError("Cannot compute the message digest (libcrypto)"); }

  struct Free {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> context_;
};

}  // namespace

std::string hashStagedFile(const fs::path& path, DigestKind kind, std::uint64_t size) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return {};
  Hasher hasher(kind, size);
  std::vector<char> buffer(kHashReadSize);
  std::uint64_t offset = 0;
  while (offset < size) {
    ssize_t n = ::pread(fd.get(), buffer.data(), std::min<std::uint64_t>(buffer.size(), size - offset),
                        static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    hasher.update(buffer.data(), static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return hasher.hex();
}

HashPool::HashPool(unsigned workers) {
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { run(); });
}

HashPool::~HashPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& thread : threads_) thread.join();
}

std::shared_ptr<HashJob> HashPool::submit(fs::path path, std::string listedPath, DigestKind kind, std::uint64_t size,
                                          std::string expected, std::uint64_t available) {
  auto job = std::make_shared<HashJob>();
  job->path = std::move(path);
  job->listedPath = std::move(listedPath);
  job->kind = kind;
  job->size = size;
  job->expected = std::move(expected);
  job->available = available;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(job);
    jobs_.push_back(job);
  }
  changed_.notify_all();
  return job;
}

void HashPool::publish(HashJob& job, std::uint64_t available) {
  {
    std::lock_guard lock(mutex_);
    job.available = available;
  }
  changed_.notify_all();
}

void HashPool::complete(HashJob& job, std::uint64_t size) {
  {
    std::lock_guard lock(mutex_);
    job.available = size;
    job.complete = true;
  }
  changed_.notify_all();
}

void HashPool::abandon(HashJob& job) {
  {
    std::lock_guard lock(mutex_);
    job.abandoned = true;
    jobs_.erase(std::remove_if(jobs_.begin(), jobs_.end(), [&](const auto& j) { return j.get() == &job; }),
                jobs_.end());
  }
  changed_.notify_all();
}

void HashPool::check(bool wait) {
  std::shared_ptr<HashJob> bad;
  {
    std::unique_lock lock(mutex_);
    for (const auto& job : jobs_) {
      if (wait) changed_.wait(lock, [&] { return job->done; });
      if (job->done && (!job->failure.empty() || job->actual != job->expected)) {
        bad = job;
        break;
      }
    }
  }
  if (!bad) return;
  if (!bad->failure.empty()) {
    throw HubDownloadError("Could not verify \"" + bad->listedPath + "\": " + bad->failure);
  }
  std::error_code ignored;
  fs::remove(bad->path, ignored);  // the next attempt fetches it afresh
  throw HubDownloadError("Checksum mismatch for \"" + bad->listedPath + "\": expected " +
                         (bad->kind == DigestKind::sha256 ? "sha256 " : "git blob id ") + bad->expected + ", got " +
                         bad->actual);
}

void HashPool::run() {
  std::vector<char> buffer(kHashReadSize);
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    std::shared_ptr<HashJob> job = queue_.front();
    queue_.pop_front();
    lock.unlock();
    hash(*job, buffer);
    lock.lock();
  }
}

void HashPool::hash(HashJob& job, std::vector<char>& buffer) {
  std::string failure;
  std::string actual;
  try {
    std::optional<std::string> digest = hashBehindWriter(job, buffer);
    if (!digest) return;
    actual = std::move(*digest);
  } catch (const HubDownloadError& error) {
    failure = error.what();
  }
  {
    std::lock_guard lock(mutex_);
    job.actual = std::move(actual);
    job.failure = std::move(failure);
    job.done = true;
  }
  changed_.notify_all();
}

std::optional<std::string> HashPool::hashBehindWriter(HashJob& job, std::vector<char>& buffer) {
  auto systemError = [] { return HubDownloadError(std::error_code(errno, std::generic_category()).message()); };
  FileDescriptor fd(::open(job.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) throw systemError();
  Hasher hasher(job.kind, job.size);
  std::uint64_t offset = 0;
  while (true) {
    std::uint64_t available = 0;
    bool complete = false;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || job.abandoned || job.complete || job.available > offset; });
      if (stopping_ || job.abandoned) return std::nullopt;
      available = job.available;
      complete = job.complete;
    }
    while (offset < available) {
      ssize_t n = ::pread(fd.get(), buffer.data(), std::min<std::uint64_t>(buffer.size(), available - offset),
                          static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw systemError();
      if (n == 0) throw HubDownloadError("the staged file shrank while it was verified");
      hasher.update(buffer.data(), static_cast<std::size_t>(n));
      offset += static_cast<std::uint64_t>(n);
    }
    if (complete) return hasher.hex();
  }
}

}  // namespace tavelo::hub

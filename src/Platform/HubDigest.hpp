// Digests of staged files: a file hashed from its start, and a pool of
// threads that hash files while they are being written.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/types.h>

namespace tavelo::hub {

enum class DigestKind { none, sha256, gitBlobSha1 };

inline constexpr std::size_t kHashReadSize = 4 * 1024 * 1024;

// libcrypto's digest steps, replaceable so that a test can make them fail.
struct DigestCalls {
  int (*update)(EVP_MD_CTX* context, const void* data, std::size_t size);
  int (*final)(EVP_MD_CTX* context, unsigned char* digest, unsigned int* size);
};
DigestCalls& digestCalls();

// Reads a staged file from its start and hashes it; empty if it cannot be
// read. Throws HubDownloadError when libcrypto fails.
std::string hashStagedFile(const std::filesystem::path& path, DigestKind kind, std::uint64_t size);

// One staged file being hashed while it is written. The hash is taken from
// the file itself, behind the writer, so that hashing overlaps the transfer
// and what is verified is what lies on disk.
struct HashJob {
  std::filesystem::path path;
  std::string listedPath;
  DigestKind kind = DigestKind::none;
  std::uint64_t size = 0;
  std::string expected;
  // Guarded by the pool's mutex.
  std::uint64_t available = 0;
  bool complete = false;
  bool abandoned = false;
  bool done = false;
  std::string actual;
  std::string failure;
};

class HashPool {
 public:
  explicit HashPool(unsigned workers);
  HashPool(const HashPool&) = delete;
  HashPool& operator=(const HashPool&) = delete;
  ~HashPool();

  std::shared_ptr<HashJob> submit(std::filesystem::path path, std::string listedPath, DigestKind kind,
                                  std::uint64_t size, std::string expected, std::uint64_t available);
  void publish(HashJob& job, std::uint64_t available);
  void complete(HashJob& job, std::uint64_t size);
  void abandon(HashJob& job);
  // Throws for the first finished job whose digest differs; with wait, waits
  // for every job first.
  void check(bool wait);

 private:
  void run();
  void hash(HashJob& job, std::vector<char>& buffer);
  // The digest, or nothing when the job was abandoned; throws HubDownloadError.
  std::optional<std::string> hashBehindWriter(HashJob& job, std::vector<char>& buffer);

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::deque<std::shared_ptr<HashJob>> queue_;
  std::vector<std::shared_ptr<HashJob>> jobs_;
  std::vector<std::thread> threads_;
};

}  // namespace tavelo::hub

#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <tavelo/ProductSettings.hpp>

namespace httplib {
class Server;
struct Response;
}

namespace tavelo::testing {

// A model hub on 127.0.0.1 that answers like the Hugging Face Hub: revision
// and paginated tree listings, 302 redirects of large files to a "CDN" on a
// second port (with X-Linked-Etag/-Size), 307 relative redirects of small
// files to a commit-pinned cache path, Range requests, X-Error-Code errors,
// and injected faults. Everything is guarded, so tests may change the hub
// while it serves.
class TestHub {
 public:
  enum class Fault {
    httpStatus,          // the /resolve/ request answers with the given status
    truncatedBody,       // full Content-Length, half the bytes, then the connection closes
    shortContentLength,  // a clean answer that announces and sends only half the bytes
    closeMidFile,        // chunked without a length, closed after half the bytes
    stall,               // half the bytes, then silence until the hub stops
    hold,                // half the bytes, then the rest once releaseHeld() is called
  };
  enum class NextLink { normal, loop, foreignOrigin };

  struct Stats {
    int revisionRequests = 0;
    int treeRequests = 0;
    int resolveRequests = 0;
    int contentRequests = 0;  // file bodies served (CDN, cache path or direct)
    int rangeRequests = 0;
    std::vector<std::uint64_t> rangeStarts;
    int authorizationOnHub = 0;
    int authorizationOffHub = 0;  // Authorization headers that reached the CDN
    std::uint64_t bytesServed = 0;
    std::uint64_t listingBytes = 0;  // bodies of the tree pages
    int rateLimited = 0;             // requests answered 429 by the rate window
    int heldRequests = 0;            // answers that reached a hold
  };

  explicit TestHub(std::string repository = tavelo::product::modelRepository);
  ~TestHub();
  TestHub(const TestHub&) = delete;
  TestHub& operator=(const TestHub&) = delete;

  // A file of the repository, held in memory or read from disk when served.
  // Large (LFS) files are redirected to the CDN, small ones to the cache path;
  // 0-byte files are answered directly.
  void addFile(const std::string& path, std::string content, bool lfs);
  void addDiskFile(const std::string& path, const std::filesystem::path& source, bool lfs);
  // A raw JSON object added to the listing as it stands (a hostile path, say).
  void addListingEntry(const std::string& json);
  // Lists (and, for a large file, links) a hash the content does not have.
  void setListedHash(const std::string& path, const std::string& hash);
  void setPageSize(std::size_t entries);
  void setNextLink(NextLink mode);
  void setRangeSupport(bool honoured);
  void setCommit(std::string sha);
  // times < 0: every request; status goes with Fault::httpStatus.
  void injectFault(const std::string& path, Fault fault, int times = -1, int status = 500);
  void clearFaults();
  // Lets the answers stopped by Fault::hold go on.
  void releaseHeld();
  // A rate window: every request to the hub answers 429, with Retry-After
  // and RateLimit headers giving the whole seconds left, until the hub's rate
  // clock has moved on by `window`. Only advanceRateClock moves that clock,
  // so a test's sleep can stand in for the time a client waits.
  void limitRate(std::chrono::seconds window);
  void advanceRateClock(std::chrono::nanoseconds elapsed);

  std::string endpoint() const;
  const std::string& repository() const { return repository_; }
  std::string commit() const;
  // The /resolve/ address of a file at the current commit.
  std::string resolveUrl(const std::string& path) const;
  std::vector<std::string> filePaths() const;
  Stats stats() const;
  void resetStats();

  static std::string sha256Hex(std::string_view data);
  static std::string gitBlobIdHex(std::string_view data);

 private:
  struct StoredFile;
  struct FaultState {
    Fault fault;
    int remaining;
    int status;
  };
  struct Request;

  void serveHub(const Request& request);
  void serveCdn(const Request& request);
  void serveRevision(const Request& request, const std::string& revision);
  void serveTree(const Request& request, const std::string& rest);
  void serveResolve(const Request& request, const std::string& rest);
  void serveContent(const Request& request, std::shared_ptr<const StoredFile> file, bool cdn);
  std::string listingJson(std::size_t offset, std::size_t count, std::size_t& total);
  std::shared_ptr<const StoredFile> findFile(const std::string& path) const;
  bool takeFault(const std::string& path, bool statusFault, FaultState& fault);
  bool refuseForRate(httplib::Response& res);

  std::string repository_;
  std::unique_ptr<httplib::Server> hub_;
  std::unique_ptr<httplib::Server> cdn_;
  int hubPort_ = 0;
  int cdnPort_ = 0;
  std::thread hubThread_;
  std::thread cdnThread_;

  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<const StoredFile>> files_;
  std::vector<std::string> extraEntries_;
  std::map<std::string, std::string> listedHash_;
  std::map<std::string, FaultState> faults_;
  std::size_t pageSize_ = 1000;
  NextLink nextLink_ = NextLink::normal;
  bool rangeSupport_ = true;
  bool released_ = false;
  std::chrono::nanoseconds rateLeft_{0};
  std::string commit_ = "3f0c1b2a9d8e7f60514233a1b2c3d4e5f6a7b8c9";
  Stats stats_;
};

}  // namespace tavelo::testing

#include "support/TestHub.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

namespace tavelo::testing {

namespace {

constexpr std::size_t kChunk = 1024 * 1024;

// Hashes data piece by piece, with prefix going in first, so that a git header can precede content
// that is never in memory as a whole. It owns the OpenSSL context and therefore cannot be copied.
class Digest {
 public:
  Digest(const EVP_MD* type, std::string_view prefix) : context_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(context_, type, nullptr);
    update(prefix);
  }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  ~Digest() { EVP_MD_CTX_free(context_); }
  void update(std::string_view data) { EVP_DigestUpdate(context_, data.data(), data.size()); }
  // Finishes the digest, so it may be called once only, and update must not follow it.
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_, digest, &length);
    std::string out;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
      std::snprintf(pair, sizeof pair, "%02x", digest[i]);
      out += pair;
    }
    return out;
  }

 private:
  EVP_MD_CTX* context_;
};

std::string digestHex(const EVP_MD* type, std::string_view prefix, std::string_view data) {
  Digest digest(type, prefix);
  digest.update(data);
  return digest.hex();
}

// Encodes byte by byte and keeps slashes, so folders stay separate segments: "a b/c" becomes
// "a%20b/c". A character of several UTF-8 bytes becomes several escapes.
std::string percentEncodePath(std::string_view path) {
  std::string out;
  char hex[4];
  for (char ch : path) {
    // isalnum is undefined for negative values, which a plain char can have for bytes above 127.
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += ch;
    } else {
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// An empty code leaves the X-Error-Code header out, as injected failures other than 404 do.
void sendError(httplib::Response& res, int status, const std::string& code, const std::string& message) {
  res.status = status;
  if (!code.empty()) res.set_header("X-Error-Code", code);
  res.set_header("X-Error-Message", message);
  res.set_content(nlohmann::json{{"error", message}}.dump(), "application/json");
}

}  // namespace

// The content lies in memory unless disk is set. Once in files_ an entry is const and is not
// removed, so handlers read it without the lock and index stays its position there, which the CDN
// address relies on.
struct TestHub::StoredFile {
  std::string path;
  bool lfs = false;
  std::uint64_t size = 0;
  std::string sha256;
  std::string blobId;
  std::string memory;
  std::filesystem::path disk;
  std::size_t index = 0;

  // Copies up to length bytes from offset; fewer only at the end.
  std::size_t read(std::uint64_t offset, char* out, std::size_t length) const {
    // The inner min keeps the unsigned subtraction from wrapping. With size 10, offset 8 and
    // length 5 give 2 bytes, and offset 12 gives 0.
    length = static_cast<std::size_t>(std::min<std::uint64_t>(length, size - std::min(size, offset)));
    if (disk.empty()) {
      std::copy_n(memory.data() + offset, length, out);
      return length;
    }
    // Each read opens the file anew, so concurrent requests share no descriptor. A failed open or
    // read returns 0, which makes send in serveContent break off the body.
    int fd = ::open(disk.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    ssize_t n = ::pread(fd, out, length, static_cast<off_t>(offset));
    ::close(fd);
    return n < 0 ? 0 : static_cast<std::size_t>(n);
  }
};

// Bundles the two references so that the class header can do without the HTTP library's types. It
// is valid only during the handler call; body providers run later and must not capture it.
struct TestHub::Request {
  const httplib::Request& req;
  httplib::Response& res;
};

TestHub::TestHub(std::string repository)
    : repository_(std::move(repository)), hub_(std::make_unique<httplib::Server>()),
      cdn_(std::make_unique<httplib::Server>()) {
  for (auto* server : {hub_.get(), cdn_.get()}) {
    server->set_keep_alive_max_count(100000);
    server->set_keep_alive_timeout(10);
    server->set_tcp_nodelay(true);
  }
  // Ranges are answered by serveContent alone: the server library would
  // otherwise cut redirect and error bodies too, and a hub that ignores them
  // could not be played.
  hub_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    const_cast<httplib::Request&>(req).ranges.clear();
    serveHub({req, res});
  });
  cdn_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    const_cast<httplib::Request&>(req).ranges.clear();
    serveCdn({req, res});
  });
  hubPort_ = hub_->bind_to_any_port("127.0.0.1");
  cdnPort_ = cdn_->bind_to_any_port("127.0.0.1");
  if (hubPort_ <= 0 || cdnPort_ <= 0) throw std::runtime_error("test hub: cannot bind to 127.0.0.1");
  hubThread_ = std::thread([this] { hub_->listen_after_bind(); });
  cdnThread_ = std::thread([this] { cdn_->listen_after_bind(); });
  // stop() does nothing to a server that is not running yet.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!hub_->is_running() || !cdn_->is_running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      // A server that never ran cannot be stopped, nor its thread joined.
      std::fputs("test hub: the servers did not start within 30 s\n", stderr);
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TestHub::~TestHub() {
  {
    // Wakes the handlers waiting in a stall fault. Otherwise they could hold up the joins below
    // for as long as 60 seconds.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopped_.notify_all();
  hub_->stop();
  cdn_->stop();
  hubThread_.join();
  cdnThread_.join();
}

void TestHub::addFile(const std::string& path, std::string content, bool lfs) {
  auto file = std::make_shared<StoredFile>();
  file->path = path;
  file->lfs = lfs;
  file->size = content.size();
  // Both hashes must be taken before content is moved into the entry.
  file->sha256 = sha256Hex(content);
  file->blobId = gitBlobIdHex(content);
  file->memory = std::move(content);
  std::lock_guard lock(mutex_);
  // The index and the push belong under one lock, or two concurrent calls could get the same
  // index.
  file->index = files_.size();
  files_.push_back(std::move(file));
}

// Reads the source once, in chunks, and feeds both digests. Size and hashes are fixed here while
// the bytes are read again on each request, so the source must stay in place unchanged.
void TestHub::addDiskFile(const std::string& path, const std::filesystem::path& source, bool lfs) {
  auto file = std::make_shared<StoredFile>();
  file->path = path;
  file->lfs = lfs;
  file->size = std::filesystem::file_size(source);
  file->disk = source;
  std::string header = "blob " + std::to_string(file->size);
  // The git header ends in a NUL byte, which a string literal appended as a C string would lose.
  header.push_back('\0');
  Digest sha256(EVP_sha256(), {});
  Digest blob(EVP_sha1(), header);
  std::ifstream in(source, std::ios::binary);
  std::vector<char> buffer(kChunk);
  // The last read usually comes up short and fails the stream, yet gcount still tells how much
  // arrived. A source of 2.5 MiB gives chunks of 1, 1 and 0.5 MiB.
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(in.gcount()));
    sha256.update(chunk);
    blob.update(chunk);
  }
  file->sha256 = sha256.hex();
  file->blobId = blob.hex();
  std::lock_guard lock(mutex_);
  file->index = files_.size();
  files_.push_back(std::move(file));
}

// The text is parsed only when a listing is built. It must be an object with a string "path",
// because the listing is sorted by that.
void TestHub::addListingEntry(const std::string& json) {
  std::lock_guard lock(mutex_);
  extraEntries_.push_back(json);
}

// Changes only what the listing and X-Linked-Etag claim. The ETag sent with the content keeps the
// real hash.
void TestHub::setListedHash(const std::string& path, const std::string& hash) {
  std::lock_guard lock(mutex_);
  listedHash_[path] = hash;
}

void TestHub::setPageSize(std::size_t entries) {
  std::lock_guard lock(mutex_);
  // With a page size of 0 the next offset would equal the current one, and paging would never end.
  pageSize_ = std::max<std::size_t>(1, entries);
}

void TestHub::setNextLink(NextLink mode) {
  std::lock_guard lock(mutex_);
  nextLink_ = mode;
}

void TestHub::setRangeSupport(bool honoured) {
  std::lock_guard lock(mutex_);
  rangeSupport_ = honoured;
}

void TestHub::setCommit(std::string sha) {
  std::lock_guard lock(mutex_);
  commit_ = std::move(sha);
}

// A path has one fault at a time: a new one replaces the old together with its remaining count.
void TestHub::injectFault(const std::string& path, Fault fault, int times, int status) {
  std::lock_guard lock(mutex_);
  faults_[path] = FaultState{fault, times, status};
}

void TestHub::clearFaults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

void TestHub::releaseHeld() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  stopped_.notify_all();
}

void TestHub::limitRate(std::chrono::seconds window) {
  std::lock_guard lock(mutex_);
  rateLeft_ = window;
}

void TestHub::advanceRateClock(std::chrono::nanoseconds elapsed) {
  std::lock_guard lock(mutex_);
  rateLeft_ = std::max(std::chrono::nanoseconds(0), rateLeft_ - elapsed);
}

std::string TestHub::endpoint() const { return "http://127.0.0.1:" + std::to_string(hubPort_); }

std::string TestHub::commit() const {
  std::lock_guard lock(mutex_);
  return commit_;
}

std::string TestHub::resolveUrl(const std::string& path) const {
  return endpoint() + "/" + repository_ + "/resolve/" + commit() + "/" + percentEncodePath(path);
}

std::vector<std::string> TestHub::filePaths() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> paths;
  for (const auto& file : files_) paths.push_back(file->path);
  return paths;
}

TestHub::Stats TestHub::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

void TestHub::resetStats() {
  std::lock_guard lock(mutex_);
  stats_ = Stats{};
}

std::string TestHub::sha256Hex(std::string_view data) { return digestHex(EVP_sha256(), {}, data); }

// Git hashes a header before the content: for "hello" the SHA-1 runs over "blob 5", a NUL byte and
// "hello".
std::string TestHub::gitBlobIdHex(std::string_view data) {
  std::string header = "blob " + std::to_string(data.size());
  header.push_back('\0');
  return digestHex(EVP_sha1(), header, data);
}

// If a path was added twice, the first entry wins. The shared pointer stays usable after the lock
// is released.
std::shared_ptr<const TestHub::StoredFile> TestHub::findFile(const std::string& path) const {
  std::lock_guard lock(mutex_);
  for (const auto& file : files_) {
    if (file->path == path) return file;
  }
  return nullptr;
}

// Hands out a fault and counts it down. serveResolve asks for status faults and serveContent for
// the others; a fault of the wrong kind is left uncounted for the other stage. With times 2,
// remaining goes from 2 to 1 to 0 and the third request is served normally. A negative count is
// never lowered.
bool TestHub::takeFault(const std::string& path, bool statusFault, FaultState& fault) {
  std::lock_guard lock(mutex_);
  auto it = faults_.find(path);
  if (it == faults_.end() || it->second.remaining == 0) return false;
  if ((it->second.fault == Fault::httpStatus) != statusFault) return false;
  fault = it->second;
  if (it->second.remaining > 0) --it->second.remaining;
  return true;
}

bool TestHub::refuseForRate(httplib::Response& res) {
  long long seconds = 0;
  {
    std::lock_guard lock(mutex_);
    if (rateLeft_.count() <= 0) return false;
    ++stats_.rateLimited;
    seconds = std::chrono::ceil<std::chrono::seconds>(rateLeft_).count();
  }
  // The shape of the real hub's answer: the seconds left, the quota used up.
  sendError(res, 429, "", "Rate limit reached: retry in " + std::to_string(seconds) + " seconds");
  res.set_header("Retry-After", std::to_string(seconds));
  res.set_header("RateLimit", "\"api\";r=0;t=" + std::to_string(seconds));
  res.set_header("RateLimit-Policy", "\"fixed window\";\"api\";q=1000;w=300");
  return true;
}

void TestHub::serveHub(const Request& request) {
  {
    std::lock_guard lock(mutex_);
    if (request.req.has_header("Authorization")) ++stats_.authorizationOnHub;
  }
  if (refuseForRate(request.res)) return;
  const std::string& path = request.req.path;  // already percent-decoded
  const std::string api = "/api/models/" + repository_ + "/";
  const std::string resolve = "/" + repository_ + "/resolve/";
  const std::string cache = "/api/resolve-cache/models/" + repository_ + "/";
  if (path.starts_with(api + "revision/")) return serveRevision(request, path.substr(api.size() + 9));
  if (path.starts_with(api + "tree/")) return serveTree(request, path.substr(api.size() + 5));
  if (path.starts_with(resolve)) return serveResolve(request, path.substr(resolve.size()));
  if (path.starts_with(cache)) {
    std::string rest = path.substr(cache.size());
    std::size_t slash = rest.find('/');
    if (slash != std::string::npos && rest.substr(0, slash) == commit()) {
      if (auto file = findFile(rest.substr(slash + 1))) return serveContent(request, file, false);
    }
    return sendError(request.res, 404, "EntryNotFound", "Entry not found");
  }
  // Without a token a missing repository looks like a private one.
  sendError(request.res, 401, "RepoNotFound", "Repository not found");
}

void TestHub::serveCdn(const Request& request) {
  {
    std::lock_guard lock(mutex_);
    if (request.req.has_header("Authorization")) ++stats_.authorizationOffHub;
  }
  // /files/<index>/<name>?X-Signature=...
  std::size_t index = 0;
  // The index alone picks the file; the name after it is not checked. The signature must be
  // present, but its value is not compared.
  if (std::sscanf(request.req.path.c_str(), "/files/%zu/", &index) == 1) {
    std::shared_ptr<const StoredFile> file;
    {
      std::lock_guard lock(mutex_);
      if (index < files_.size()) file = files_[index];
    }
    if (file && request.req.has_param("X-Signature")) return serveContent(request, file, true);
  }
  request.res.status = 403;
  request.res.set_content("<Error><Code>AccessDenied</Code></Error>", "application/xml");
}

void TestHub::serveRevision(const Request& request, const std::string& revision) {
  {
    std::lock_guard lock(mutex_);
    ++stats_.revisionRequests;
  }
  // One copy serves both the check and the answer, so they agree even if setCommit runs in
  // between.
  std::string sha = commit();
  if (revision != "main" && revision != sha) {
    return sendError(request.res, 404, "RevisionNotFound", "Invalid rev id: " + revision);
  }
  request.res.set_content(nlohmann::json{{"id", repository_}, {"sha", sha}}.dump(), "application/json");
}

void TestHub::serveTree(const Request& request, const std::string& rest) {
  {
    std::lock_guard lock(mutex_);
    ++stats_.treeRequests;
  }
  std::string revision = rest.substr(0, rest.find('/'));
  if (revision != "main" && revision != commit()) {
    return sendError(request.res, 404, "RevisionNotFound", "Invalid rev id: " + revision);
  }
  std::size_t offset = 0;
  if (request.req.has_param("cursor")) {
    // Opaque to clients; here "c" and the offset.
    std::sscanf(request.req.get_param_value("cursor").c_str(), "c%zu", &offset);
  }
  std::size_t pageSize = 0;
  NextLink mode = NextLink::normal;
  {
    std::lock_guard lock(mutex_);
    pageSize = pageSize_;
    mode = nextLink_;
  }
  std::size_t total = 0;
  std::string body = listingJson(offset, pageSize, total);
  {
    std::lock_guard lock(mutex_);
    stats_.listingBytes += body.size();
  }
  request.res.set_content(body, "application/json");
  if (offset + pageSize < total) {
    std::string host = mode == NextLink::foreignOrigin ? "http://localhost:" + std::to_string(hubPort_) : endpoint();
    std::size_t next = mode == NextLink::loop ? offset : offset + pageSize;
    std::string url = host + "/api/models/" + repository_ + "/tree/" + percentEncodePath(revision) +
                      "?recursive=true&cursor=c" + std::to_string(next);
    request.res.set_header("Link", "<" + url + ">; rel=\"next\"");
  }
}

// Builds and sorts the full list for each page, then cuts out the part asked for. Files added
// between two pages can therefore shift the entries.
std::string TestHub::listingJson(std::size_t offset, std::size_t count, std::size_t& total) {
  std::lock_guard lock(mutex_);
  std::vector<nlohmann::json> entries;
  std::vector<std::string> directories;
  for (const auto& file : files_) {
    nlohmann::json entry{{"type", "file"}, {"path", file->path}, {"size", file->size}};
    auto listed = listedHash_.find(file->path);
    if (file->lfs) {
      // The top-level oid of a large file is the hash of its pointer.
      std::string pointer = "version https://git-lfs.github.com/spec/v1\noid sha256:" + file->sha256 + "\nsize " +
                            std::to_string(file->size) + "\n";
      entry["oid"] = gitBlobIdHex(pointer);
      // A hash from setListedHash replaces the content hash here, while the pointer above is still
      // built from the real one.
      entry["lfs"] = {{"oid", listed != listedHash_.end() ? listed->second : file->sha256},
                      {"size", file->size},
                      {"pointerSize", pointer.size()}};
    } else {
      entry["oid"] = listed != listedHash_.end() ? listed->second : file->blobId;
    }
    entries.push_back(std::move(entry));
    // Each slash marks a parent folder: "a/b/c.txt" adds "a" and "a/b".
    for (std::size_t slash = file->path.find('/'); slash != std::string::npos;
         slash = file->path.find('/', slash + 1)) {
      directories.push_back(file->path.substr(0, slash));
    }
  }
  // unique merges only neighbours, so the folders shared by several files must be sorted first.
  std::sort(directories.begin(), directories.end());
  directories.erase(std::unique(directories.begin(), directories.end()), directories.end());
  for (const auto& directory : directories) {
    // The oid of a folder is just a hash of its name, not that of a real git tree.
    entries.push_back({{"type", "directory"}, {"oid", gitBlobIdHex(directory)}, {"path", directory}});
  }
  for (const auto& raw : extraEntries_) entries.push_back(nlohmann::json::parse(raw));
  // The hub promises no order; serve one that no client can rely on.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a["path"].template get<std::string>() > b["path"].template get<std::string>();
  });
  total = entries.size();
  nlohmann::json page = nlohmann::json::array();
  // An offset at or past the end gives an empty array.
  for (std::size_t i = offset; i < std::min(total, offset + count); ++i) page.push_back(entries[i]);
  return page.dump();
}

void TestHub::serveResolve(const Request& request, const std::string& rest) {
  {
    std::lock_guard lock(mutex_);
    ++stats_.resolveRequests;
  }
  std::size_t slash = rest.find('/');
  std::string revision = rest.substr(0, slash);
  std::string sha = commit();
  if (revision != "main" && revision != sha) {
    return sendError(request.res, 404, "RevisionNotFound", "Invalid rev id: " + revision);
  }
  std::string path = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
  auto file = findFile(path);
  if (!file) return sendError(request.res, 404, "EntryNotFound", "Entry not found");
  FaultState fault{};
  // Status faults are taken only for files that exist, and before any redirect. A 429 also asks
  // the client to wait 7 seconds.
  if (takeFault(path, true, fault)) {
    if (fault.status == 429) request.res.set_header("Retry-After", "7");
    return sendError(request.res, fault.status, fault.status == 404 ? "EntryNotFound" : "",
                     "Injected failure " + std::to_string(fault.status));
  }
  auto& res = request.res;
  res.set_header("X-Repo-Commit", sha);
  if (file->size == 0) return serveContent(request, file, false);
  if (file->lfs) {
    // For a path without a slash, rfind gives npos and adding 1 wraps to 0, so the name is the
    // whole path.
    std::string name = path.substr(path.rfind('/') + 1);
    std::string location = "http://127.0.0.1:" + std::to_string(cdnPort_) + "/files/" + std::to_string(file->index) +
                           "/" + percentEncodePath(name) + "?X-Signature=" + file->sha256.substr(0, 16) + "&Expires=9";
    res.status = 302;
    res.set_header("Location", location);
    std::string linked = file->sha256;
    {
      std::lock_guard lock(mutex_);
      if (auto listed = listedHash_.find(path); listed != listedHash_.end()) linked = listed->second;
    }
    res.set_header("X-Linked-Etag", "\"" + linked + "\"");
    res.set_header("X-Linked-Size", std::to_string(file->size));
    res.set_content("Found. Redirecting to " + location, "text/plain; charset=utf-8");
    return;
  }
  res.status = 307;
  res.set_header("Location", "/api/resolve-cache/models/" + repository_ + "/" + sha + "/" + percentEncodePath(path));
  res.set_content("Temporary Redirect.", "text/plain; charset=utf-8");
}

void TestHub::serveContent(const Request& request, std::shared_ptr<const StoredFile> file, bool cdn) {
  auto& res = request.res;
  FaultState fault{};
  bool faulty = file->size > 0 && takeFault(file->path, false, fault);
  std::uint64_t start = 0;
  std::uint64_t end = file->size;
  bool ranged = false;
  {
    std::lock_guard lock(mutex_);
    ++stats_.contentRequests;
    unsigned long long first = 0;
    if (rangeSupport_ && std::sscanf(request.req.get_header_value("Range").c_str(), "bytes=%llu-", &first) == 1) {
      ranged = true;
      start = first;
      ++stats_.rangeRequests;
      stats_.rangeStarts.push_back(first);
    }
  }
  if (ranged && start >= file->size) {
    res.status = 416;
    res.set_header("Content-Range", "bytes */" + std::to_string(file->size));
    return;
  }
  res.status = ranged ? 206 : 200;
  if (ranged) {
    res.set_header("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(end - 1) + "/" +
                                        std::to_string(file->size));
  }
  res.set_header("ETag", "\"" + (cdn ? file->sha256 : file->blobId) + "\"");
  res.set_header("Accept-Ranges", "bytes");
  const std::string type = file->lfs ? "application/octet-stream" : "text/plain; charset=utf-8";
  if (file->size == 0) return res.set_content("", type);

  std::uint64_t length = end - start;
  std::uint64_t cut = faulty ? length / 2 : length;
  auto send = [this, file, start](std::uint64_t from, std::uint64_t upTo, httplib::DataSink& sink) {
    thread_local std::vector<char> buffer(kChunk);
    std::size_t n = file->read(start + from, buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, upTo - from)));
    {
      std::lock_guard lock(mutex_);
      stats_.bytesServed += n;
    }
    return n > 0 && sink.write(buffer.data(), n);
  };
  auto stall = [this] {
    std::unique_lock lock(mutex_);
    stopped_.wait_for(lock, std::chrono::seconds(60), [this] { return stopping_; });
    return false;
  };
  auto hold = [this] {
    std::unique_lock lock(mutex_);
    ++stats_.heldRequests;
    stopped_.wait(lock, [this] { return stopping_ || released_; });
    return !stopping_;
  };
  if (!faulty) {
    res.set_content_provider(length, type, [send, length](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      return send(offset, length, sink);
    });
    return;
  }
  switch (fault.fault) {
    case Fault::truncatedBody:
    case Fault::stall:
      res.set_content_provider(length, type, [=, kind = fault.fault](std::size_t offset, std::size_t,
                                                                     httplib::DataSink& sink) {
        if (offset < cut) return send(offset, cut, sink);
        return kind == Fault::stall ? stall() : false;
      });
      return;
    case Fault::hold:
      res.set_content_provider(length, type, [=, held = false](std::size_t offset, std::size_t,
                                                             httplib::DataSink& sink) mutable {
        if (offset >= cut && !held) {
          held = true;
          if (!hold()) return false;
        }
        return send(offset, offset < cut ? cut : length, sink);
      });
      return;
    case Fault::shortContentLength:
      res.set_content_provider(cut, type, [send, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        return send(offset, cut, sink);
      });
      return;
    case Fault::closeMidFile:
      res.set_chunked_content_provider(type, [send, cut](std::size_t offset, httplib::DataSink& sink) {
        return offset < cut && send(offset, cut, sink);
      });
      return;
    case Fault::httpStatus:
      return;
  }
}

}  // namespace tavelo::testing

#include "Platform/HubDownloader.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

namespace fs = std::filesystem;

namespace tavelo::hub {

HubDownloadError::HubDownloadError(const std::string& message, int httpStatus, std::string errorCode)
    : std::runtime_error(message), httpStatus_(httpStatus), errorCode_(std::move(errorCode)) {}

namespace {

constexpr long kCurlBufferSize = 512 * 1024;
constexpr std::size_t kHashReadSize = 4 * 1024 * 1024;
constexpr std::size_t kMaxApiBody = 64 * 1024 * 1024;
constexpr std::size_t kMaxErrorBody = 16 * 1024;
constexpr int kMaxRedirects = 10;
constexpr int kMaxListingPages = 1000;
constexpr double kProgressStep = 0.005;

// ---------------------------------------------------------------- text helpers

std::string lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

bool isHex(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// Everything but the unreserved characters is escaped, so a name with a space,
// "+", "#", "?", "%" or non-ASCII bytes reaches the hub as it is listed.
std::string percentEncodeSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (char ch : segment) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string percentEncodePath(std::string_view path) {
  std::string out;
  for (std::string_view segment : split(path, '/')) {
    if (!out.empty()) out += '/';
    out += percentEncodeSegment(segment);
  }
  return out;
}

// A listed path comes from outside: only plain relative segments may reach
// the disk. With these rules a path cannot leave the folder it is joined to.
bool isSafeRelativePath(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return false;
  if (path.size() >= 2 && path[1] == ':' && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    return false;
  }
  for (std::string_view segment : split(path, '/')) {
    if (segment.empty() || segment == "." || segment == ".." || segment.size() > NAME_MAX) return false;
  }
  return true;
}

std::string lastComponent(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// ---------------------------------------------------------------- URLs

struct CurlUrl {
  CURLU* handle = curl_url();
  CurlUrl() = default;
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;
  ~CurlUrl() { curl_url_cleanup(handle); }

  std::string get(CURLUPart part, unsigned flags = 0) const {
    char* value = nullptr;
    if (curl_url_get(handle, part, &value, flags) != CURLUE_OK) return {};
    std::string out(value);
    curl_free(value);
    return out;
  }
};

// scheme://host:port in lower case, or empty for a URL that does not parse.
std::string originOf(const std::string& url) {
  CurlUrl parsed;
  if (parsed.handle == nullptr || curl_url_set(parsed.handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  std::string scheme = lowercase(parsed.get(CURLUPART_SCHEME));
  std::string host = lowercase(parsed.get(CURLUPART_HOST));
  std::string port = parsed.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (scheme.empty() || host.empty()) return {};
  return scheme + "://" + host + ":" + port;
}

std::optional<std::string> resolveUrl(const std::string& base, const std::string& reference) {
  CurlUrl parsed;
  if (parsed.handle == nullptr || curl_url_set(parsed.handle, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(parsed.handle, CURLUPART_URL, reference.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  std::string out = parsed.get(CURLUPART_URL);
  if (out.empty()) return std::nullopt;
  return out;
}

// CDN addresses carry signatures in their query; messages show no query.
std::string withoutQuery(std::string_view url) {
  return std::string(url.substr(0, url.find_first_of("?#")));
}

// The target of rel="next" in a Link header value, if any.
std::optional<std::string> nextLink(std::string_view header) {
  std::size_t pos = 0;
  while (pos < header.size()) {
    std::size_t open = header.find('<', pos);
    if (open == std::string_view::npos) return std::nullopt;
    std::size_t close = header.find('>', open);
    if (close == std::string_view::npos) return std::nullopt;
    std::string target(header.substr(open + 1, close - open - 1));
    pos = close + 1;
    bool isNext = false;
    // Parameters up to the comma that ends this link; quoted values may hold commas.
    while (pos < header.size() && header[pos] != ',') {
      if (header[pos] != ';') {
        ++pos;
        continue;
      }
      ++pos;
      std::size_t equals = header.find_first_of("=;,", pos);
      std::string name = lowercase(trim(header.substr(pos, equals == std::string_view::npos ? equals : equals - pos)));
      if (equals == std::string_view::npos || header[equals] != '=') {
        pos = equals == std::string_view::npos ? header.size() : equals;
        continue;
      }
      pos = equals + 1;
      while (pos < header.size() && header[pos] == ' ') ++pos;
      std::string value;
      if (pos < header.size() && header[pos] == '"') {
        std::size_t end = header.find('"', pos + 1);
        if (end == std::string_view::npos) end = header.size();
        value = std::string(header.substr(pos + 1, end - pos - 1));
        pos = std::min(end + 1, header.size());
      } else {
        std::size_t end = header.find_first_of(";,", pos);
        value = std::string(trim(header.substr(pos, end == std::string_view::npos ? end : end - pos)));
        pos = end == std::string_view::npos ? header.size() : end;
      }
      if (name == "rel") {
        for (std::string_view rel : split(value, ' ')) {
          if (lowercase(rel) == "next") isNext = true;
        }
      }
    }
    if (isNext) return target;
    ++pos;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- hashing

enum class DigestKind { none, sha256, gitBlobSha1 };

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
  void update(const void* data, std::size_t size) { EVP_DigestUpdate(context_.get(), data, size); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest, &length);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
      out += kHex[digest[i] >> 4];
      out += kHex[digest[i] & 0x0F];
    }
    return out;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> context_;
};

[[noreturn]] void throwErrno(const std::string& what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads a staged file from its start and hashes it; empty if it cannot be read.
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

// One staged file being hashed while it is written. The hash is taken from
// the file itself, behind the writer, so that hashing overlaps the transfer
// and what is verified is what lies on disk.
struct HashJob {
  fs::path path;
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
  explicit HashPool(unsigned workers) {
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { run(); });
  }
  HashPool(const HashPool&) = delete;
  HashPool& operator=(const HashPool&) = delete;
  ~HashPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (auto& thread : threads_) thread.join();
  }

  std::shared_ptr<HashJob> submit(fs::path path, std::string listedPath, DigestKind kind, std::uint64_t size,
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

  void publish(HashJob& job, std::uint64_t available) {
    {
      std::lock_guard lock(mutex_);
      job.available = available;
    }
    changed_.notify_all();
  }

  void complete(HashJob& job, std::uint64_t size) {
    {
      std::lock_guard lock(mutex_);
      job.available = size;
      job.complete = true;
    }
    changed_.notify_all();
  }

  void abandon(HashJob& job) {
    {
      std::lock_guard lock(mutex_);
      job.abandoned = true;
      jobs_.erase(std::remove_if(jobs_.begin(), jobs_.end(), [&](const auto& j) { return j.get() == &job; }),
                  jobs_.end());
    }
    changed_.notify_all();
  }

  // Throws for the first finished job whose digest differs; with wait, waits
  // for every job first.
  void check(bool wait) {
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

 private:
  void run() {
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

  void hash(HashJob& job, std::vector<char>& buffer) {
    std::string failure;
    std::string actual;
    FileDescriptor fd(::open(job.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) failure = std::error_code(errno, std::generic_category()).message();
    std::optional<Hasher> hasher;
    if (failure.empty()) hasher.emplace(job.kind, job.size);
    std::uint64_t offset = 0;
    while (failure.empty()) {
      std::uint64_t available = 0;
      bool complete = false;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || job.abandoned || job.complete || job.available > offset; });
        if (stopping_ || job.abandoned) return;
        available = job.available;
        complete = job.complete;
      }
      while (offset < available && failure.empty()) {
        ssize_t n = ::pread(fd.get(), buffer.data(), std::min<std::uint64_t>(buffer.size(), available - offset),
                            static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failure = std::error_code(errno, std::generic_category()).message();
        if (n == 0) failure = "the staged file shrank while it was verified";
        if (n > 0) {
          hasher->update(buffer.data(), static_cast<std::size_t>(n));
          offset += static_cast<std::uint64_t>(n);
        }
      }
      if (complete && failure.empty()) {
        actual = hasher->hex();
        break;
      }
    }
    {
      std::lock_guard lock(mutex_);
      job.actual = std::move(actual);
      job.failure = std::move(failure);
      job.done = true;
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::deque<std::shared_ptr<HashJob>> queue_;
  std::vector<std::shared_ptr<HashJob>> jobs_;
  std::vector<std::thread> threads_;
};

// ---------------------------------------------------------------- HTTP

struct Response {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string errorBody;

  std::string header(std::string_view name) const {
    std::string joined;
    for (const auto& [key, value] : headers) {
      if (key != name) continue;
      if (!joined.empty()) joined += ", ";
      joined += value;
    }
    return joined;
  }
  bool isRedirect() const {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  }
  bool isSuccess() const { return status >= 200 && status < 300; }
};

[[noreturn]] void throwHttpError(const std::string& what, const Response& response) {
  std::string code = response.header("x-error-code");
  std::string message = response.header("x-error-message");
  if (message.empty()) {
    auto body = nlohmann::json::parse(response.errorBody, nullptr, false);
    if (body.is_object() && body.contains("error") && body["error"].is_string()) {
      message = body["error"].get<std::string>();
    }
  }
  std::string text = what + ": the model hub answered HTTP " + std::to_string(response.status);
  if (!code.empty() && !message.empty()) {
    text += " (" + code + ": " + message + ")";
  } else if (!code.empty() || !message.empty()) {
    text += " (" + code + message + ")";
  }
  if (std::string retryAfter = response.header("retry-after"); !retryAfter.empty()) {
    text += ", retry after " + retryAfter + " s";
  }
  throw HubDownloadError(text, static_cast<int>(response.status), code);
}

// Receives the body of a successful answer.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // All headers of a 2xx answer have arrived; no byte of its body yet.
  virtual void begin(const Response& response) = 0;
  virtual void write(const char* data, std::size_t size) = 0;
};

class StringSink : public BodySink {
 public:
  void begin(const Response&) override { body.clear(); }
  void write(const char* data, std::size_t size) override {
    if (body.size() + size > kMaxApiBody) throw HubDownloadError("The model hub's answer is too large");
    body.append(data, size);
  }
  std::string body;
};

class Session {
 public:
  Session(const HubTransferLimits& limits, std::string hubOrigin, const std::optional<std::string>& token)
      : curl_(curl_easy_init()), hubOrigin_(std::move(hubOrigin)) {
    if (curl_ == nullptr) throw HubDownloadError("Cannot start a transfer (libcurl failed to initialise)");
    plainHeaders_ = curl_slist_append(nullptr, "Accept-Encoding: identity");
    authHeaders_ = curl_slist_append(nullptr, "Accept-Encoding: identity");
    if (token && !token->empty()) {
      authHeaders_ = curl_slist_append(authHeaders_, ("Authorization: Bearer " + *token).c_str());
    }
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connectTimeout.count()));
    curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedLimit);
    curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stallTimeout.count()));
    curl_easy_setopt(curl_, CURLOPT_BUFFERSIZE, kCurlBufferSize);
    curl_easy_setopt(curl_, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(curl_, CURLOPT_USERAGENT, "TaveloShared");
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, errorBuffer_);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &Session::onHeader);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Session::onBody);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    curl_easy_cleanup(curl_);
    curl_slist_free_all(plainHeaders_);
    curl_slist_free_all(authHeaders_);
  }

  // GET with redirects followed by hand, so that each hop's headers can be
  // read and credentials stay with the hub. Returns the final answer; a
  // non-2xx answer is returned for the caller to judge.
  Response get(std::string url, BodySink& sink, std::optional<std::uint64_t> rangeFrom, const std::string& what,
               const std::function<void(const Response&)>& onRedirect = {}) {
    for (int hop = 0; hop <= kMaxRedirects; ++hop) {
      Response response = perform(url, sink, rangeFrom, what);
      if (!response.isRedirect()) return response;
      if (onRedirect) onRedirect(response);
      char* location = nullptr;
      curl_easy_getinfo(curl_, CURLINFO_REDIRECT_URL, &location);
      if (location == nullptr) {
        throw HubDownloadError(what + ": the model hub answered HTTP " + std::to_string(response.status) +
                                   " without a usable Location",
                               static_cast<int>(response.status));
      }
      url = location;
    }
    throw HubDownloadError(what + ": more than " + std::to_string(kMaxRedirects) + " redirects");
  }

 private:
  struct Exchange {
    Response response;
    BodySink* sink = nullptr;
    bool begun = false;
    std::exception_ptr failure;
  };

  Response perform(const std::string& url, BodySink& sink, std::optional<std::uint64_t> rangeFrom,
                   const std::string& what) {
    Exchange exchange;
    exchange.sink = &sink;
    std::string range = rangeFrom ? std::to_string(*rangeFrom) + "-" : std::string();
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, originOf(url) == hubOrigin_ ? authHeaders_ : plainHeaders_);
    curl_easy_setopt(curl_, CURLOPT_RANGE, rangeFrom ? range.c_str() : nullptr);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &exchange);
    errorBuffer_[0] = '\0';
    CURLcode code = curl_easy_perform(curl_);
    if (exchange.failure) std::rethrow_exception(exchange.failure);
    if (code != CURLE_OK) {
      std::string detail = errorBuffer_[0] != '\0' ? errorBuffer_ : curl_easy_strerror(code);
      throw HubDownloadError(what + ": " + detail + " (" + withoutQuery(url) + ")");
    }
    return std::move(exchange.response);
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* context) {
    auto& exchange = *static_cast<Exchange*>(context);
    std::string_view line(data, size * count);
    try {
      if (line.starts_with("HTTP/")) {
        // A new answer (after a 100 Continue, say) starts afresh.
        exchange.response = Response{};
        exchange.begun = false;
        std::size_t space = line.find(' ');
        exchange.response.status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
      } else if (trim(line).empty()) {
        if (exchange.response.isSuccess() && !exchange.begun) {
          exchange.begun = true;
          exchange.sink->begin(exchange.response);
        }
      } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos && !exchange.begun) {
        exchange.response.headers.emplace_back(lowercase(trim(line.substr(0, colon))),
                                               std::string(trim(line.substr(colon + 1))));
      }
    } catch (...) {
      exchange.failure = std::current_exception();
      return 0;
    }
    return size * count;
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* context) {
    auto& exchange = *static_cast<Exchange*>(context);
    std::size_t length = size * count;
    if (!exchange.begun) {
      std::string& body = exchange.response.errorBody;
      body.append(data, std::min(length, kMaxErrorBody - std::min(kMaxErrorBody, body.size())));
      return length;
    }
    try {
      exchange.sink->write(data, length);
    } catch (...) {
      exchange.failure = std::current_exception();
      return 0;
    }
    return length;
  }

  CURL* curl_;
  std::string hubOrigin_;
  curl_slist* plainHeaders_ = nullptr;
  curl_slist* authHeaders_ = nullptr;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
};

// ---------------------------------------------------------------- listing

struct ListedFile {
  std::string path;
  std::uint64_t size = 0;
  std::string blobId;  // git blob SHA-1 of a small file
  std::string sha256;  // content hash of a large (LFS) file
  bool lfs = false;
};

struct Listing {
  std::vector<ListedFile> files;
  std::vector<std::string> directories;
};

[[noreturn]] void throwMalformed(const std::string& what, const std::string& detail) {
  throw HubDownloadError(what + ": malformed answer from the model hub (" + detail + ")");
}

void parseListingPage(const std::string& body, const std::string& what, Listing& listing) {
  auto page = nlohmann::json::parse(body, nullptr, false);
  if (!page.is_array()) throwMalformed(what, "not a JSON array");
  for (const auto& entry : page) {
    if (!entry.is_object() || !entry.contains("type") || !entry["type"].is_string() || !entry.contains("path") ||
        !entry["path"].is_string()) {
      throwMalformed(what, "an entry without type or path");
    }
    const std::string& type = entry["type"].get_ref<const std::string&>();
    const std::string& path = entry["path"].get_ref<const std::string&>();
    if (type == "directory") {
      listing.directories.push_back(path);
      continue;
    }
    if (type != "file") continue;
    ListedFile file;
    file.path = path;
    if (!entry.contains("size") || !entry["size"].is_number_unsigned()) throwMalformed(what, "no size for " + path);
    file.size = entry["size"].get<std::uint64_t>();
    if (entry.contains("lfs") && entry["lfs"].is_object()) {
      const auto& lfs = entry["lfs"];
      if (!lfs.contains("oid") || !lfs["oid"].is_string() || !isHex(lfs["oid"].get_ref<const std::string&>(), 64)) {
        throwMalformed(what, "no SHA-256 for " + path);
      }
      file.lfs = true;
      file.sha256 = lowercase(lfs["oid"].get_ref<const std::string&>());
    } else if (entry.contains("oid") && entry["oid"].is_string()) {
      const std::string& oid = entry["oid"].get_ref<const std::string&>();
      if (!isHex(oid, 40)) throwMalformed(what, "a bad object id for " + path);
      file.blobId = lowercase(oid);
    }
    listing.files.push_back(std::move(file));
  }
}

struct HubLocation {
  std::string endpoint;  // without trailing slash
  std::string origin;
  std::string repository;
  std::string encodedRepository;
  std::vector<std::string> repositoryComponents;
};

std::string resolveCommit(Session& session, const HubLocation& hub) {
  const std::string what = "Could not resolve revision \"main\" of " + hub.repository;
  StringSink sink;
  Response response = session.get(hub.endpoint + "/api/models/" + hub.encodedRepository + "/revision/main", sink,
                                  std::nullopt, what);
  if (response.status != 200) throwHttpError(what, response);
  auto info = nlohmann::json::parse(sink.body, nullptr, false);
  if (!info.is_object() || !info.contains("sha") || !info["sha"].is_string() ||
      info["sha"].get_ref<const std::string&>().empty()) {
    throwMalformed(what, "no commit");
  }
  return info["sha"].get<std::string>();
}

Listing listTree(Session& session, const HubLocation& hub, const std::string& commit) {
  const std::string what = "Could not list " + hub.repository + " at " + commit;
  Listing listing;
  std::string url =
      hub.endpoint + "/api/models/" + hub.encodedRepository + "/tree/" + percentEncodeSegment(commit) + "?recursive=true";
  std::unordered_set<std::string> seen{url};
  for (int page = 1;; ++page) {
    StringSink sink;
    Response response = session.get(url, sink, std::nullopt, what);
    if (response.status != 200) throwHttpError(what, response);
    parseListingPage(sink.body, what, listing);
    std::optional<std::string> next = nextLink(response.header("link"));
    if (!next) return listing;
    std::optional<std::string> resolved = resolveUrl(url, *next);
    if (!resolved || originOf(*resolved) != hub.origin) {
      throw HubDownloadError(what + ": the next page points to another origin (" + withoutQuery(*next) + ")");
    }
    if (!seen.insert(*resolved).second) throw HubDownloadError(what + ": the pages of the listing form a loop");
    if (page >= kMaxListingPages) {
      throw HubDownloadError(what + ": more than " + std::to_string(kMaxListingPages) + " pages");
    }
    url = *resolved;
  }
}

// The folder whose name ends with the needle wins; otherwise the first whose
// name contains it. Names extend one another ("…base" and "…base.en"), so the
// files are selected by the folder's path and a slash, never by a prefix.
std::string pickVariantFolder(std::vector<std::string> directories, const std::string& variant,
                              const std::string& repository) {
  const std::string needle = "whisper-" + variant;
  std::sort(directories.begin(), directories.end());
  std::optional<std::string> fallback;
  for (const std::string& directory : directories) {
    std::string name = lastComponent(directory);
    if (name.find(needle) == std::string::npos) continue;
    if (endsWith(name, needle)) return directory;
    if (!fallback) fallback = directory;
  }
  if (!fallback) throw HubDownloadError("No folder for variant \"" + variant + "\" in " + repository);
  return *fallback;
}

// ---------------------------------------------------------------- progress

class ProgressReporter {
 public:
  ProgressReporter(std::uint64_t total, const std::function<void(double)>& report) : total_(total), report_(report) {}

  // Reports are monotonic: a file started over does not move the bar back.
  void update(std::uint64_t completed, bool force) {
    if (!report_) return;
    double fraction = total_ == 0 ? 1.0 : std::min(1.0, static_cast<double>(completed) / static_cast<double>(total_));
    fraction = std::max(fraction, last_);
    if (force || fraction >= last_ + kProgressStep || (fraction == 1.0 && last_ < 1.0)) {
      last_ = fraction;
      report_(fraction);
    }
  }

 private:
  std::uint64_t total_;
  const std::function<void(double)>& report_;
  double last_ = 0.0;
};

// ---------------------------------------------------------------- staging

struct StagedFile {
  ListedFile listed;
  std::string relative;  // below the variant folder
  fs::path staged;
  DigestKind kind = DigestKind::none;
  std::string expected;
};

// Holds the staging folder for this process; a second download of the same
// variant meanwhile fails instead of writing into the same files.
class StagingLock {
 public:
  explicit StagingLock(const fs::path& staging) {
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
  StagingLock(const StagingLock&) = delete;
  StagingLock& operator=(const StagingLock&) = delete;
  ~StagingLock() { ::close(fd_); }

 private:
  int fd_ = -1;
};

// Leaves only what the listing names, so that nothing from an earlier commit
// (and no link planted in the folder) moves into place with the variant.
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

// Moves the finished folder into place in one rename. An earlier copy is
// swapped out atomically where the file system can, and removed afterwards.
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

// ---------------------------------------------------------------- one file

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

HubLocation locate(const SpeechEngineDownloadRequest& request) {
  HubLocation hub;
  hub.endpoint = request.endpoint;
  while (!hub.endpoint.empty() && hub.endpoint.back() == '/') hub.endpoint.pop_back();
  hub.origin = originOf(hub.endpoint);
  if (hub.origin.empty()) throw HubDownloadError("Not a model hub address: \"" + request.endpoint + "\"");
  hub.repository = request.repository;
  if (!isSafeRelativePath(hub.repository)) {
    throw HubDownloadError("Not a model repository identifier: \"" + request.repository + "\"");
  }
  for (std::string_view component : split(hub.repository, '/')) hub.repositoryComponents.emplace_back(component);
  hub.encodedRepository = percentEncodePath(hub.repository);
  return hub;
}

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

void initialiseCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

fs::path downloadModelVariant(const SpeechEngineDownloadRequest& request, const HubTransferLimits& limits) {
  initialiseCurl();
  HubLocation hub = locate(request);
  Session session(limits, hub.origin, request.token);

  // One commit for the listing and every file, even if the branch moves.
  const std::string commit = resolveCommit(session, hub);
  Listing listing = listTree(session, hub, commit);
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
  StagingLock lock(staging);
  pruneStaging(staging, files);

  std::uint64_t total = 0;
  for (const StagedFile& file : files) total += file.listed.size;
  ProgressReporter progress(total, request.progress);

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

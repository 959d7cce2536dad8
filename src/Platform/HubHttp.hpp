// One HTTP session with the model hub (libcurl): redirects followed by hand,
// headers per hop, the hub's credentials kept to the hub's origin.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "Platform/HubDownloader.hpp"

namespace tavelo::hub {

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

[[noreturn]] void throwHttpError(const std::string& what, const Response& response);

// Receives the body of a successful answer.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // All headers of a 2xx answer have arrived; no byte of its body yet.
  virtual void begin(const Response& response) = 0;
  virtual void write(const char* data, std::size_t size) = 0;
};

class Session {
 public:
  Session(const HubTransferLimits& limits, std::string hubOrigin, const std::optional<std::string>& token,
          std::stop_token stop);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // GET with redirects followed by hand, so that each hop's headers can be
  // read and credentials stay with the hub. A 429 with Retry-After is waited
  // out and asked again a few times. Returns the final answer; a non-2xx
  // answer is returned for the caller to judge.
  Response get(std::string url, BodySink& sink, std::optional<std::uint64_t> rangeFrom, const std::string& what,
               const std::function<void(const Response&)>& onRedirect = {});

 private:
  struct Exchange {
    Response response;
    BodySink* sink = nullptr;
    bool begun = false;
    std::exception_ptr failure;
  };

  Response follow(std::string url, BodySink& sink, std::optional<std::uint64_t> rangeFrom, const std::string& what,
                  const std::function<void(const Response&)>& onRedirect);
  Response perform(const std::string& url, BodySink& sink, std::optional<std::uint64_t> rangeFrom,
                   const std::string& what);
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* context);
  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* context);

  CURL* curl_;
  std::string hubOrigin_;
  std::function<bool(std::chrono::nanoseconds, std::stop_token)> sleep_;
  std::stop_token stop_;
  curl_slist* plainHeaders_ = nullptr;
  curl_slist* authHeaders_ = nullptr;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
};

void initialiseCurl();

}  // namespace tavelo::hub

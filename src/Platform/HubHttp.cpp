#include "Platform/HubHttp.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "Platform/HubUrl.hpp"

namespace tavelo::hub {

namespace {

constexpr long kCurlBufferSize = 512 * 1024;
constexpr std::size_t kMaxErrorBody = 16 * 1024;
constexpr int kMaxRedirects = 10;
// A hub's rate window lasts minutes: five waits of the longest cover one.
constexpr int kRateLimitWaits = 5;
constexpr long kLongestRateLimitWait = 60;

// The whole seconds of a 429's Retry-After, at most the longest wait; none
// for a missing or unreadable value (an HTTP date, say).
std::optional<std::chrono::seconds> rateLimitWait(const Response& response) {
  if (response.status != 429) return std::nullopt;
  const std::string value = response.header("retry-after");
  if (value.empty() || value.size() > 9 || !std::all_of(value.begin(), value.end(), [](char c) {
        return c >= '0' && c <= '9';
      })) {
    return std::nullopt;
  }
  return std::chrono::seconds(std::min(std::stol(value), kLongestRateLimitWait));
}

}  // namespace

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

Session::Session(const HubTransferLimits& limits, std::string hubOrigin, const std::optional<std::string>& token,
                 std::stop_token stop)
    : curl_(curl_easy_init()), hubOrigin_(std::move(hubOrigin)), sleep_(limits.sleep), stop_(std::move(stop)) {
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

Session::~Session() {
  curl_easy_cleanup(curl_);
  curl_slist_free_all(plainHeaders_);
  curl_slist_free_all(authHeaders_);
}

Response Session::get(std::string url, BodySink& sink, std::optional<std::uint64_t> rangeFrom,
                      const std::string& what, const std::function<void(const Response&)>& onRedirect) {
  for (int waits = 0;; ++waits) {
    Response response = follow(url, sink, rangeFrom, what, onRedirect);
    std::optional<std::chrono::seconds> wait = rateLimitWait(response);
    if (!wait || waits == kRateLimitWaits) return response;
    if (!sleep_(*wait, stop_)) {
      throw HubDownloadError(what + ": cancelled while waiting " + std::to_string(wait->count()) +
                                 " s for the model hub's rate limit",
                             static_cast<int>(response.status), response.header("x-error-code"));
    }
  }
}

Response Session::follow(std::string url, BodySink& sink, std::optional<std::uint64_t> rangeFrom,
                         const std::string& what, const std::function<void(const Response&)>& onRedirect) {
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

Response Session::perform(const std::string& url, BodySink& sink, std::optional<std::uint64_t> rangeFrom,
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

std::size_t Session::onHeader(char* data, std::size_t size, std::size_t count, void* context) {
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

std::size_t Session::onBody(char* data, std::size_t size, std::size_t count, void* context) {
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

void initialiseCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace tavelo::hub

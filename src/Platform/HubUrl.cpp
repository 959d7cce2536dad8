#include "Platform/HubUrl.hpp"

#include <algorithm>
#include <climits>

#include <curl/curl.h>

namespace tavelo::hub {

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

// ---------------------------------------------------------------- URLs

namespace {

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

}  // namespace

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

std::string withoutQuery(std::string_view url) {
  return std::string(url.substr(0, url.find_first_of("?#")));
}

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

}  // namespace tavelo::hub

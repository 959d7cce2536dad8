#include "Platform/HubApi.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "Platform/HubUrl.hpp"

namespace tavelo::hub {

namespace {

constexpr std::size_t kMaxApiBody = 64 * 1024 * 1024;
constexpr int kMaxListingPages = 1000;

std::string lastComponent(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

class StringSink : public BodySink {
 public:
  StringSink() = default;
  // An answer beyond `limit` bytes fails with `tooLarge`.
  StringSink(std::uint64_t limit, std::string tooLarge) : limit_(limit), tooLarge_(std::move(tooLarge)) {}
  void begin(const Response&) override { body.clear(); }
  void write(const char* data, std::size_t size) override {
    if (size > limit_ - std::min<std::uint64_t>(limit_, body.size())) throw HubDownloadError(tooLarge_);
    body.append(data, size);
  }
  std::string body;

 private:
  std::uint64_t limit_ = kMaxApiBody;
  std::string tooLarge_ = "The model hub's answer is too large";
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

}  // namespace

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

Listing listTree(Session& session, const HubLocation& hub, const std::string& commit, std::uint64_t maxBytes) {
  const std::string what = "Could not list " + hub.repository + " at " + commit;
  Listing listing;
  std::string url =
      hub.endpoint + "/api/models/" + hub.encodedRepository + "/tree/" + percentEncodeSegment(commit) + "?recursive=true";
  std::unordered_set<std::string> seen{url};
  std::uint64_t listed = 0;
  for (int page = 1;; ++page) {
    StringSink sink(maxBytes - listed,
                    what + ": the listing holds more than " + std::to_string(maxBytes) + " bytes");
    Response response = session.get(url, sink, std::nullopt, what);
    if (response.status != 200) throwHttpError(what, response);
    listed += sink.body.size();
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

}  // namespace tavelo::hub

// Addresses on the model hub: percent-encoding, origins, the next page of a
// Link header, the check every listed path passes, and the few text helpers
// these and the rest of the downloader share.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavelo::hub {

std::string lowercase(std::string_view text);
std::string_view trim(std::string_view text);
bool isHex(std::string_view text, std::size_t length);
std::vector<std::string_view> split(std::string_view text, char separator);

// Everything but the unreserved characters is escaped, so a name with a space,
// "+", "#", "?", "%" or non-ASCII bytes reaches the hub as it is listed.
std::string percentEncodeSegment(std::string_view segment);
std::string percentEncodePath(std::string_view path);

// A listed path comes from outside: only plain relative segments may reach
// the disk. With these rules a path cannot leave the folder it is joined to.
bool isSafeRelativePath(std::string_view path);

// scheme://host:port in lower case, or empty for a URL that does not parse.
std::string originOf(const std::string& url);
std::optional<std::string> resolveUrl(const std::string& base, const std::string& reference);

// CDN addresses carry signatures in their query; messages show no query.
std::string withoutQuery(std::string_view url);

// The target of rel="next" in a Link header value, if any.
std::optional<std::string> nextLink(std::string_view header);

}  // namespace tavelo::hub

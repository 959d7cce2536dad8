// The model hub's API: where a repository lives, the commit "main" points
// to, the paginated listing of its tree, and the folder of a variant.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <tavelo/Platform/SpeechEngine.hpp>

#include "Platform/HubHttp.hpp"

namespace tavelo::hub {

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

struct HubLocation {
  std::string endpoint;  // without trailing slash
  std::string origin;
  std::string repository;
  std::string encodedRepository;
  std::vector<std::string> repositoryComponents;
};

HubLocation locate(const SpeechEngineDownloadRequest& request);
std::string resolveCommit(Session& session, const HubLocation& hub);
// Follows every page; fails once the pages hold more than maxBytes in all.
Listing listTree(Session& session, const HubLocation& hub, const std::string& commit, std::uint64_t maxBytes);

// The folder whose name ends with the needle wins; otherwise the first whose
// name contains it. Names extend one another ("…base" and "…base.en"), so the
// files are selected by the folder's path and a slash, never by a prefix.
std::string pickVariantFolder(std::vector<std::string> directories, const std::string& variant,
                              const std::string& repository);

}  // namespace tavelo::hub

#include "Transcription/ModelFolderWalk.hpp"

#include <dirent.h>  // getdents64, struct dirent64
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>

#include "Text/UnicodeText.hpp"

namespace tavelo::folders {

namespace {

// Folders down to this depth keep their descriptor open while their contents
// are walked, so children open relative to it without resolving the path
// again. Deeper down only every kAnchorSpacing-th level keeps one, which
// bounds the descriptors a very deep tree can take.
constexpr std::size_t kOpenLevels = 64;
constexpr std::size_t kAnchorSpacing = 8;
constexpr std::size_t kReadChunk = 32 * 1024;

struct Frame {
  int fd = -1;
  std::vector<char> records;  // the folder's whole listing, as the kernel returns it
  std::size_t size = 0;
  std::size_t offset = 0;
  std::size_t pathLength = 0;
};

bool keepsDescriptor(std::size_t depth) { return depth < kOpenLevels || depth % kAnchorSpacing == 0; }

// Reads a folder's whole listing into `records` as the kernel returns it;
// false after a read error, with what was read before it kept.
bool readRecords(int fd, std::vector<char>& records, std::size_t& size) {
  size = 0;
  for (;;) {
    if (records.size() - size < kReadChunk) records.resize(size + 2 * kReadChunk);
    ssize_t n = ::getdents64(fd, records.data() + size, records.size() - size);
    if (n > 0) {
      size += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return true;
    } else if (errno != EINTR) {
      return false;
    }
  }
}

const struct dirent64* recordAt(const std::vector<char>& records, std::size_t offset) {
  return reinterpret_cast<const struct dirent64*>(records.data() + offset);
}

// The whole listing is read first, so that the folder's descriptor can be
// closed early and a visitor may remove entries while they are walked.
void readListing(Frame& frame) {
  frame.offset = 0;
  readRecords(frame.fd, frame.records, frame.size);
}

class Walk {
 public:
  Walk(const std::filesystem::path& root, const WalkVisitor& visitor) : visitor_(visitor), path_(root.native()) {}
  ~Walk() {
    for (std::size_t level = 0; level <= depth_ && level < frames_.size(); ++level) {
      if (frames_[level].fd >= 0) ::close(frames_[level].fd);
    }
  }
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  void run() {
    // The root itself may be a link to the model directory; below it nothing is followed.
    int rootFd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) return;
    frames_.emplace_back();
    frames_[0].fd = rootFd;
    frames_[0].pathLength = path_.size();
    readListing(frames_[0]);

    for (;;) {
      Frame& frame = frames_[depth_];
      if (frame.offset >= frame.size) {
        if (frame.fd >= 0) ::close(frame.fd);
        frame.fd = -1;
        if (depth_ == 0) return;
        --depth_;
        continue;
      }
      const struct dirent64* record = recordAt(frame.records, frame.offset);
      frame.offset += record->d_reclen;
      const char* name = record->d_name;
      if (name[0] == '.') continue;  // hidden, and the "." and ".." entries
      const unsigned char type = record->d_type;
      if (type != DT_DIR && type != DT_UNKNOWN) continue;

      path_.resize(frame.pathLength);
      if (!path_.empty() && path_.back() != '/') path_ += '/';
      const std::size_t nameLength = std::strlen(name);
      path_.append(name, nameLength);
      int base = frame.fd;
      const char* relative = name;
      if (base < 0) {
        const Frame& anchor = frames_[depth_ - depth_ % kAnchorSpacing];
        base = anchor.fd;
        relative = path_.c_str() + anchor.pathLength + 1;
      }
      if (type == DT_UNKNOWN) {
        struct stat status;
        if (::fstatat(base, relative, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode)) continue;
      }
      if (visitor_(std::string_view(path_).substr(path_.size() - nameLength), path_) == WalkStep::stop) return;

      // A folder the visitor removed fails to open here and is passed over.
      int child = ::openat(base, relative, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) continue;
      const std::size_t childDepth = depth_ + 1;
      if (frames_.size() <= childDepth) frames_.emplace_back();
      Frame& next = frames_[childDepth];
      next.fd = child;
      next.pathLength = path_.size();
      depth_ = childDepth;
      readListing(next);
      if (!keepsDescriptor(childDepth)) {
        ::close(next.fd);
        next.fd = -1;
      }
    }
  }

 private:
  const WalkVisitor& visitor_;
  std::string path_;
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
};

}  // namespace

void walkFolders(const std::filesystem::path& root, const WalkVisitor& visitor) { Walk(root, visitor).run(); }

std::optional<std::vector<std::string>> listFolder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  thread_local std::vector<char> records;
  std::size_t size = 0;
  const bool complete = readRecords(fd, records, size);
  ::close(fd);
  if (!complete) return std::nullopt;
  std::vector<std::string> names;
  for (std::size_t offset = 0; offset < size;) {
    const struct dirent64* record = recordAt(records, offset);
    offset += record->d_reclen;
    const char* name = record->d_name;
    if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) names.emplace_back(name);
  }
  return names;
}

std::string printableName(std::string_view name) {
  for (unsigned char c : name) {
    if (c >= 0x80) return text::toUtf8(text::fromUtf8(name));
  }
  return std::string(name);
}

std::string bracketedList(const std::vector<std::string>& names, std::size_t limit) {
  std::string out = "[";
  const std::size_t count = std::min(limit, names.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char c : printableName(names[i])) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += ']';
  return out;
}

}  // namespace tavelo::folders

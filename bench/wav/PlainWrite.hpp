// The floor a WAV writer is measured against: one whole-file write(2) of a
// buffer that is already prepared.
#pragma once

#include <cstddef>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

inline bool plainWrite(const std::filesystem::path& to, const unsigned char* bytes, std::size_t size) {
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written <= 0) break;
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return ::close(fd) == 0 && size == 0;
}

#include <tavelo/Audio/WAVWriter.hpp>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Audio/WAVFormat.hpp"

namespace tavelo::WAVWriter {

namespace {

constexpr uint16_t toLittleEndian(uint16_t value) {
  if constexpr (std::endian::native == std::endian::big) {
    return static_cast<uint16_t>((value >> 8) | (value << 8));
  } else {
    return value;
  }
}

void put16(unsigned char* at, uint16_t value) {
  at[0] = static_cast<unsigned char>(value & 0xFF);
  at[1] = static_cast<unsigned char>(value >> 8);
}

void put32(unsigned char* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xFF);
}

void putHeader(unsigned char* at, uint32_t sampleCount) {
  const uint32_t dataSize = 2 * sampleCount;
  std::memcpy(at + 0, "RIFF", 4);
  put32(at + 4, 36 + dataSize);
  std::memcpy(at + 8, "WAVE", 4);
  std::memcpy(at + 12, "fmt ", 4);
  put32(at + 16, 16);     // format chunk size
  put16(at + 20, 1);      // PCM
  put16(at + 22, 1);      // mono
  put32(at + 24, 16000);  // sample rate
  put32(at + 28, 32000);  // byte rate
  put16(at + 32, 2);      // block align
  put16(at + 34, 16);     // bits per sample
  std::memcpy(at + 36, "data", 4);
  put32(at + 40, dataSize);
}

bool writeAll(int fd, const unsigned char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) return false;
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

void writeWhole(const std::filesystem::path& to, const unsigned char* bytes, std::size_t size) {
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  writeAll(fd, bytes, size);
  ::close(fd);
}

// A new file beside the target, renamed over it once complete: the old file
// keeps neither its mode nor its contents, and a link at that name is
// replaced, not followed.
void replaceOwnerOnly(const std::filesystem::path& to, const unsigned char* bytes, std::size_t size) {
  std::string staged = to.string() + ".XXXXXX";
  const int fd = ::mkostemp(staged.data(), O_CLOEXEC);
  if (fd < 0) return;
  bool written = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && writeAll(fd, bytes, size);
  written = ::close(fd) == 0 && written;
  if (!written || ::rename(staged.c_str(), to.c_str()) != 0) ::unlink(staged.c_str());
}

// The whole file in one buffer: header and samples.
struct Encoded {
  std::unique_ptr<uint16_t[]> words;
  std::size_t bytes = 0;
};

Encoded encode(std::span<const float> samples) noexcept {
  const std::size_t count = samples.size();
  if (!fitsFormat(count)) return {};
  static_assert(kHeaderSize % sizeof(uint16_t) == 0);
  constexpr std::size_t headerWords = kHeaderSize / sizeof(uint16_t);
  // 16-bit words, so that the samples are stored through a type that cannot
  // alias the input; the header goes in byte by byte.
  std::unique_ptr<uint16_t[]> buffer(new (std::nothrow) uint16_t[headerWords + count]);
  if (buffer == nullptr) return {};
  putHeader(reinterpret_cast<unsigned char*>(buffer.get()), static_cast<uint32_t>(count));
  convertSamples(samples.data(), buffer.get() + headerWords, count);
  return {std::move(buffer), kHeaderSize + 2 * count};
}

}  // namespace

// Two selects in this order give NaN the value 1, like everything not below
// 1, and map onto vector compares and blends (see the compile options of
// this file).
void convertSamplesPortable(const float* __restrict in, uint16_t* __restrict out, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    const float x = in[i];
    const float belowOne = x < 1.0f ? x : 1.0f;
    const float clamped = belowOne > -1.0f ? belowOne : -1.0f;
    const float scaled = clamped * 32767.0f;
    out[i] = toLittleEndian(static_cast<uint16_t>(static_cast<int16_t>(scaled)));
  }
}

void convertSamples(const float* __restrict in, uint16_t* __restrict out, std::size_t count) noexcept {
#if defined(__SSE2__)
  // MINPS returns its second operand when either is NaN, which is the same
  // rule as the portable loop; the clamped values fit 16 bits, so the
  // saturating pack is exact.
  const __m128 one = _mm_set1_ps(1.0f);
  const __m128 minusOne = _mm_set1_ps(-1.0f);
  const __m128 scale = _mm_set1_ps(32767.0f);
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m128 low = _mm_max_ps(_mm_min_ps(_mm_loadu_ps(in + i), one), minusOne);
    const __m128 high = _mm_max_ps(_mm_min_ps(_mm_loadu_ps(in + i + 4), one), minusOne);
    const __m128i packed = _mm_packs_epi32(_mm_cvttps_epi32(_mm_mul_ps(low, scale)),
                                           _mm_cvttps_epi32(_mm_mul_ps(high, scale)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), packed);
  }
  convertSamplesPortable(in + i, out + i, count - i);
#else
  convertSamplesPortable(in, out, count);
#endif
}

void write16k(std::span<const float> samples, const std::filesystem::path& to) noexcept {
  const Encoded file = encode(samples);
  if (file.words == nullptr) return;
  writeWhole(to, reinterpret_cast<const unsigned char*>(file.words.get()), file.bytes);
}

void writeOwnerOnly16k(std::span<const float> samples, const std::filesystem::path& to) noexcept {
  const Encoded file = encode(samples);
  if (file.words == nullptr) return;
  try {
    replaceOwnerOnly(to, reinterpret_cast<const unsigned char*>(file.words.get()), file.bytes);
  } catch (...) {
    // Only the staged name's allocation throws, before anything is on disk.
  }
}

}  // namespace tavelo::WAVWriter

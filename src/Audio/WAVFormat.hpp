// The 16 kHz mono 16-bit PCM WAVE layout written by WAVWriter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

namespace tavelo::WAVWriter {

inline constexpr std::size_t kHeaderSize = 44;

// The RIFF chunk size, 36 + 2n, must fit in 32 bits unsigned.
inline constexpr std::size_t kMaxSampleCount = 2'147'483'629;

constexpr bool fitsFormat(std::size_t sampleCount) { return sampleCount <= kMaxSampleCount; }

// Clamps each sample to -1...1 (NaN to 1), scales it by 32767 in single
// precision and truncates it toward zero; the words are stored
// little-endian. convertSamples uses the processor's vector unit where there
// is one and gives the same words as the portable loop.
void convertSamples(const float* in, uint16_t* out, std::size_t count) noexcept;
void convertSamplesPortable(const float* in, uint16_t* out, std::size_t count) noexcept;

// write16k for a file that only its owner may read: the file is made anew
// with mode 0600 whatever the umask, and replaces a file or link of that name
// instead of writing through it. On failure the old file stays.
void writeOwnerOnly16k(std::span<const float> samples, const std::filesystem::path& to) noexcept;

}  // namespace tavelo::WAVWriter

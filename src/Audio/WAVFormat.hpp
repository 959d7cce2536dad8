// The 16 kHz mono 16-bit PCM WAVE layout written by WAVWriter.
#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace tavelo::WAVWriter

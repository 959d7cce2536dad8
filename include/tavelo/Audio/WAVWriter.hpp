// Writes 16 kHz mono float samples as a 16-bit PCM RIFF WAVE file.
#pragma once

#include <filesystem>
#include <span>

#include <tavelo/Export.hpp>

namespace tavelo::WAVWriter {

// Writes `samples` to the file at `to`, creating it or replacing its
// contents. Samples are clamped to -1...1 (NaN counts as 1) and scaled by
// 32767. The folder is not created. Failures are not reported: the call
// returns normally whether or not the file could be written, and a buffer
// too long for the format's 32-bit sizes writes nothing.
TAVELO_EXPORT void write16k(std::span<const float> samples, const std::filesystem::path& to) noexcept;

}  // namespace tavelo::WAVWriter

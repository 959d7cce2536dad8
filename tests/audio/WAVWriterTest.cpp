#include <tavelo/Audio/WAVWriter.hpp>

#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "Audio/WAVFormat.hpp"
#include "support/TempDir.hpp"

namespace tavelo {
namespace {

std::vector<unsigned char> readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string hex(const std::vector<unsigned char>& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

// Does no bounds check, so callers assert the file size first. Each byte is widened before its
// shift, because a promoted int could overflow at bit 31.
uint32_t le32(const std::vector<unsigned char>& bytes, std::size_t at) {
  return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
         uint32_t(bytes[at + 3]) << 24;
}

TEST(WAVWriter, EmptyBufferWritesTheBareHeader) {
  testing::TempDir dir;
  WAVWriter::write16k({}, dir.path() / "empty.wav");
  // With no samples the size at offset 4 is 0x24, the 36 header bytes that follow it, and the size
  // at offset 40 is 0.
  EXPECT_EQ(hex(readAll(dir.path() / "empty.wav")),
            "52 49 46 46 24 00 00 00 57 41 56 45 66 6D 74 20 10 00 00 00 01 00 01 00 "
            "80 3E 00 00 00 7D 00 00 02 00 10 00 64 61 74 61 00 00 00 00");
}

TEST(WAVWriter, OneSecondOfAudio) {
  testing::TempDir dir;
  const std::vector<float> samples(16000, 0.1f);
  WAVWriter::write16k(samples, dir.path() / "one.wav");
  const auto bytes = readAll(dir.path() / "one.wav");
  ASSERT_EQ(bytes.size(), 32044u);
  EXPECT_EQ(le32(bytes, 4), 32036u);
  EXPECT_EQ(le32(bytes, 40), 32000u);
}

// Samples are clipped to -1..1, scaled by 32767 and cut toward zero: 0.5 gives 16383.5, hence
// 16383 or 0x3FFF, stored as FF 3F. The lowest result is -32767 (0x8001), and NaN becomes 32767.
TEST(WAVWriter, ConvertsSamples) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  const struct {
    float sample;
    unsigned char low, high;
  } cases[] = {
      {0.5f, 0xFF, 0x3F},         {-0.5f, 0x01, 0xC0},  {0.25f, 0xFF, 0x1F}, {1.0f, 0xFF, 0x7F},
      {2.0f, 0xFF, 0x7F},         {-1.0f, 0x01, 0x80},  {-3.0f, 0x01, 0x80}, {0.99999994f, 0xFE, 0x7F},
      {0.00002f, 0x00, 0x00},     {-0.00002f, 0x00, 0x00}, {std::nanf(""), 0xFF, 0x7F}, {inf, 0xFF, 0x7F},
      {-inf, 0x01, 0x80},
  };
  // Long enough for the vector loop and its tail to both see every case.
  std::vector<float> samples;
  for (int round = 0; round < 5; ++round) {
    for (const auto& c : cases) samples.push_back(c.sample);
  }
  testing::TempDir dir;
  WAVWriter::write16k(samples, dir.path() / "values.wav");
  const auto bytes = readAll(dir.path() / "values.wav");
  ASSERT_EQ(bytes.size(), 44 + 2 * samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto& c = cases[i % std::size(cases)];
    EXPECT_EQ(bytes[44 + 2 * i], c.low) << "sample " << c.sample;
    EXPECT_EQ(bytes[45 + 2 * i], c.high) << "sample " << c.sample;
  }
}

// Any bit pattern, NaN payloads and subnormals included, converts the same
// on the vector path as in the portable loop.
TEST(WAVWriter, VectorAndPortableConversionAgree) {
  std::vector<float> samples;
  uint32_t state = 1;
  for (int i = 0; i < 100'003; ++i) {
    state = state * 1664525u + 1013904223u;
    // Even positions reuse the state's bits as a float; odd ones spread it over about -1.5 to 1.5,
    // so ordinary and clipped samples both occur. The shift leaves 24 bits, which a float holds
    // exactly.
    samples.push_back(i % 2 == 0 ? std::bit_cast<float>(state) : -1.5f + 3.0f * float(state >> 8) / float(1 << 24));
  }
  std::vector<uint16_t> vector(samples.size()), portable(samples.size());
  WAVWriter::convertSamples(samples.data(), vector.data(), samples.size());
  WAVWriter::convertSamplesPortable(samples.data(), portable.data(), samples.size());
  EXPECT_EQ(vector, portable);
}

TEST(WAVWriter, ReplacesAnExistingFile) {
  testing::TempDir dir;
  const auto path = dir.path() / "old.wav";
  // The temporary stream closes at the semicolon, so the old 1000 bytes are on disk before the
  // writer runs.
  std::ofstream(path, std::ios::binary) << std::string(1000, 'x');
  WAVWriter::write16k(std::vector<float>{0.5f}, path);
  const auto bytes = readAll(path);
  ASSERT_EQ(bytes.size(), 46u);
  EXPECT_EQ(le32(bytes, 40), 2u);
  EXPECT_EQ(bytes[44], 0xFF);
  EXPECT_EQ(bytes[45], 0x3F);
}

TEST(WAVWriter, MissingFolderLeavesNoFileAndNoError) {
  testing::TempDir dir;
  const auto path = dir.path() / "missing" / "out.wav";
  EXPECT_NO_THROW(WAVWriter::write16k(std::vector<float>(10, 0.1f), path));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

// The file mode the call leaves at `path`, made under umask 0.
mode_t modeAfter(void (*write)(std::span<const float>, const std::filesystem::path&) noexcept,
                 const std::filesystem::path& path) {
  const mode_t umask = ::umask(0);
  write(std::vector<float>{0.5f}, path);
  ::umask(umask);
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode;
}

TEST(WAVWriter, OwnerOnlyFileIsPrivateWhateverTheUmaskAndPublicWriteKeepsItsMode) {
  testing::TempDir dir;
  EXPECT_EQ(modeAfter(WAVWriter::writeOwnerOnly16k, dir.path() / "private.wav") & 07777, 0600u);
  EXPECT_EQ(modeAfter(WAVWriter::write16k, dir.path() / "public.wav") & 07777, 0666u);
  // An existing file open to all is replaced by a private one.
  const auto shared = dir.path() / "shared.wav";
  std::ofstream(shared) << std::string(1000, 'x');
  std::filesystem::permissions(shared, std::filesystem::perms(0666));
  EXPECT_EQ(modeAfter(WAVWriter::writeOwnerOnly16k, shared) & 07777, 0600u);
  EXPECT_EQ(readAll(shared).size(), 46u);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 3u);
}

TEST(WAVWriter, OwnerOnlyFileReplacesALinkInsteadOfWritingThroughIt) {
  testing::TempDir dir;
  const auto elsewhere = dir.path() / "elsewhere.txt";
  std::ofstream(elsewhere) << "kept";
  const auto path = dir.path() / "dump.wav";
  std::filesystem::create_symlink(elsewhere, path);
  const mode_t mode = modeAfter(WAVWriter::writeOwnerOnly16k, path);
  EXPECT_TRUE(S_ISREG(mode));
  EXPECT_EQ(mode & 07777, 0600u);
  EXPECT_EQ(readAll(path).size(), 46u);
  EXPECT_EQ(readAll(elsewhere), (std::vector<unsigned char>{'k', 'e', 'p', 't'}));
}

TEST(WAVWriter, OwnerOnlyWriteIntoAMissingFolderLeavesNothing) {
  testing::TempDir dir;
  EXPECT_NO_THROW(WAVWriter::writeOwnerOnly16k(std::vector<float>(10, 0.1f), dir.path() / "missing" / "out.wav"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

TEST(WAVWriter, SizeGuardStopsAtTheLargestDescribableBuffer) {
  EXPECT_TRUE(WAVWriter::fitsFormat(0));
  // Gives 36 + 4'294'967'258 = 4'294'967'294, which fits a 32-bit size field; one more sample
  // gives 4'294'967'296, which does not.
  EXPECT_TRUE(WAVWriter::fitsFormat(2'147'483'629));
  EXPECT_FALSE(WAVWriter::fitsFormat(2'147'483'630));
  EXPECT_EQ(36 + 2 * uint64_t{WAVWriter::kMaxSampleCount}, uint64_t{0xFFFFFFFF} - 1);
}

}  // namespace
}  // namespace tavelo

// The binary form of arrays and dictionaries is read back from files that
// other processes write, so damaged input must read as absent, never crash.
#include <gtest/gtest.h>

#include "Platform/PropertyListCodec.hpp"

namespace tavelo::settings {
namespace {

// `levels` one-element arrays around a false.
std::string arrayChain(std::size_t levels) {
  std::string bytes;
  for (std::size_t i = 0; i < levels; ++i) bytes += "\x08\x01";
  return bytes + '\x04';
}

TEST(SettingsCodecTest, EveryTruncationOrExtensionIsRejected) {
  const PropertyList value = PropertyListDictionary{
      {"array", PropertyListArray{1, 2.5, true, false, "s", PropertyListData{1, 2, 3}}},
      {"date", std::chrono::system_clock::now()},
      {"nested", PropertyListDictionary{{"", PropertyListArray{}}}},
  };
  const std::string bytes = *encode(value);
  ASSERT_EQ(decode(bytes), value);
  for (std::size_t n = 0; n < bytes.size(); ++n) EXPECT_EQ(decode(bytes.substr(0, n)), std::nullopt) << n;
  EXPECT_EQ(decode(bytes + '\0'), std::nullopt);
}

TEST(SettingsCodecTest, MalformedInputIsRejected) {
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"unknown tag", "\x0a"},
      {"zero tag", std::string(1, '\0')},
      {"count beyond the input", "\x08\xff\xff\xff\xff\xff\xff\xff\xff\x7f"},
      {"length beyond the input",
       "\x01\x05"
       "abc"},
      {"varint longer than 64 bits", "\x01\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"},
      {"varint without an end", "\x07\x80\x80"},
      {"dictionary key cut short", "\x09\x01\x03k"},
      {"nesting too deep", arrayChain(maxNestingDepth + 1)},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.bytes), std::nullopt) << c.what;

  // The deepest allowed nesting still reads.
  EXPECT_NE(decode(arrayChain(maxNestingDepth)), std::nullopt);
}

TEST(SettingsCodecTest, DuplicateKeysAfterRepairKeepTheLast) {
  // "k\xff" and "k\xfe" both read as "k\uFFFD".
  const std::string bytes = std::string("\x09\x02") + "\x02k\xff" + "\x04" + "\x02k\xfe" + "\x05";
  EXPECT_EQ(decode(bytes), PropertyList(PropertyListDictionary{{"k\xef\xbf\xbd", true}}));
}

}  // namespace
}  // namespace tavelo::settings

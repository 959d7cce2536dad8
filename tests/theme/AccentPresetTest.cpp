#include <tavelo/Theme/AccentPreset.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include <gtest/gtest.h>

#include "Theme/ColorHex.hpp"

namespace tavelo {
namespace {

struct PresetRow {
  AccentPreset preset;
  std::string_view rawValue;
  std::string_view displayName;
  std::string_view hex;
  int red, green, blue;
};

constexpr PresetRow kTable[] = {
    {AccentPreset::indigo, "indigo", "Indigo", "818CF8", 129, 140, 248},
    {AccentPreset::blue, "blue", "Blue", "3B82F6", 59, 130, 246},
    {AccentPreset::teal, "teal", "Teal", "14B8A6", 20, 184, 166},
    {AccentPreset::green, "green", "Green", "10B981", 16, 185, 129},
    {AccentPreset::amber, "amber", "Amber", "F59E0B", 245, 158, 11},
    {AccentPreset::orange, "orange", "Orange", "FB923C", 251, 146, 60},
    {AccentPreset::pink, "pink", "Pink", "F472B6", 244, 114, 182},
    {AccentPreset::purple, "purple", "Purple", "A855F7", 168, 85, 247},
};

Color bytes(int red, int green, int blue) { return Color{red / 255.0, green / 255.0, blue / 255.0, 1.0}; }

TEST(AccentPresetTest, EveryPresetCarriesItsRowOfTheTable) {
  ASSERT_EQ(AccentPreset::allCases().size(), std::size(kTable));
  for (std::size_t i = 0; i < std::size(kTable); ++i) {
    const PresetRow& row = kTable[i];
    SCOPED_TRACE(row.rawValue);
    EXPECT_EQ(AccentPreset::allCases()[i], row.preset);
    EXPECT_EQ(row.preset.rawValue(), row.rawValue);
    EXPECT_EQ(row.preset.id(), row.rawValue);
    EXPECT_EQ(row.preset.displayName(), row.displayName);
    EXPECT_EQ(row.preset.hex(), row.hex);
    // Exact, not close: the components are the bytes over 255.
    EXPECT_EQ(row.preset.color(), bytes(row.red, row.green, row.blue));
    EXPECT_NE(row.preset.color(), theme::kFallbackColor);
  }
  EXPECT_EQ(AccentPreset::allCases().front(), AccentPreset::indigo);
  EXPECT_EQ(AccentPreset::allCases().back(), AccentPreset::purple);
}

TEST(AccentPresetTest, DefaultIsIndigo) {
  static_assert(AccentPreset::defaultPreset() == AccentPreset::indigo);
  EXPECT_EQ(AccentPreset::defaultPreset().rawValue(), "indigo");
}

TEST(AccentPresetTest, RawValueMatchesExactly) {
  for (const PresetRow& row : kTable) {
    EXPECT_EQ(AccentPreset::fromRawValue(row.rawValue), row.preset) << row.rawValue;
    EXPECT_EQ(AccentPreset::fromRawValue(row.displayName), std::nullopt) << row.displayName;
  }
  for (std::string_view raw : {"", "INDIGO", " indigo", "indigo ", "indigo\n", "indig", "indigoo", "818CF8",
                               "default", "0"}) {
    EXPECT_EQ(AccentPreset::fromRawValue(raw), std::nullopt) << '"' << raw << '"';
  }
  EXPECT_EQ(AccentPreset::fromRawValue(std::string_view("teal\0", 5)), std::nullopt);
}

TEST(AccentPresetTest, IdIsAbsentOrARawValue) {
  EXPECT_EQ(AccentPreset::fromId(std::nullopt), std::nullopt);
  EXPECT_EQ(AccentPreset::fromId(std::string("amber")), AccentPreset::amber);
  EXPECT_EQ(AccentPreset::fromId(std::string("Amber")), std::nullopt);
  EXPECT_EQ(AccentPreset::fromId(std::string()), std::nullopt);
}

TEST(AccentPresetTest, ComparesSwitchesAndHashesByCase) {
  std::unordered_set<AccentPreset> seen(AccentPreset::allCases().begin(), AccentPreset::allCases().end());
  EXPECT_EQ(seen.size(), 8u);
  EXPECT_EQ(seen.count(AccentPreset::teal), 1u);
  const AccentPreset preset = AccentPreset::teal;
  EXPECT_TRUE(preset == AccentPreset::teal);
  EXPECT_TRUE(preset != AccentPreset::green);
  EXPECT_EQ(std::hash<AccentPreset>{}(preset), std::hash<AccentPreset>{}(AccentPreset(AccentPreset::teal)));
  switch (preset) {
    case AccentPreset::teal:
      SUCCEED();
      break;
    default:
      ADD_FAILURE() << "switch missed teal";
  }
}

// The colour-from-hex scan and its length test.
struct HexCase {
  const char* name;
  std::string_view hex;
  std::optional<Color> color;  // nullopt: the fallback colour
};

const HexCase kHexCases[] = {
    {"six digits", "818CF8", bytes(129, 140, 248)},
    {"lower-case digits", "a855f7", bytes(168, 85, 247)},
    {"number sign, seven characters", "#818CF8", std::nullopt},
    {"five digits", "818CF", std::nullopt},
    {"seven digits", "818CF8A", std::nullopt},
    {"empty", "", std::nullopt},
    {"zero-x prefix in six characters", "0x818C", bytes(0, 0x81, 0x8C)},
    {"upper-case zero-x prefix", "0X818C", bytes(0, 0x81, 0x8C)},
    {"leading space in six characters", " 818CF", bytes(0x08, 0x18, 0xCF)},
    {"ten characters with spaces and prefix", "  0x818CF8", std::nullopt},
    {"four digits then two letters", "818Czz", bytes(0, 0x81, 0x8C)},
    {"four digits then two spaces", "818C  ", bytes(0, 0x81, 0x8C)},
    {"prefix then no digit", "0xZZZZ", std::nullopt},
    {"prefix and spaces, no digit", "  0x  ", std::nullopt},
    {"zero then a letter", "0zzzzz", bytes(0, 0, 0)},
    {"no leading digit", "zz818C", std::nullopt},
    {"sign", "+818CF", std::nullopt},
    {"tab and line feed skipped, counted", "\t\n818C", bytes(0, 0x81, 0x8C)},
    {"carriage return line feed is one character", "\r\n818CF", bytes(0x08, 0x18, 0xCF)},
    {"no-break space is whitespace", "\u00A0818CF", bytes(0x08, 0x18, 0xCF)},
    {"line separator is whitespace", "\u2028818CF", bytes(0x08, 0x18, 0xCF)},
    {"next line is whitespace", "\u0085818CF", bytes(0x08, 0x18, 0xCF)},
    {"zero-width space is no whitespace", "\u200B818CF", std::nullopt},
    {"combining mark joins the last digit", "818CF8\u0301", bytes(129, 140, 248)},
    {"full-width digit is no digit", "\uFF18" "18CF8", std::nullopt},
    {"invalid UTF-8 after the digits", "818CF\xFF", bytes(0x08, 0x18, 0xCF)},
};

TEST(AccentColorFromHexTest, ScansThenTestsTheLength) {
  for (const HexCase& c : kHexCases) {
    EXPECT_EQ(theme::colorFromHex(c.hex), c.color.value_or(theme::kFallbackColor)) << c.name;
  }
}

TEST(AccentColorFromHexTest, FallbackIsItsOwnConstantsNotIndigo) {
  const Color fallback = theme::colorFromHex("#818CF8");
  EXPECT_EQ(fallback.red, 0.506);
  EXPECT_EQ(fallback.green, 0.549);
  EXPECT_EQ(fallback.blue, 0.973);
  EXPECT_EQ(fallback.opacity, 1.0);
  EXPECT_NE(fallback, AccentPreset(AccentPreset::indigo).color());
}

}  // namespace
}  // namespace tavelo

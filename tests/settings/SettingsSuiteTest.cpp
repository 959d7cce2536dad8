#include <tavelo/Platform/Settings.hpp>
#include <tavelo/ProductSettings.hpp>

#include <cfloat>
#include <climits>
#include <cmath>
#include <csignal>
#include <fstream>
#include <functional>
#include <limits>

#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "SettingsTestSupport.hpp"
#include "Platform/PropertyListCodec.hpp"

namespace tavelo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::SettingsFixture;

// Compares down to the bit (NaN, the sign of zero, the type of each value).
void expectSame(const std::optional<PropertyList>& actual, const PropertyList& expected) {
  // A failed assertion leaves only this helper; the calling test carries on with its next value.
  ASSERT_TRUE(actual.has_value());
  EXPECT_EQ(actual->storage().index(), expected.storage().index());
  // Encoded bytes are compared because NaN is unequal to itself under ==, while 0.0 and -0.0 count
  // as equal.
  EXPECT_EQ(settings::encode(*actual), settings::encode(expected));
}

// Takes a view with an explicit length, so a NUL inside the text is kept; a string built from a
// plain literal would end at it.
std::string bytesText(std::string_view text) { return std::string(text); }

// Wraps the integer 1 in the given number of one-element arrays: nested(0) is 1 and nested(2) is
// [[1]].
PropertyList nested(int levels) {
  PropertyList value = 1;
  for (int i = 0; i < levels; ++i) value = PropertyListArray{value};
  return value;
}

// Values may never turn into numbers by accident.
static_assert(!std::is_constructible_v<PropertyList, char>);
// A pointer converts implicitly to bool, so without this rule it could be stored as true.
static_assert(!std::is_constructible_v<PropertyList, int*>);
// Values above 2^63 - 1 have no place in a signed 64-bit integer, so this type is refused as a
// whole instead of wrapping for some values.
static_assert(!std::is_constructible_v<PropertyList, std::uint64_t>);
static_assert(std::is_constructible_v<PropertyList, long long>);
static_assert(std::is_constructible_v<PropertyList, unsigned>);
static_assert(std::is_constructible_v<PropertyList, long double>);

using SettingsSuiteTest = SettingsFixture;

// The values sit at the edges of each type: the int64 limits, both infinities, the smallest
// denormal, dates one nanosecond before the clock's epoch and about 200 years after it, empty
// containers, and NULs inside strings and keys.
TEST_F(SettingsSuiteTest, EveryTypeRoundTripsExactly) {
  const auto now = std::chrono::system_clock::now();
  const PropertyList values[] = {
      "",
      "héllo wörld 🎤",
      bytesText(std::string_view("nul\0inside", 10)),
      std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::int64_t>::max(),
      0,
      -0.0,
      0.1,
      std::numeric_limits<double>::denorm_min(),
      std::numeric_limits<double>::max(),
      std::numeric_limits<double>::infinity(),
      -std::numeric_limits<double>::infinity(),
      std::numeric_limits<double>::quiet_NaN(),
      true,
      false,
      now,
      PropertyListDate{},
      PropertyListDate{} - 1ns,
      PropertyListDate{} + 200 * 365 * 24h + 123456789ns,
      PropertyListData{},
      [] {
        PropertyListData all;
        // Covers all 256 byte values, so a byte that is dropped, escaped or taken as an end mark
        // would show.
        for (int b = 0; b < 256; ++b) all.push_back(static_cast<std::uint8_t>(b));
        return all;
      }(),
      PropertyListArray{},
      PropertyListDictionary{},
      PropertyListArray{1, 2.5, "three", false, now, PropertyListData{0, 1}, PropertyListArray{PropertyListArray{}},
                        std::numeric_limits<double>::quiet_NaN(), -0.0},
      PropertyListDictionary{{"", 1},
                             {"ключ", PropertyListDictionary{{"inner", PropertyListArray{"x", true}}}},
                             {"date", now},
                             {std::string("a\0b", 3), PropertyListData{}}},
  };
  auto writer = SettingsSuite::open("roundtrip");
  ASSERT_NE(writer, nullptr);
  for (std::size_t i = 0; i < std::size(values); ++i) writer->set("k" + std::to_string(i), values[i]);

  auto reader = SettingsSuite::open("roundtrip");  // another object on the same file
  ASSERT_NE(reader, nullptr);
  // Two opens of one name must give separate objects; otherwise the reads below could be answered
  // from the writer's own memory.
  EXPECT_NE(reader.get(), writer.get());
  for (std::size_t i = 0; i < std::size(values); ++i) {
    SCOPED_TRACE(i);
    expectSame(reader->object("k" + std::to_string(i)), values[i]);
  }
}

TEST_F(SettingsSuiteTest, TypedReadOfAnotherTypeIsAbsent) {
  // Readers in order: string, integer, number, float32, boolean, date, data,
  // array, dictionary. '1' means the read gives a value.
  const struct {
    PropertyList stored;
    // One character per reader, in the order of got below. The integer 5 has 011100000: integer,
    // number and float32 give a value, but boolean does not, since 5 is neither 0 nor 1.
    const char* present;
  } cases[] = {
      {"5", "100000000"},
      {5, "011100000"},
      {2.5, "001100000"},
      {true, "011110000"},
      {std::chrono::system_clock::now(), "000001000"},
      {PropertyListData{'5'}, "000000100"},
      {PropertyListArray{"5"}, "000000010"},
      {PropertyListDictionary{{"5", 5}}, "000000001"},
  };
  auto suite = SettingsSuite::open("types");
  ASSERT_NE(suite, nullptr);
  for (const auto& c : cases) {
    // No two cases have the same mask, so the mask is enough to name the failing case.
    SCOPED_TRACE(c.present);
    // The same key is reused, so each value must fully replace one of another type.
    suite->set("key", c.stored);
    const bool got[] = {
        suite->string("key").has_value(),  suite->integer("key").has_value(), suite->number("key").has_value(),
        suite->float32("key").has_value(), suite->boolean("key").has_value(), suite->date("key").has_value(),
        suite->data("key").has_value(),    suite->array("key").has_value(),   suite->dictionary("key").has_value(),
    };
    for (int r = 0; r < 9; ++r) EXPECT_EQ(got[r], c.present[r] == '1') << "reader " << r;
    // A read of the wrong type leaves the value in place.
    expectSame(suite->object("key"), c.stored);
  }
}

// A boolean reads as 0 or 1 in the numeric readers, and a number reads as a boolean only when it
// equals 0 or 1. An integer read needs a whole number within int64 range, and text is never
// parsed, so "1" is absent to all four readers.
TEST_F(SettingsSuiteTest, NumbersAndBooleansBridge) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr float inf = std::numeric_limits<float>::infinity();
  const struct {
    PropertyList stored;
    std::optional<std::int64_t> integer;
    // Numeric reads may round. 2^53 + 1 needs 54 bits, one more than a double holds, so it reads
    // as 2^53 here while the integer read stays exact.
    std::optional<double> number;
    // 16777217 is 2^24 + 1 and rounds to 16777216 in a float. 1e300 is beyond the float range and
    // reads as infinity, not as absent.
    std::optional<float> float32;
    std::optional<bool> boolean;
  } cases[] = {
      {true, 1, 1.0, 1.0f, true},
      {false, 0, 0.0, 0.0f, false},
      {0, 0, 0.0, 0.0f, false},
      {1, 1, 1.0, 1.0f, true},
      {2, 2, 2.0, 2.0f, std::nullopt},
      {-1, -1, -1.0, -1.0f, std::nullopt},
      {16777217, 16777217, 16777217.0, 16777216.0f, std::nullopt},
      {(std::int64_t{1} << 53) + 1, (std::int64_t{1} << 53) + 1, 0x1p53, 0x1p53f, std::nullopt},
      {1.0, 1, 1.0, 1.0f, true},
      {0.0, 0, 0.0, 0.0f, false},
      {-0.0, 0, -0.0, -0.0f, false},
      {0.5, std::nullopt, 0.5, 0.5f, std::nullopt},
      {0.1, std::nullopt, 0.1, 0.1f, std::nullopt},
      {-3.0, -3, -3.0, -3.0f, std::nullopt},
      {0x1p63, std::nullopt, 0x1p63, 0x1p63f, std::nullopt},
      {-0x1p63, std::numeric_limits<std::int64_t>::min(), -0x1p63, -0x1p63f, std::nullopt},
      {3.4028235e38, std::nullopt, 3.4028235e38, FLT_MAX, std::nullopt},
      {1e300, std::nullopt, 1e300, inf, std::nullopt},
      {-1e300, std::nullopt, -1e300, -inf, std::nullopt},
      {nan, std::nullopt, nan, std::numeric_limits<float>::quiet_NaN(), std::nullopt},
      {"1", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  // Treats two NaNs as the same and tells -0.0 from 0.0, neither of which == does.
  auto sameNumber = [](auto a, auto b) {
    return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
  };
  auto suite = SettingsSuite::open("numbers");
  ASSERT_NE(suite, nullptr);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const auto& c = cases[i];
    suite->set("n", c.stored);
    EXPECT_EQ(suite->integer("n"), c.integer);
    EXPECT_EQ(suite->boolean("n"), c.boolean);
    auto number = suite->number("n");
    // Both sides must agree on presence before either is dereferenced, so a mismatch ends the test
    // here.
    ASSERT_EQ(number.has_value(), c.number.has_value());
    if (number) {
      EXPECT_TRUE(sameNumber(*number, *c.number)) << *number;
    }
    auto single = suite->float32("n");
    ASSERT_EQ(single.has_value(), c.float32.has_value());
    if (single) {
      EXPECT_TRUE(sameNumber(*single, *c.float32)) << *single;
    }
  }
}

TEST_F(SettingsSuiteTest, KeysAreArbitraryStrings) {
  const std::string keys[] = {
      "",
      "session.id",
      "Session.id",
      "with space ",
      "ünïcødé 🎤",
      "'; DROP TABLE settings; --",
      "%_*?",
      std::string("a\0b", 3),
      std::string("a\0c", 3),
  };
  auto suite = SettingsSuite::open("keys");
  ASSERT_NE(suite, nullptr);
  // All keys are written before any is read, so two keys taken for one would show as an
  // overwritten index. If keys were cut at the NUL, the last one would replace 7 with 8.
  for (std::size_t i = 0; i < std::size(keys); ++i) suite->set(keys[i], static_cast<int>(i));
  for (std::size_t i = 0; i < std::size(keys); ++i) EXPECT_EQ(suite->integer(keys[i]), static_cast<int>(i)) << i;
  // Neither key that starts with a and a NUL may be stored or found under the plain key a.
  EXPECT_EQ(suite->object("a"), std::nullopt);
}

TEST_F(SettingsSuiteTest, InvalidUtf8ReadsAsReplacementCharacter) {
  auto suite = SettingsSuite::open("utf8");
  ASSERT_NE(suite, nullptr);
  // The key and the value each end in a broken byte, and each such byte becomes one U+FFFD.
  suite->set("key\xff", "value\xc3");
  EXPECT_EQ(suite->string("key\xef\xbf\xbd"), "value\xef\xbf\xbd");
  // Keys are repaired on reading too, so a different bad byte leads to the same row.
  EXPECT_EQ(suite->string("key\xfe"), "value\xef\xbf\xbd");

  // Repair reaches keys and values inside containers. The two bytes e2 82 begin a three-byte
  // character that never ends, and together they become one U+FFFD, not two.
  suite->set("dict", PropertyListDictionary{{"k\x80", PropertyListArray{"v\xe2\x82"}}});
  EXPECT_EQ(suite->dictionary("dict"), (PropertyListDictionary{{"k\xef\xbf\xbd", PropertyListArray{"v\xef\xbf\xbd"}}}));

  // Suite names too: both spellings are one suite.
  auto a = SettingsSuite::open("suite\xff");
  auto b = SettingsSuite::open("suite\xef\xbf\xbd");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  a->set("x", 1);
  EXPECT_EQ(b->integer("x"), 1);
}

TEST_F(SettingsSuiteTest, SetReplacesAndRemoveDeletes) {
  auto suite = SettingsSuite::open("remove");
  ASSERT_NE(suite, nullptr);
  suite->set("a", 1);
  suite->set("b", "two");
  suite->set("a", "one");  // another type replaces the value
  EXPECT_EQ(suite->string("a"), "one");
  EXPECT_EQ(suite->integer("a"), std::nullopt);

  suite->remove("a");
  // Removing a key that was never set must do nothing, and b must survive both removals.
  suite->remove("never-set");
  EXPECT_EQ(suite->object("a"), std::nullopt);
  EXPECT_EQ(suite->string("b"), "two");
  suite->set("a", 3);
  EXPECT_EQ(suite->integer("a"), 3);
}

TEST_F(SettingsSuiteTest, StandardStoreIsTheBundleIdentifiersSuite) {
  EXPECT_EQ(SettingsSuite::standardSuiteName(), product::bundleIdentifier);
  auto standard = SettingsSuite::standard();
  ASSERT_NE(standard, nullptr);
  EXPECT_EQ(standard->name(), product::bundleIdentifier);
  standard->set("whisperModelVariant", "small.en");
  EXPECT_TRUE(fs::is_regular_file(suiteFile(product::bundleIdentifier)));
  EXPECT_EQ(SettingsSuite::open(product::bundleIdentifier)->string("whisperModelVariant"), "small.en");
  // The app group's suite is a separate store, so a key set in the standard one must not appear
  // there.
  EXPECT_EQ(SettingsSuite::open(product::appGroupIdentifier)->object("whisperModelVariant"), std::nullopt);
}

TEST_F(SettingsSuiteTest, RelativeConfigHomeIsIgnored) {
  // HOME points into the test's folder because the fallback location, .config below it, is where
  // the file is expected.
  testing::ScopedEnv home("HOME", dir_.path().string());
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", "relative/config");
  ASSERT_NE(SettingsSuite::open("s"), nullptr);
  EXPECT_TRUE(fs::is_regular_file(dir_.path() / ".config" / "TaveloShared" / "s.sqlite"));
}

// Permission bits do not stop a privileged process; such cases are left out
// there, and a plain file in the way of a folder stands in for them.
bool permissionsBlockWrites(const fs::path& path) { return ::access(path.c_str(), W_OK) != 0; }

TEST_F(SettingsSuiteTest, UnavailableSuitesGiveNull) {
  // This is 255 - 15 = 240 characters. With .sqlite-journal added the name just reaches the usual
  // 255-byte limit for a file name, so one more n must be refused even though the .sqlite file
  // alone would still fit.
  const std::string longest(255 - std::string_view(".sqlite-journal").size(), 'n');
  const struct {
    const char* what;
    std::string name;
    std::function<bool(const fs::path& config)> arrange;  // false: case does not apply here
    bool opens;
    bool wholeFolder = false;  // the standard store is hit as well
  } cases[] = {
      {"empty name", "", nullptr, false},
      {"slash", "a/b", nullptr, false},
      {"only a slash", "/", nullptr, false},
      {"dot", ".", nullptr, false},
      {"dot dot", "..", nullptr, false},
      {"NUL", std::string("a\0b", 3), nullptr, false},
      {"too long for its side files", longest + "n", nullptr, false},
      {"longest name", longest, nullptr, true},
      {"three dots", "...", nullptr, true},
      {"leading dot", ".hidden", nullptr, true},
      {"config home is a file", "s",
       [](const fs::path& config) {
         // Only the parent is created, because the config path itself has to become a plain file.
         fs::create_directories(config.parent_path());
         std::ofstream(config) << "x";
         return true;
       },
       false, true},
      {"our folder is a file", "s",
       [](const fs::path& config) {
         fs::create_directories(config);
         std::ofstream(config / "TaveloShared") << "x";
         return true;
       },
       false, true},
      {"suite file is a folder", "s",
       [](const fs::path& config) {
         fs::create_directories(config / "TaveloShared" / "s.sqlite");
         return true;
       },
       false},
      {"suite file is not a database", "s",
       [](const fs::path& config) {
         fs::create_directories(config / "TaveloShared");
         // SQLite opens a file without checking its content, so this case gives null only if
         // opening a suite also reads from the database.
         std::ofstream(config / "TaveloShared" / "s.sqlite") << std::string(8192, 'x');
         return true;
       },
       false},
      {"read-only config home", "s",
       [](const fs::path& config) {
         fs::create_directories(config);
         // Read and execute still let the folder be listed and entered, so what fails is creating
         // something inside it.
         fs::permissions(config, fs::perms::owner_read | fs::perms::owner_exec);
         return permissionsBlockWrites(config);
       },
       false, true},
      {"read-only suite file", "s",
       [](const fs::path& config) {
         fs::create_directories(config / "TaveloShared");
         { SettingsSuite::open("s"); }
         // The suite has to be created and closed first, so that a valid database exists and only
         // its write permission is missing.
         fs::permissions(config / "TaveloShared" / "s.sqlite", fs::perms::owner_read);
         return permissionsBlockWrites(config / "TaveloShared" / "s.sqlite");
       },
       false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const fs::path config = dir.path() / "config";
    // Set before arrange runs, because the read-only file case opens a suite itself and must
    // create it in this case's folder.
    testing::ScopedEnv xdg("XDG_CONFIG_HOME", config.string());
    // An empty arrange means there is nothing to prepare. One that returns false skips the case,
    // as for a privileged process that permission bits do not stop.
    if (c.arrange && !c.arrange(config)) continue;
    auto suite = SettingsSuite::open(c.name);
    EXPECT_EQ(suite != nullptr, c.opens);
    if (c.wholeFolder) {
      EXPECT_EQ(SettingsSuite::standard(), nullptr);
    }
  }
}

TEST_F(SettingsSuiteTest, FolderAndFilesArePrivateWhateverTheUmask) {
  // With no umask nothing is masked off, so private modes can only come from the store itself. The
  // umask belongs to the whole process, so it is put back right after the open, before an
  // assertion can leave the test.
  const mode_t old = ::umask(0);
  auto suite = SettingsSuite::open("modes");
  ::umask(old);
  ASSERT_NE(suite, nullptr);
  suite->set("k", 1);  // brings the WAL and its index into being
  auto mode = [](const fs::path& p) {
    struct stat st {};
    // A failed stat gives 07777, which matches no expected mode, so a missing file fails the check
    // as well.
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777u;
  };
  const fs::path file = suiteFile("modes");
  EXPECT_EQ(mode(config()), 0700u);
  EXPECT_EQ(mode(file.parent_path()), 0700u);
  EXPECT_EQ(mode(file), 0600u);
  // SQLite gives the WAL and its index the permissions of the database file.
  EXPECT_EQ(mode(file.string() + "-wal"), 0600u);
  EXPECT_EQ(mode(file.string() + "-shm"), 0600u);

  // Loose modes left by something else are tightened on the next open.
  fs::permissions(file.parent_path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_exec);
  // The folder is now 0741 and the file 0604; the next open must bring them to 0700 and 0600, even
  // with the first suite still open.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  ASSERT_NE(SettingsSuite::open("modes"), nullptr);
  EXPECT_EQ(mode(file.parent_path()), 0700u);
  EXPECT_EQ(mode(file), 0600u);
}

// Opening again costs one check of the file; a file that another one replaced
// on disk still gets a connection of its own.
TEST_F(SettingsSuiteTest, AFileReplacedOnDiskGetsANewConnection) {
  auto before = SettingsSuite::open("replaced");
  ASSERT_NE(before, nullptr);
  before->set("k", "old");
  EXPECT_EQ(SettingsSuite::open("replaced")->string("k"), "old");

  // A copy made elsewhere takes the file's place, as a restored backup does;
  // the old file's journal goes with it.
  const fs::path file = suiteFile("replaced");
  const fs::path copy = file.parent_path() / "copy.tmp";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(copy.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE settings (key TEXT PRIMARY KEY NOT NULL, type TEXT NOT NULL, value);"
                         "INSERT INTO settings VALUES ('k', 'string', 'new')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write);  // only its identity differs
  fs::remove(file.string() + "-wal");
  fs::remove(file.string() + "-shm");
  fs::rename(copy, file);

  auto after = SettingsSuite::open("replaced");
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->string("k"), "new");
  after->set("k2", 2);
  EXPECT_EQ(SettingsSuite::open("replaced")->integer("k2"), 2);
}

TEST_F(SettingsSuiteTest, DamagedRowsReadAsAbsent) {
  auto suite = SettingsSuite::open("damaged");
  ASSERT_NE(suite, nullptr);
  suite->set("good", "fine");

  // The rows are inserted through a separate SQLite connection, because set would not store a
  // value that disagrees with its type.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(suiteFile("damaged").c_str(), &db), SQLITE_OK);
  // These bytes are a valid array, but their row is labelled dictionary, so the label and the
  // decoded type must agree for a read to succeed.
  const std::string arrayBytes = *settings::encode(PropertyListArray{1});
  const std::string sql =
      "INSERT INTO settings (key, type, value) VALUES "
      "('truncated', 'array', x'0805'), ('junk', 'dictionary', x'ff'), ('text-int', 'integer', 'seven'),"
      "('bool7', 'boolean', 7), ('unknown', 'colour', 1), ('null-string', 'string', NULL),"
      "('array-as-dict', 'dictionary', x'" +
      [&] {
        std::string hex;
        // Writes the high four bits and then the low four, so the byte 0x08 becomes 08 inside the
        // SQL blob literal.
        for (unsigned char ch : arrayBytes) hex += "0123456789abcdef"[ch >> 4], hex += "0123456789abcdef"[ch & 15];
        return hex;
      }() +
      "')";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);

  // The untyped read is used, so absence comes from the damage and not from asking for the wrong
  // type.
  for (const char* key : {"truncated", "junk", "text-int", "bool7", "unknown", "null-string", "array-as-dict"}) {
    EXPECT_EQ(suite->object(key), std::nullopt) << key;
  }
  EXPECT_EQ(suite->string("good"), "fine");
}

TEST_F(SettingsSuiteTest, TooDeepValuesAreNotWritten) {
  auto suite = SettingsSuite::open("deep");
  ASSERT_NE(suite, nullptr);
  const int deepest = static_cast<int>(settings::maxNestingDepth);
  suite->set("v", nested(deepest));
  expectSame(suite->object("v"), nested(deepest));
  // One level more is refused at the write, and the earlier value stays. The decoder rejects such
  // depth, so storing it would have replaced a readable value with an absent one.
  suite->set("v", nested(deepest + 1));
  expectSame(suite->object("v"), nested(deepest));
}

TEST_F(SettingsSuiteTest, FailedWritesAreAbsorbed) {
  auto suite = SettingsSuite::open("full");
  ASSERT_NE(suite, nullptr);
  suite->set("keep", "old");

  // A file-size limit makes the disk look full to this process, root or not.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process. Once ignored, a write past the limit returns an error
  // that the store can handle, so this must come before the large writes.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit tight = saved;
  // Only the soft limit is lowered, so an unprivileged process can raise it again afterwards.
  tight.rlim_cur = 256 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  // At 4 MiB the value is sixteen times the limit, so neither write below can fit.
  const PropertyListData big(4 * 1024 * 1024, 0x5a);
  EXPECT_NO_THROW(suite->set("keep", big));
  EXPECT_NO_THROW(suite->set("big", PropertyListArray{big}));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);

  // A failed replacement must leave the old value whole, not remove or shorten it.
  EXPECT_EQ(suite->string("keep"), "old");
  EXPECT_EQ(suite->object("big"), std::nullopt);
  // The same object must work again once there is room, and the last check reads the new value
  // through a fresh one.
  suite->set("after", 1);
  EXPECT_EQ(suite->integer("after"), 1);
  EXPECT_EQ(SettingsSuite::open("full")->integer("after"), 1);
}

}  // namespace
}  // namespace tavelo

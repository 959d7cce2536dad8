// Settings storage with named suites: property-list values by key, one SQLite
// database per suite, shared by every process of the user that opens it.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tavelo/Export.hpp>

namespace tavelo {

class PropertyList;

namespace settings {
struct SuiteAccess;
}

using PropertyListData = std::vector<std::uint8_t>;
using PropertyListArray = std::vector<PropertyList>;
using PropertyListDictionary = std::map<std::string, PropertyList>;
using PropertyListDate = std::chrono::system_clock::time_point;

namespace detail {
// Integers that fit an int64 without loss. Character types and bool are left
// out so that 'a' or a pointer never turns into a number by accident; 64-bit
// unsigned values need an explicit cast.
template <typename T>
concept PropertyListInteger =
    std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, wchar_t> &&
    !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t> &&
    (std::signed_integral<T> || sizeof(T) < sizeof(std::int64_t));
}  // namespace detail

// One property-list value: string, integer, floating number, boolean, date,
// data, array or dictionary.
class TAVELO_EXPORT PropertyList {
 public:
  using Storage = std::variant<std::string, std::int64_t, double, bool, PropertyListDate, PropertyListData,
                               PropertyListArray, PropertyListDictionary>;

  PropertyList(std::string value) : value_(std::move(value)) {}
  PropertyList(const char* value) : value_(std::string(value)) {}
  PropertyList(std::string_view value) : value_(std::string(value)) {}
  PropertyList(std::nullptr_t) = delete;
  template <detail::PropertyListInteger T>
  PropertyList(T value) : value_(static_cast<std::int64_t>(value)) {}
  template <std::floating_point T>
  PropertyList(T value) : value_(static_cast<double>(value)) {}
  template <std::same_as<bool> T>
  PropertyList(T value) : value_(bool{value}) {}
  PropertyList(PropertyListDate value) : value_(value) {}
  PropertyList(PropertyListData value) : value_(std::move(value)) {}
  PropertyList(PropertyListArray value) : value_(std::move(value)) {}
  PropertyList(PropertyListDictionary value) : value_(std::move(value)) {}

  const Storage& storage() const { return value_; }

  // Typed views; absent when the value is of another type. Numbers and
  // booleans bridge like this, and nothing else converts (a string never
  // reads as a number, a number never as a date):
  //  - asBool: a boolean; an integer or double that is exactly 0 or 1.
  //  - asInteger: an integer; a boolean as 0 or 1; a double that is integral
  //    and within the int64 range.
  //  - asDouble: a double; an integer (rounded to nearest); a boolean as 0 or 1.
  //  - asFloat: any number rounded to the nearest float (beyond the float
  //    range: infinity, as IEEE rounding gives); a boolean as 0 or 1.
  std::optional<std::string> asString() const;
  std::optional<std::int64_t> asInteger() const;
  std::optional<double> asDouble() const;
  std::optional<float> asFloat() const;
  std::optional<bool> asBool() const;
  std::optional<PropertyListDate> asDate() const;
  std::optional<PropertyListData> asData() const;
  std::optional<PropertyListArray> asArray() const;
  std::optional<PropertyListDictionary> asDictionary() const;

  friend bool operator==(const PropertyList&, const PropertyList&) = default;

 private:
  Storage value_;
};

// A settings suite opened by name: $XDG_CONFIG_HOME/TaveloShared/<name>.sqlite
// (folder 0700, file 0600). Every call reads the store afresh, so a write by
// another process is seen by the next call. Objects may be used from any
// thread, and any number of them may be open for one name.
//
// The process keeps one connection per file and shares it between the suite
// objects of that file, so opening a suite again costs one check that the
// file on disk is still the one connected to. A child made by fork() never
// uses its parent's connections: it makes its own, also for objects it
// inherited.
//
// Strings, keys and suite names are UTF-8; invalid sequences are stored and
// looked up as U+FFFD. A write that fails (disk full, store locked for longer
// than the busy timeout, a value nested deeper than the store keeps) changes
// nothing and throws nothing; a read that fails gives absent.
class TAVELO_EXPORT SettingsSuite {
 public:
  // The suite named `name`, or nullptr when it cannot be opened: an empty
  // name, ".", "..", a name holding "/" or NUL or too long for a file name, a
  // folder or file that cannot be created or written, a file that is no
  // settings database. Callers read nullptr as "reads absent, writes nothing".
  static std::unique_ptr<SettingsSuite> open(std::string_view name);
  // The process's standard store, or nullptr like open().
  static std::unique_ptr<SettingsSuite> standard();
  // Name of the standard store's suite: the product's bundle identifier.
  static std::string standardSuiteName();

  ~SettingsSuite();
  SettingsSuite(const SettingsSuite&) = delete;
  SettingsSuite& operator=(const SettingsSuite&) = delete;

  const std::string& name() const;

  std::optional<PropertyList> object(std::string_view key) const;
  void set(std::string_view key, const PropertyList& value);
  void remove(std::string_view key);

  // object(key) read through the matching PropertyList view.
  std::optional<std::string> string(std::string_view key) const;
  std::optional<std::int64_t> integer(std::string_view key) const;
  std::optional<double> number(std::string_view key) const;
  std::optional<float> float32(std::string_view key) const;
  std::optional<bool> boolean(std::string_view key) const;
  std::optional<PropertyListDate> date(std::string_view key) const;
  std::optional<PropertyListData> data(std::string_view key) const;
  std::optional<PropertyListArray> array(std::string_view key) const;
  std::optional<PropertyListDictionary> dictionary(std::string_view key) const;

 private:
  struct Impl;
  friend struct settings::SuiteAccess;
  explicit SettingsSuite(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavelo

// Settings storage with named suites: property-list values by key, one SQLite
// database per suite, shared by every process of the user that opens it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavelo {

class PropertyList;

using PropertyListData = std::vector<std::uint8_t>;
using PropertyListArray = std::vector<PropertyList>;
using PropertyListDictionary = std::map<std::string, PropertyList>;
using PropertyListDate = std::chrono::system_clock::time_point;

// One property-list value: string, integer, floating number, boolean, date,
// data, array or dictionary.
class PropertyList {
 public:
  using Storage = std::variant<std::string, std::int64_t, double, bool, PropertyListDate,
                               PropertyListData, PropertyListArray, PropertyListDictionary>;

  PropertyList(std::string value) : value_(std::move(value)) {}
  PropertyList(const char* value) : value_(std::string(value)) {}
  PropertyList(std::string_view value) : value_(std::string(value)) {}
  PropertyList(std::int64_t value) : value_(value) {}
  PropertyList(int value) : value_(std::int64_t{value}) {}
  PropertyList(double value) : value_(value) {}
  PropertyList(float value) : value_(double{value}) {}
  PropertyList(bool value) : value_(value) {}
  PropertyList(PropertyListDate value) : value_(value) {}
  PropertyList(PropertyListData value) : value_(std::move(value)) {}
  PropertyList(PropertyListArray value) : value_(std::move(value)) {}
  PropertyList(PropertyListDictionary value) : value_(std::move(value)) {}

  const Storage& storage() const { return value_; }

  // Typed views; absent when the value is of another type. Numbers and
  // booleans convert as documented in the README (settings store).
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

// A settings suite opened by name. Every call reads the store afresh, so a
// write by another process is seen by the next call.
class SettingsSuite {
 public:
  // The suite named `name`, or nullptr when it cannot be opened (an empty name,
  // a name holding "/", a folder that cannot be created or written).
  static std::unique_ptr<SettingsSuite> open(std::string_view name);
  // The process's standard store.
  static std::unique_ptr<SettingsSuite> standard();
  // Name of the standard store's suite.
  static std::string standardSuiteName();

  ~SettingsSuite();
  SettingsSuite(const SettingsSuite&) = delete;
  SettingsSuite& operator=(const SettingsSuite&) = delete;

  const std::string& name() const;

  std::optional<PropertyList> object(std::string_view key) const;
  void set(std::string_view key, const PropertyList& value);
  void remove(std::string_view key);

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
  explicit SettingsSuite(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavelo

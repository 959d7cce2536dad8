// Layout: one tag byte per value, then its payload. Fixed-width numbers are
// little-endian; lengths and counts are unsigned LEB128.
//   string, data:  length, bytes
//   integer, date: 8 bytes (two's complement; a date in nanoseconds)
//   real:          8 bytes of the IEEE 754 double
//   false, true:   nothing
//   array:         count, values
//   dictionary:    count, then (key length, key bytes, value) per entry
#include "Platform/PropertyListCodec.hpp"

#include <bit>
#include <type_traits>

#include <unicode/utf8.h>

#include "Text/UnicodeText.hpp"

namespace tavelo::settings {
namespace {

enum Tag : std::uint8_t {
  tagString = 1,
  tagInteger = 2,
  tagReal = 3,
  tagFalse = 4,
  tagTrue = 5,
  tagDate = 6,
  tagData = 7,
  tagArray = 8,
  tagDictionary = 9,
};

bool isValidUtf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int64_t>(text.size());
  std::int64_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

class Writer {
 public:
  bool value(const PropertyList& item, std::size_t depth) {
    if (depth > maxNestingDepth) return false;
    return std::visit([&](const auto& v) { return write(v, depth); }, item.storage());
  }
  std::string take() { return std::move(out_); }

 private:
  bool write(const std::string& v, std::size_t) {
    tag(tagString);
    bytes(validUtf8(v));
    return true;
  }
  bool write(std::int64_t v, std::size_t) {
    tag(tagInteger);
    fixed(static_cast<std::uint64_t>(v));
    return true;
  }
  bool write(double v, std::size_t) {
    tag(tagReal);
    fixed(std::bit_cast<std::uint64_t>(v));
    return true;
  }
  bool write(bool v, std::size_t) {
    tag(v ? tagTrue : tagFalse);
    return true;
  }
  bool write(PropertyListDate v, std::size_t) {
    tag(tagDate);
    fixed(static_cast<std::uint64_t>(dateNanoseconds(v)));
    return true;
  }
  bool write(const PropertyListData& v, std::size_t) {
    tag(tagData);
    bytes(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
    return true;
  }
  bool write(const PropertyListArray& v, std::size_t depth) {
    tag(tagArray);
    varint(v.size());
    for (const PropertyList& item : v) {
      if (!value(item, depth + 1)) return false;
    }
    return true;
  }
  bool write(const PropertyListDictionary& v, std::size_t depth) {
    tag(tagDictionary);
    varint(v.size());
    for (const auto& [key, item] : v) {
      bytes(validUtf8(key));
      if (!value(item, depth + 1)) return false;
    }
    return true;
  }

  void tag(Tag t) { out_.push_back(static_cast<char>(t)); }
  void fixed(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  void varint(std::uint64_t v) {
    do {
      auto byte = static_cast<std::uint8_t>(v & 0x7F);
      v >>= 7;
      if (v != 0) byte |= 0x80;
      out_.push_back(static_cast<char>(byte));
    } while (v != 0);
  }
  void bytes(std::string_view b) {
    varint(b.size());
    out_.append(b);
  }

  std::string out_;
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  std::optional<PropertyList> value(std::size_t depth) {
    if (depth > maxNestingDepth) return std::nullopt;
    auto t = byte();
    if (!t) return std::nullopt;
    switch (*t) {
      case tagString: {
        auto b = bytes();
        if (!b) return std::nullopt;
        return PropertyList(validUtf8(*b));
      }
      case tagInteger: {
        auto v = fixed();
        if (!v) return std::nullopt;
        return PropertyList(static_cast<std::int64_t>(*v));
      }
      case tagReal: {
        auto v = fixed();
        if (!v) return std::nullopt;
        return PropertyList(std::bit_cast<double>(*v));
      }
      case tagFalse:
        return PropertyList(false);
      case tagTrue:
        return PropertyList(true);
      case tagDate: {
        auto v = fixed();
        if (!v) return std::nullopt;
        return PropertyList(dateFromNanoseconds(static_cast<std::int64_t>(*v)));
      }
      case tagData: {
        auto b = bytes();
        if (!b) return std::nullopt;
        return PropertyList(PropertyListData(b->begin(), b->end()));
      }
      case tagArray: {
        auto n = count();
        if (!n) return std::nullopt;
        PropertyListArray items;
        items.reserve(*n);
        for (std::uint64_t i = 0; i < *n; ++i) {
          auto item = value(depth + 1);
          if (!item) return std::nullopt;
          items.push_back(std::move(*item));
        }
        return PropertyList(std::move(items));
      }
      case tagDictionary: {
        auto n = count();
        if (!n) return std::nullopt;
        PropertyListDictionary entries;
        for (std::uint64_t i = 0; i < *n; ++i) {
          auto key = bytes();
          if (!key) return std::nullopt;
          auto item = value(depth + 1);
          if (!item) return std::nullopt;
          entries.insert_or_assign(validUtf8(*key), std::move(*item));
        }
        return PropertyList(std::move(entries));
      }
      default:
        return std::nullopt;
    }
  }

  bool atEnd() const { return pos_ == in_.size(); }

 private:
  std::optional<std::uint8_t> byte() {
    if (pos_ >= in_.size()) return std::nullopt;
    return static_cast<std::uint8_t>(in_[pos_++]);
  }
  std::optional<std::uint64_t> fixed() {
    if (in_.size() - pos_ < 8) return std::nullopt;
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{static_cast<std::uint8_t>(in_[pos_++])} << (8 * i);
    return v;
  }
  std::optional<std::uint64_t> varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      auto b = byte();
      if (!b) return std::nullopt;
      if (shift == 63 && *b > 1) return std::nullopt;
      v |= std::uint64_t{*b & 0x7Fu} << shift;
      if ((*b & 0x80) == 0) return v;
    }
    return std::nullopt;
  }
  // Every element takes at least one byte, so a count beyond what is left is
  // corrupt; checking it keeps a bad count from reserving a huge array.
  std::optional<std::uint64_t> count() {
    auto n = varint();
    if (!n || *n > in_.size() - pos_) return std::nullopt;
    return n;
  }
  std::optional<std::string_view> bytes() {
    auto n = varint();
    if (!n || *n > in_.size() - pos_) return std::nullopt;
    std::string_view b = in_.substr(pos_, static_cast<std::size_t>(*n));
    pos_ += static_cast<std::size_t>(*n);
    return b;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string validUtf8(std::string_view text) {
  if (isValidUtf8(text)) return std::string(text);
  return text::toUtf8(text::fromUtf8(text));
}

std::int64_t dateNanoseconds(PropertyListDate date) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(date.time_since_epoch()).count();
}

PropertyListDate dateFromNanoseconds(std::int64_t nanoseconds) {
  return PropertyListDate(
      std::chrono::duration_cast<PropertyListDate::duration>(std::chrono::nanoseconds(nanoseconds)));
}

std::optional<std::string> encode(const PropertyList& value) {
  Writer writer;
  if (!writer.value(value, 0)) return std::nullopt;
  return writer.take();
}

std::optional<PropertyList> decode(std::string_view bytes) {
  Reader reader(bytes);
  auto value = reader.value(0);
  if (!value || !reader.atEnd()) return std::nullopt;
  return value;
}

}  // namespace tavelo::settings

// Arrays and dictionaries come back from files other processes write: any
// bytes must decode or be refused, and whatever decodes must encode to a form
// that decodes to the same encoding again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Platform/PropertyListCodec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = tavelo::settings::decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  auto bytes = tavelo::settings::encode(*value);
  if (!bytes) std::abort();
  auto again = tavelo::settings::decode(*bytes);
  if (!again || tavelo::settings::encode(*again) != bytes) std::abort();
  return 0;
}

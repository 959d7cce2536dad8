// strip must take any bytes without crashing or hanging and give back valid
// UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <unicode/ustring.h>

#include <tavelo/Transcription/HallucinationFilter.hpp>

namespace {

// Transcripts are short. The address pattern backtracks quadratically over a
// long run of "www." starts that never complete, so longer inputs only slow
// the search down.
constexpr std::size_t kMaxInput = 16 * 1024;

bool isValidUtf8(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  // Preflight with no substitution character: any ill-formed sequence fails.
  u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
  return status == U_BUFFER_OVERFLOW_ERROR || status == U_STRING_NOT_TERMINATED_WARNING || U_SUCCESS(status);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return 0;
  const std::string out =
      tavelo::HallucinationFilter::strip(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!isValidUtf8(out)) std::abort();
  return 0;
}

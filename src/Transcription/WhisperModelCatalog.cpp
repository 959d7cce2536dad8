#include <tavelo/Transcription/WhisperModelCatalog.hpp>

namespace tavelo::WhisperModelCatalog {

// Built once on first use, also under concurrent first use, and never
// destroyed: a worker may still read them while the process exits.

const std::vector<std::string>& availableVariants() {
  static const auto* const table = new std::vector<std::string>{
      "tiny", "tiny.en", "base", "base.en", "small", "small.en", "medium", "medium.en", "large", "large-v2", "large-v3"};
  return *table;
}

const std::unordered_map<std::string, int>& variantSizes() {
  static const auto* const table = new std::unordered_map<std::string, int>{
      {"tiny", 75},    {"tiny.en", 75},     {"base", 142},   {"base.en", 142},  {"small", 466},    {"small.en", 466},
      {"medium", 1500}, {"medium.en", 1500}, {"large", 3000}, {"large-v2", 3000}, {"large-v3", 3000}};
  return *table;
}

const std::vector<std::string>& recommendedVariants() {
  static const auto* const table = new std::vector<std::string>{"base.en", "small.en"};
  return *table;
}

const std::unordered_map<std::string, std::string>& variantDescriptions() {
  static const auto* const table = new std::unordered_map<std::string, std::string>{
      {"tiny", "Multilingual \u2014 fastest, lower accuracy"},
      {"tiny.en", "English only \u2014 fastest, lower accuracy"},
      {"base", "Multilingual \u2014 moderate speed"},
      {"base.en", "English only \u2014 recommended, good balance of speed and accuracy"},
      {"small", "Multilingual \u2014 more accurate"},
      {"small.en", "English only \u2014 more accurate, moderate speed"},
      {"medium", "Multilingual \u2014 most accurate, slow"},
      {"medium.en", "English only \u2014 most accurate, slower transcription"},
      {"large", "Multilingual \u2014 not recommended for real-time dictation"},
      {"large-v2", "Multilingual \u2014 not recommended for real-time dictation"},
      {"large-v3", "Multilingual \u2014 not recommended for real-time dictation"},
  };
  return *table;
}

}  // namespace tavelo::WhisperModelCatalog

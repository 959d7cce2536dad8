// The Whisper model variants the library knows, in display order.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

namespace tavelo::WhisperModelCatalog {

const std::vector<std::string>& availableVariants();
const std::unordered_map<std::string, int>& variantSizes();
const std::vector<std::string>& recommendedVariants();
const std::unordered_map<std::string, std::string>& variantDescriptions();

}  // namespace tavelo::WhisperModelCatalog

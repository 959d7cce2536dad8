// The Whisper model variants the library knows, in display order.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include <tavelo/Export.hpp>

namespace tavelo::WhisperModelCatalog {

TAVELO_EXPORT const std::vector<std::string>& availableVariants();
TAVELO_EXPORT const std::unordered_map<std::string, int>& variantSizes();
TAVELO_EXPORT const std::vector<std::string>& recommendedVariants();
TAVELO_EXPORT const std::unordered_map<std::string, std::string>& variantDescriptions();

}  // namespace tavelo::WhisperModelCatalog

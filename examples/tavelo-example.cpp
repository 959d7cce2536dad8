// Shows each exported family of TaveloShared at work.
#include <cstdio>
#include <string>

#include <tavelo/tavelo.hpp>

int main(int argc, char** argv) {
  std::printf("== Model catalog\n");
  for (const std::string& variant : tavelo::WhisperModelCatalog::availableVariants()) {
    std::printf("%-10s %5d  %s\n", variant.c_str(), tavelo::WhisperModelCatalog::variantSizes().at(variant),
                tavelo::WhisperModelCatalog::variantDescriptions().at(variant).c_str());
  }
  (void)argc;
  (void)argv;
  return 0;
}

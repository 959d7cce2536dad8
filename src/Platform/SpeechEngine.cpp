#include <tavelo/Platform/SpeechEngine.hpp>

#include "Platform/HubDownloader.hpp"

namespace tavelo {

SpeechEngineUnavailableError::SpeechEngineUnavailableError()
    : std::runtime_error(
          "No decoder for the compiled Whisper model bundles is available on this platform; "
          "plug one in through SpeechEngineFactory") {}

namespace {
class PlatformSpeechEngineFactory final : public SpeechEngineFactory {
 public:
  std::shared_ptr<SpeechEngine> create(const SpeechEngineConfiguration&) override {
    throw SpeechEngineUnavailableError();
  }
  std::filesystem::path download(const SpeechEngineDownloadRequest& request) override {
    return hub::downloadModelVariant(request);
  }
};
}  // namespace

std::shared_ptr<SpeechEngineFactory> defaultSpeechEngineFactory() {
  // Never destroyed: a worker may still ask for it while the process exits.
  static const auto* const factory =
      new std::shared_ptr<SpeechEngineFactory>(std::make_shared<PlatformSpeechEngineFactory>());
  return *factory;
}

}  // namespace tavelo

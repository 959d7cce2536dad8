// Shows each exported family of TaveloShared at work on the bundled sample:
//   tavelo-example <sample folder>
// and, where the Qt layer is built, the accent picker in a window:
//   tavelo-example --picker
// The session record's section starts the program a second time, as
//   tavelo-example --receive-command <descriptor>
// to show a command passing from one process to another.
// The sample folder holds a model directory ("models"), a recording
// ("sample.wav", 16 kHz mono 16-bit) and what a decoder would hear in it
// ("transcript.txt"). No decoder for the compiled model bundles runs on this
// platform, so the example plugs in a stand-in that reads the transcript: the
// host side of the speech-engine interface.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tavelo/tavelo.hpp>

#ifdef TAVELO_EXAMPLE_PICKER
#include "PickerExample.hpp"
#endif

extern char** environ;

namespace fs = std::filesystem;

namespace {

class SamplePaths final : public tavelo::TranscriptionPathProvider {
 public:
  explicit SamplePaths(fs::path models) : models_(std::move(models)) {}
  fs::path modelDirectory() const override { return models_; }

 private:
  fs::path models_;
};

// Stands in for a Whisper decoder: "hears" the sample's transcript.
class TranscriptDecoder final : public tavelo::SpeechEngine {
 public:
  explicit TranscriptDecoder(std::string text) : text_(std::move(text)) {}
  // Ignores the audio and the options, so the answer is the same for any recording.
  std::vector<tavelo::TranscriptionResult> transcribe(std::span<const float>, const tavelo::DecodingOptions&) override {
    tavelo::TranscriptionResult result;
    result.text = text_;
    return {result};
  }

 private:
  std::string text_;
};

// Keeps the transcript so that each decoder it creates gets its own copy.
class TranscriptDecoderFactory final : public tavelo::SpeechEngineFactory {
 public:
  explicit TranscriptDecoderFactory(std::string text) : text_(std::move(text)) {}
  std::shared_ptr<tavelo::SpeechEngine> create(const tavelo::SpeechEngineConfiguration& configuration) override {
    // The model folder is optional in the configuration; a question mark is printed when it is not
    // set.
    std::printf("   (decoder created from %s)\n", configuration.modelFolder.value_or("?").c_str());
    return std::make_shared<TranscriptDecoder>(text_);
  }
  std::filesystem::path download(const tavelo::SpeechEngineDownloadRequest& request) override {
    return tavelo::defaultSpeechEngineFactory()->download(request);
  }

 private:
  std::string text_;
};

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  // Stream-buffer iterators copy the bytes as they are; formatted reading would skip white space
  // and damage binary data.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The samples of a 16-bit PCM WAV file, as floats.
std::vector<float> readWav(const fs::path& path) {
  const std::string bytes = readFile(path);
  // A plain header takes 44 bytes, so anything shorter is turned away before the tags at offsets 0
  // and 8 are compared.
  if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
    throw std::runtime_error(path.string() + " is not a WAV file");
  }
  // Chunks begin after the 12 bytes of the RIFF header. Those other than data are stepped over
  // unread, so 16-bit samples are a precondition and not something checked here.
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    std::uint32_t size = 0;
    // memcpy because a chunk can start at an address not aligned for a 32-bit read. The value is
    // taken in the host's byte order, which must be little-endian to match the file.
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (bytes.compare(at, 4, "data") == 0) {
      // A declared size beyond the end of the file is cut to the bytes present: a data chunk at
      // offset 36 of a 1044-byte file that claims 2000 bytes yields 1000 / 2 = 500 samples. An odd
      // last byte is dropped.
      std::vector<float> samples(std::min<std::size_t>(size, bytes.size() - at - 8) / 2);
      for (std::size_t i = 0; i < samples.size(); ++i) {
        std::int16_t value = 0;
        std::memcpy(&value, bytes.data() + at + 8 + 2 * i, 2);
        // Maps -32768 to -1.0 and 32767 to just under 1.0.
        samples[i] = static_cast<float>(value) / 32768.0f;
      }
      return samples;
    }
    // Chunks are padded to an even length, so one of 25 bytes moves the position on by 8 + 25 + 1
    // = 34.
    at += 8 + size + (size & 1);
  }
  throw std::runtime_error(path.string() + " holds no audio");
}

// Waits for an engine operation from the thread that drains the main actor:
// some operations wait for a main-actor job of their own, so this thread keeps
// running those jobs while it waits.
template <typename T>
T waitDraining(std::future<T> operation) {
  while (operation.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    tavelo::MainActor::drainFor(std::chrono::milliseconds(10));
  }
  return operation.get();
}

void heading(const char* title) { std::printf("\n== %s\n", title); }

// Resident memory in MB, as the engine's memory lines show it.
double residentMegabytes() {
  std::ifstream statm("/proc/self/statm");
  double pages = 0, resident = 0;
  // The first two fields are the total and the resident size, both in pages. With 4096-byte pages,
  // 25,600 resident pages come out as 100 MB; if the file cannot be read the result is 0.
  statm >> pages >> resident;
  return resident * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// ---- The session record and its command mailbox ----

// The second process: observes the command notification, says on `ready`
// that it listens, then takes the command announced.
int receiveCommand(int ready) {
  namespace AppGroup = tavelo::AppGroup;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bool announced = false;
  auto observer = tavelo::Notifications::observe(AppGroup::commandNotificationName, [&](std::string_view name) {
    std::printf("   receiver (pid %d): notification %.*s\n", static_cast<int>(::getpid()),
                static_cast<int>(name.size()), name.data());
    announced = true;
  });
  if (observer == nullptr) {
    std::printf("   receiver: no session bus to observe on\n");
    return 1;
  }
  (void)!::write(ready, "r", 1);
  ::close(ready);
  for (int waited = 0; !announced && waited < 100; ++waited) {
    pollfd fd{observer->fileDescriptor(), POLLIN, 0};
    (void)::poll(&fd, 1, 100);
    observer->dispatch();
  }
  const auto command = AppGroup::takeCommand();
  std::printf("   receiver: took %s\n", command ? std::string(command->rawValue()).c_str() : "nothing");
  return command ? 0 : 1;
}

const char* staleText(std::optional<tavelo::AppGroup::StaleReason> reason) {
  using tavelo::AppGroup::StaleReason;
  if (!reason) return "not stale";
  switch (*reason) {
    case StaleReason::pendingTimedOut:
      return "pendingTimedOut";
    case StaleReason::readyExpired:
      return "readyExpired";
    case StaleReason::sessionMismatch:
      return "sessionMismatch";
  }
  return "?";
}

void showSessionRecord() {
  namespace AppGroup = tavelo::AppGroup;
  using AppGroup::Key;
  heading("Session record and command mailbox");
  std::printf("suite %.*s, command notification %.*s\n", static_cast<int>(AppGroup::identifier.size()),
              AppGroup::identifier.data(), static_cast<int>(AppGroup::commandNotificationName.size()),
              AppGroup::commandNotificationName.data());
  const auto now = std::chrono::system_clock::now();
  AppGroup::clearAllOwnedState();
  AppGroup::write(Key::sessionID, "example-session-1");
  AppGroup::write(Key::state, AppGroup::SessionState(AppGroup::SessionState::recording).rawValue());
  AppGroup::write(Key::createdAt, now);
  AppGroup::writeAudioLevel(0.42f);
  AppGroup::setWarmUntil(now + std::chrono::seconds(30));
  std::printf("state %s, audio level %.2f, warm: %s\n", std::string(AppGroup::currentState().rawValue()).c_str(),
              static_cast<double>(AppGroup::readAudioLevel()), AppGroup::isWarm() ? "yes" : "no");
  std::printf("staleReason(\"example-session-1\"): %s; staleReason(\"another-session\"): %s\n",
              staleText(AppGroup::staleReason("example-session-1")),
              staleText(AppGroup::staleReason("another-session")));

  // A second process listens for the command; this one sends it.
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
  std::string program = "/proc/self/exe", flag = "--receive-command", descriptor = "3";
  char* args[] = {program.data(), flag.data(), descriptor.data(), nullptr};
  pid_t receiver = -1;
  std::fflush(stdout);
  const bool started = ::posix_spawn(&receiver, program.c_str(), &actions, nullptr, args, environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  ::close(ready[1]);
  char byte = 0;
  const bool listening = started && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  std::printf("sendCommand(start)%s\n", listening ? " to the listening receiver" : " with nobody listening");
  AppGroup::sendCommand(AppGroup::Command::start);
  if (started) ::waitpid(receiver, nullptr, 0);
  if (!listening) {
    const auto command = AppGroup::takeCommand();
    std::printf("took it here: %s\n", command ? std::string(command->rawValue()).c_str() : "nothing");
  }

  AppGroup::write(Key::state, AppGroup::SessionState(AppGroup::SessionState::ready).rawValue());
  AppGroup::write(Key::finalizedAt, std::chrono::system_clock::now());
  std::printf("state %s; mailbox now %s\n", std::string(AppGroup::currentState().rawValue()).c_str(),
              AppGroup::read<std::string>(Key::command).value_or("(empty)").c_str());
  AppGroup::clearSession();
  std::printf("after clearSession: state %s, session id %s, still warm: %s\n",
              std::string(AppGroup::currentState().rawValue()).c_str(),
              AppGroup::read<std::string>(Key::sessionID).value_or("(none)").c_str(),
              AppGroup::isWarm() ? "yes" : "no");
  AppGroup::clearAllOwnedState();
}

}  // namespace

int main(int argc, char** argv) {
#ifdef TAVELO_EXAMPLE_PICKER
  if (argc == 2 && std::strcmp(argv[1], "--picker") == 0) return tavelo::example::runPicker(argc, argv);
#endif
  if (argc == 3 && std::strcmp(argv[1], "--receive-command") == 0) return receiveCommand(std::atoi(argv[2]));
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <sample folder>\n", argv[0]);
    return 2;
  }
  const fs::path sample = argv[1];
  // The console line goes to standard error; keep the two streams in order.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  tavelo::SharedLog::addSink([](std::string_view, std::string_view, std::string_view message) {
    std::printf("   shared log: %.*s\n", static_cast<int>(message.size()), message.data());
  });
  try {
    heading("Model catalog");
    for (const std::string& variant : tavelo::WhisperModelCatalog::availableVariants()) {
      std::printf("%-10s %5d  %s\n", variant.c_str(), tavelo::WhisperModelCatalog::variantSizes().at(variant),
                  tavelo::WhisperModelCatalog::variantDescriptions().at(variant).c_str());
    }

    const std::string transcript = readFile(sample / "transcript.txt");
    auto engine = tavelo::TranscriptionEngine::create(
        std::make_shared<SamplePaths>(fs::absolute(sample / "models")),
        [](const std::string& line) { std::printf("   log: %s\n", line.c_str()); },
        [](const std::string& label, const std::string& text) {
          std::printf("   private: %s: %s\n", label.c_str(), text.c_str());
        },
        residentMegabytes, {}, [] { return false; }, std::make_shared<TranscriptDecoderFactory>(transcript));

    heading("Model directory");
    std::printf("active variant: %s\n", engine->activeModelVariant().c_str());
    std::printf("has downloaded model: %s\n", engine->hasDownloadedModel() ? "yes" : "no");
    engine->debugModelLocations();
    auto folder = engine->findModelFolder(engine->activeModelVariant(), engine->modelDirectory());
    std::printf("folder of %s: %s\n", engine->activeModelVariant().c_str(),
                folder ? folder->lexically_relative(fs::absolute(sample)).c_str() : "(none)");

    heading("Loading and transcribing sample.wav");
    waitDraining(engine->ensureLoaded());
    const std::vector<float> samples = readWav(sample / "sample.wav");
    std::optional<std::string> text = waitDraining(engine->transcribe(samples));
    std::printf("result: %s\n", text ? text->c_str() : "(nothing)");

    heading("Clean-up");
    const std::string cleaned = tavelo::TextProcessor::process(text.value_or(""), true, true);
    std::printf("process:                   %s\n", cleaned.c_str());
    std::printf("collapseAdjacentDuplicates: %s\n",
                tavelo::TextProcessor::collapseAdjacentDuplicates("Send it now. Send it now.").c_str());
    std::printf("ensureTerminalPunctuation:  %s\n",
                tavelo::TextProcessor::ensureTerminalPunctuation("could we meet at noon").c_str());
    std::printf("HallucinationFilter::strip: %s\n",
                tavelo::HallucinationFilter::strip("[Music] see you  there (Beep)").c_str());

    heading("WAV dump");
    const fs::path dump = fs::temp_directory_path() / "tavelo-example.wav";
    tavelo::WAVWriter::write16k(samples, dump);
    std::printf("wrote %s: %ju bytes for %zu samples\n", dump.c_str(),
                static_cast<std::uintmax_t>(fs::file_size(dump)), samples.size());
    fs::remove(dump);

    heading("Alternate model");
    waitDraining(engine->loadAlternateModel("base.en", [](double fraction) {
      std::printf("   progress: %.2f\n", fraction);
    }));
    std::optional<std::string> alternate = waitDraining(engine->transcribeWithAlternate(samples));
    std::printf("alternate result: %s\n", alternate ? alternate->c_str() : "(nothing)");
    engine->unloadAlternateModel();

    engine->unloadModel();

    showSessionRecord();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "error: %s\n", error.what());
    return 1;
  }
  return 0;
}

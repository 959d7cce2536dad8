// The example's picker window on a real X server: Xvfb, started here, with
// the software renderer at device pixel ratio 1. What the screen shows must
// be the picture in docs/, pixel for pixel.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QImage>

#include <gtest/gtest.h>

#include <tavelo/Platform/Settings.hpp>

#include "support/TempDir.hpp"

extern char** environ;

namespace tavelo {
namespace {

// A process started here, ended by its id when the object goes.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnvironment,
        const posix_spawn_file_actions_t* actions = nullptr) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.insert(env.end(), extraEnvironment.begin(), extraEnvironment.end());
    std::vector<char*> envp, args;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvCopy = argv;
    for (auto& arg : argvCopy) args.push_back(arg.data());
    args.push_back(nullptr);
    if (::posix_spawnp(&pid_, args[0], actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ <= 0 || exited()) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  bool exited() {
    if (done_) return true;
    int status = 0;
    done_ = ::waitpid(pid_, &status, WNOHANG) == pid_;
    return done_;
  }
  // Waits for the end; the exit status, or -1.
  int wait() {
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    done_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool done_ = false;
};

std::uint32_t bigEndian32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

int shiftOf(std::uint32_t mask) {
  int shift = 0;
  while (mask != 0 && (mask & 1) == 0) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

// A screen dump of xwd: a big-endian header, the colour map, then true-colour
// pixels of 24 or 32 bits in the header's byte order.
QImage readXwd(const std::string& bytes) {
  if (bytes.size() < 100) return {};
  const auto field = [&bytes](int index) { return bigEndian32(bytes, static_cast<std::size_t>(index) * 4); };
  const std::uint32_t headerSize = field(0), format = field(2), width = field(4), height = field(5),
                      byteOrder = field(7), bitsPerPixel = field(11), bytesPerLine = field(12),
                      redMask = field(14), greenMask = field(15), blueMask = field(16), colours = field(19);
  if (format != 2 || (bitsPerPixel != 24 && bitsPerPixel != 32)) return {};
  const std::size_t start = headerSize + colours * 12;
  if (bytes.size() < start + static_cast<std::size_t>(bytesPerLine) * height) return {};
  const std::size_t pixelBytes = bitsPerPixel / 8;
  QImage image(static_cast<int>(width), static_cast<int>(height), QImage::Format_RGB32);
  for (std::uint32_t y = 0; y < height; ++y) {
    QRgb* line = reinterpret_cast<QRgb*>(image.scanLine(static_cast<int>(y)));
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::size_t at = start + static_cast<std::size_t>(y) * bytesPerLine + x * pixelBytes;
      std::uint32_t value = 0;
      for (std::size_t i = 0; i < pixelBytes; ++i) {
        const std::uint32_t byte = static_cast<unsigned char>(bytes[at + i]);
        value |= byteOrder == 0 ? byte << (8 * i) : byte << (8 * (pixelBytes - 1 - i));
      }
      line[x] = qRgb(static_cast<int>((value & redMask) >> shiftOf(redMask)),
                     static_cast<int>((value & greenMask) >> shiftOf(greenMask)),
                     static_cast<int>((value & blueMask) >> shiftOf(blueMask)));
    }
  }
  return image;
}

// Where `part` stands in `whole`, to the pixel.
std::optional<QPoint> find(const QImage& whole, const QImage& part) {
  const std::size_t rowBytes = static_cast<std::size_t>(part.width()) * sizeof(QRgb);
  for (int y = 0; y + part.height() <= whole.height(); ++y) {
    for (int x = 0; x + part.width() <= whole.width(); ++x) {
      bool same = true;
      for (int row = 0; same && row < part.height(); ++row) {
        same = std::memcmp(whole.constScanLine(y + row) + x * sizeof(QRgb), part.constScanLine(row), rowBytes) == 0;
      }
      if (same) return QPoint(x, y);
    }
  }
  return std::nullopt;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(AccentPickerWindowTest, TheExampleWindowShowsThePicture) {
  const QImage picture = QImage(QStringLiteral(TAVELO_PICKER_PICTURE)).convertToFormat(QImage::Format_RGB32);
  ASSERT_FALSE(picture.isNull()) << "cannot read " << TAVELO_PICKER_PICTURE;

  // The picture shows teal; the example must find it in its own suite.
  {
    std::unique_ptr<SettingsSuite> suite = SettingsSuite::open(SettingsSuite::standardSuiteName() + ".accent-picker");
    ASSERT_NE(suite, nullptr);
    suite->set("accentPresetID", "teal");
  }

  // Xvfb picks a free display and writes its number to the pipe.
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 3);
  Child xvfb({"Xvfb", "-displayfd", "3", "-screen", "0", "640x200x24", "-dpi", "96", "-nolisten", "tcp"}, {},
             &actions);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  ASSERT_TRUE(xvfb.started()) << "Xvfb did not start (package xvfb)";
  std::string number;
  char c = 0;
  while (::read(pipeFds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(pipeFds[0]);
  ASSERT_FALSE(number.empty()) << "Xvfb gave no display";
  const std::string display = ":" + number;

  Child example({TAVELO_EXAMPLE, "--picker"},
                {"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb", "QT_QUICK_BACKEND=software",
                 "QT_ENABLE_HIGHDPI_SCALING=0", "QT_SCALE_FACTOR=1"});
  ASSERT_TRUE(example.started());

  testing::TempDir dir;
  const std::string dump = (dir.path() / "screen.xwd").string();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::optional<QPoint> at;
  QImage screen;
  while (!at && std::chrono::steady_clock::now() < deadline) {
    ASSERT_FALSE(example.exited()) << "the example ended before its window was shown";
    Child xwd({"xwd", "-root", "-silent", "-display", display, "-out", dump}, {});
    ASSERT_TRUE(xwd.started()) << "xwd did not start (package x11-apps)";
    ASSERT_EQ(xwd.wait(), 0);
    screen = readXwd(readFile(dump));
    ASSERT_FALSE(screen.isNull()) << "unreadable screen dump";
    at = find(screen, picture);
    // The window maps and paints on its own time.
    if (!at) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!at) screen.save(QStringLiteral("accent-picker-screen.png"));
  ASSERT_TRUE(at.has_value()) << "the picture is nowhere on the screen; it is in accent-picker-screen.png";
}

}  // namespace
}  // namespace tavelo

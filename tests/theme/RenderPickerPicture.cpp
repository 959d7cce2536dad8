// Renders the accent picker off screen into the PNG the README shows:
//   render_picker_picture <out.png>
#include <cstdio>
#include <exception>

#include <QGuiApplication>

#include <tavelo/Theme/ThemeStore.hpp>
#include <tavelo/ui/AccentPickerView.hpp>

#include "theme/PickerRender.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <out.png>\n", argv[0]);
    return 2;
  }
  // The same platform and renderer as the tests that compare with it.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QT_QUICK_BACKEND", "software");
  QGuiApplication app(argc, argv);
  try {
    tavelo::ThemeStore store(nullptr);
    store.select(tavelo::testing::kPicturedAccent);
    tavelo::ui::ThemeStoreBridge bridge(store);
    tavelo::example::PickerWindow picker(bridge);
    const QImage image = tavelo::testing::renderPicker(picker);
    if (!image.save(argv[1], "PNG")) {
      std::fprintf(stderr, "cannot write %s\n", argv[1]);
      return 1;
    }
    std::printf("wrote %s (%dx%d)\n", argv[1], image.width(), image.height());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "error: %s\n", error.what());
    return 1;
  }
  return 0;
}

#include "theme/PickerRender.hpp"

#include <stdexcept>

#include <QCoreApplication>
#include <QtGui/qtestsupport_gui.h>

namespace tavelo::testing {

QImage renderPicker(example::PickerWindow& picker) {
  QQuickWindow& window = picker.window();
  if (!window.isVisible()) {
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) throw std::runtime_error("the picker window was never exposed");
  }
  QCoreApplication::processEvents();
  const QImage image = window.grabWindow();
  if (image.isNull()) throw std::runtime_error("the picker window could not be grabbed");
  if (image.devicePixelRatio() != 1.0) throw std::runtime_error("the picker was not drawn at device pixel ratio 1");
  return image.convertToFormat(QImage::Format_RGB32);
}

}  // namespace tavelo::testing

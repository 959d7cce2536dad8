// The example's accent picker window: the picker alone, on the palette's
// window colour, with room around it for the ring.
#pragma once

#include <memory>

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <tavelo/ui/AccentPickerView.hpp>

namespace tavelo::example {

class PickerWindow {
 public:
  // Space between the row and the window's edges.
  static constexpr int kMargin = 16;

  // Throws std::runtime_error with QML's messages when the view cannot load.
  explicit PickerWindow(ui::ThemeStoreBridge& store);
  ~PickerWindow();

  QQuickWindow& window() { return *window_; }
  QQuickItem& view() { return *view_; }

 private:
  QQmlEngine engine_;
  std::unique_ptr<QQuickWindow> window_;
  std::unique_ptr<QQuickItem> view_;
};

}  // namespace tavelo::example

#include "PickerWindow.hpp"
#include "PickerExample.hpp"

#include <cstdio>
#include <stdexcept>
#include <string>

#include <QGuiApplication>
#include <QPalette>
#include <QQmlComponent>

#include <tavelo/Platform/Settings.hpp>
#include <tavelo/Theme/ThemeStore.hpp>

namespace tavelo::example {

PickerWindow::PickerWindow(ui::ThemeStoreBridge& store) : window_(std::make_unique<QQuickWindow>()) {
  QQmlComponent component(&engine_, ui::AccentPickerView::source());
  QObject* created =
      component.createWithInitialProperties({{QStringLiteral("store"), QVariant::fromValue<QObject*>(&store)}});
  view_.reset(qobject_cast<QQuickItem*>(created));
  if (!view_) {
    delete created;
    throw std::runtime_error("the accent picker did not load: " + component.errorString().toStdString());
  }
  view_->setParentItem(window_->contentItem());
  view_->setPosition(QPointF(kMargin, kMargin));
  const QSize size(static_cast<int>(view_->width()) + 2 * kMargin, static_cast<int>(view_->height()) + 2 * kMargin);
  window_->resize(size);
  window_->setMinimumSize(size);
  window_->setMaximumSize(size);
  window_->setColor(QGuiApplication::palette().color(QPalette::Active, QPalette::Window));
  window_->setTitle(QStringLiteral("Accent"));
}

PickerWindow::~PickerWindow() = default;

int runPicker(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  const std::string suiteName = SettingsSuite::standardSuiteName() + ".accent-picker";
  std::shared_ptr<SettingsSuite> suite = SettingsSuite::open(suiteName);
  std::printf("Accent picker: the choice is kept in settings suite %s%s\n", suiteName.c_str(),
              suite ? "" : " (which cannot be opened, so it is not kept)");
  std::fflush(stdout);
  ThemeStore store(suite);
  ui::ThemeStoreBridge bridge(store);
  try {
    PickerWindow picker(bridge);
    picker.window().show();
    return app.exec();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "error: %s\n", error.what());
    return 1;
  }
}

}  // namespace tavelo::example

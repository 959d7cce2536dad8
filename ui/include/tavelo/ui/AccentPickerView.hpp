// The accent picker for Qt Quick: a row of colour swatches over a theme store,
// and the bridge that shows the store to QML.
#pragma once

#include <QColor>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantList>

#include <tavelo/Export.hpp>
#include <tavelo/Theme/ThemeStore.hpp>

namespace tavelo::ui {

// Shows a ThemeStore that the host owns to QML; the store must outlive the
// bridge. The accent's Qt signal is emitted from the store's own will-change
// notification, carrying the new value, so QML follows every change of the
// store, whoever makes it. Used on the thread that runs the user interface.
class TAVELO_EXPORT ThemeStoreBridge : public QObject {
  Q_OBJECT
  // The accent's identifier, such as "indigo".
  Q_PROPERTY(QString accent READ accent NOTIFY accentChanged)
  Q_PROPERTY(QColor color READ color NOTIFY accentChanged)
  // Every preset in order, as maps with "id", "displayName" and "color".
  Q_PROPERTY(QVariantList presets READ presets CONSTANT)

 public:
  explicit ThemeStoreBridge(ThemeStore& store, QObject* parent = nullptr);
  ~ThemeStoreBridge() override;

  QString accent() const { return accent_; }
  QColor color() const;
  QVariantList presets() const;

  // Selects the preset with this identifier in the store; other strings do
  // nothing.
  Q_INVOKABLE void select(const QString& id);

 signals:
  void accentChanged(const QString& accent);

 private:
  ThemeStore& store_;
  QString accent_;
  ThemeStore::Subscription subscription_;
};

// The picker row, a QML item. Its one required property, `store`, is a
// ThemeStoreBridge; the view only borrows it.
class TAVELO_EXPORT AccentPickerView {
 public:
  AccentPickerView() = delete;
  // Where the item's QML lives, for QQmlComponent or a Loader.
  static QUrl source();
};

}  // namespace tavelo::ui

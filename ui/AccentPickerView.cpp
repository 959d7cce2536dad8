#include <tavelo/ui/AccentPickerView.hpp>

#include <string>

#include <QVariantMap>

namespace tavelo::ui {

namespace {

QString toQString(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QColor toQColor(const Color& color) {
  return QColor::fromRgbF(static_cast<float>(color.red), static_cast<float>(color.green),
                          static_cast<float>(color.blue), static_cast<float>(color.opacity));
}

}  // namespace

ThemeStoreBridge::ThemeStoreBridge(ThemeStore& store, QObject* parent)
    : QObject(parent), store_(store), accent_(toQString(store.accent().rawValue())) {
  // Called before the store assigns, so the value is taken from the
  // notification rather than read back from the store.
  subscription_ = store_.subscribe([this](AccentPreset next) {
    accent_ = toQString(next.rawValue());
    emit accentChanged(accent_);
  });
}

ThemeStoreBridge::~ThemeStoreBridge() = default;

QColor ThemeStoreBridge::color() const {
  const std::optional<AccentPreset> preset = AccentPreset::fromRawValue(accent_.toStdString());
  return toQColor(preset.value_or(AccentPreset::defaultPreset()).color());
}

QVariantList ThemeStoreBridge::presets() const {
  QVariantList presets;
  for (AccentPreset preset : AccentPreset::allCases()) {
    presets.append(QVariantMap{{"id", toQString(preset.id())},
                               {"displayName", toQString(preset.displayName())},
                               {"color", toQColor(preset.color())}});
  }
  return presets;
}

void ThemeStoreBridge::select(const QString& id) {
  if (const std::optional<AccentPreset> preset = AccentPreset::fromRawValue(id.toStdString())) store_.select(*preset);
}

QUrl AccentPickerView::source() { return QUrl(QStringLiteral("qrc:/tavelo/ui/AccentPickerView.qml")); }

}  // namespace tavelo::ui

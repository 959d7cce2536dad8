// The picker drawn off screen: where its pixels are, what a click does, and
// what a screen reader is told.
#include <tavelo/ui/AccentPickerView.hpp>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QAccessible>
#include <QGuiApplication>
#include <QPalette>
#include <QTest>

#include <gtest/gtest.h>

#include "settings/SettingsTestSupport.hpp"
#include "theme/PickerRender.hpp"
#include "theme/SuiteWriteLog.hpp"

namespace tavelo {
namespace {

// One application for the whole process, made only when tests run.
class QtApplication : public ::testing::Environment {
 public:
  void SetUp() override { app_ = std::make_unique<QGuiApplication>(argc_, argv_); }
  void TearDown() override { app_.reset(); }

 private:
  static inline int argc_ = 1;
  static inline char name_[] = "accent_picker_view_test";
  static inline char* argv_[] = {name_, nullptr};
  std::unique_ptr<QGuiApplication> app_;
};
[[maybe_unused]] ::testing::Environment* const kQtApplication =
    ::testing::AddGlobalTestEnvironment(new QtApplication);

constexpr const char* kKey = "accentPresetID";

QRgb rgb(const Color& color) {
  return qRgb(static_cast<int>(std::lround(color.red * 255)), static_cast<int>(std::lround(color.green * 255)),
              static_cast<int>(std::lround(color.blue * 255)));
}

QColor paletteColor(QPalette::ColorRole role) { return QGuiApplication::palette().color(QPalette::Active, role); }

// A swatch found in the pixels: the box of pixels of exactly its colour.
struct Swatch {
  int left = 0, top = 0, right = 0, bottom = 0;  // inclusive
  // The centre, on the edge between pixels: pixel (x, y) spans x..x+1.
  int centreX() const { return (left + right + 1) / 2; }
  int centreY() const { return (top + bottom + 1) / 2; }
};

std::optional<Swatch> findSwatch(const QImage& image, QRgb colour) {
  std::optional<Swatch> box;
  for (int y = 0; y < image.height(); ++y) {
    const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      if (line[x] != colour) continue;
      if (!box) box = Swatch{x, y, x, y};
      box->left = std::min(box->left, x);
      box->right = std::max(box->right, x);
      box->top = std::min(box->top, y);
      box->bottom = std::max(box->bottom, y);
    }
  }
  return box;
}

class AccentPickerViewTest : public testing::SettingsFixture {
 protected:
  void SetUp() override {
    suite_ = SettingsSuite::open(kSuite);
    ASSERT_NE(suite_, nullptr);
  }

  void open(std::optional<std::string> planted) {
    if (planted) suite_->set(kKey, *planted);
    store_ = std::make_unique<ThemeStore>(suite_);
    bridge_ = std::make_unique<ui::ThemeStoreBridge>(*store_);
    picker_ = std::make_unique<example::PickerWindow>(*bridge_);
    writes_ = std::make_unique<testing::SuiteWriteLog>(suiteFile(kSuite));
  }

  QImage render() { return testing::renderPicker(*picker_); }

  // The eight swatches, each found by its preset's colour.
  std::vector<Swatch> swatches(const QImage& image) {
    std::vector<Swatch> found;
    for (AccentPreset preset : AccentPreset::allCases()) {
      const std::optional<Swatch> swatch = findSwatch(image, rgb(preset.color()));
      if (!swatch) {
        ADD_FAILURE() << "no pixel of " << preset.rawValue() << "'s colour";
        return {};
      }
      found.push_back(*swatch);
    }
    return found;
  }

  // Whether the ring is drawn around `swatch`: the pixels 14.5 points from
  // its centre, right, left, up and down, all lie in the stroke (14 to 16).
  bool ringed(const QImage& image, const Swatch& swatch) {
    const int x = swatch.centreX(), y = swatch.centreY();
    const QPoint probes[] = {{x + 14, y}, {x - 15, y}, {x, y - 15}, {x, y + 14}};
    const QColor text = paletteColor(QPalette::WindowText), window = paletteColor(QPalette::Window);
    const auto mix = [](int ink, int paper) { return 0.9 * ink + 0.1 * paper; };
    int inked = 0, blank = 0;
    for (QPoint p : probes) {
      const QColor pixel = image.pixelColor(p);
      if (pixel == window) {
        ++blank;
      } else if (std::abs(pixel.red() - mix(text.red(), window.red())) <= 2 &&
                 std::abs(pixel.green() - mix(text.green(), window.green())) <= 2 &&
                 std::abs(pixel.blue() - mix(text.blue(), window.blue())) <= 2) {
        ++inked;
      }
    }
    EXPECT_TRUE(inked == 4 || blank == 4) << "a broken ring around (" << x << ", " << y << ")";
    return inked == 4;
  }

  // The indices of the ringed swatches.
  std::vector<int> rings(const QImage& image) {
    std::vector<int> ringedAt;
    const std::vector<Swatch> found = swatches(image);
    for (std::size_t i = 0; i < found.size(); ++i) {
      if (ringed(image, found[i])) ringedAt.push_back(static_cast<int>(i));
    }
    return ringedAt;
  }

  void click(int index) {
    const Swatch swatch = swatches(render()).at(static_cast<std::size_t>(index));
    QTest::mouseClick(&picker_->window(), Qt::LeftButton, Qt::NoModifier, QPoint(swatch.centreX(), swatch.centreY()));
    QCoreApplication::processEvents();
  }

  static constexpr const char* kSuite = "accent-picker-view";
  std::shared_ptr<SettingsSuite> suite_;
  std::unique_ptr<ThemeStore> store_;
  std::unique_ptr<ui::ThemeStoreBridge> bridge_;
  std::unique_ptr<example::PickerWindow> picker_;
  std::unique_ptr<testing::SuiteWriteLog> writes_;
};

TEST_F(AccentPickerViewTest, DrawsEightSwatchesFortyPointsApartInTheirColours) {
  open(std::nullopt);
  const QImage image = render();
  const std::vector<Swatch> found = swatches(image);
  ASSERT_EQ(found.size(), 8u);
  for (std::size_t i = 0; i < found.size(); ++i) {
    SCOPED_TRACE(AccentPreset::allCases()[i].rawValue());
    // The pixels wholly inside a 26-point circle: 26 across, minus the edge's
    // blended ones.
    EXPECT_GE(found[i].right - found[i].left + 1, 22);
    EXPECT_LE(found[i].right - found[i].left + 1, 26);
    EXPECT_EQ(found[i].right - found[i].left, found[i].bottom - found[i].top);
    EXPECT_EQ(image.pixel(found[i].centreX(), found[i].centreY()), rgb(AccentPreset::allCases()[i].color()));
    EXPECT_EQ(found[i].centreY(), found[0].centreY());
    if (i > 0) {
      EXPECT_EQ(found[i].centreX() - found[i - 1].centreX(), 40);
    }
  }
}

TEST_F(AccentPickerViewTest, RingsTheThirdSwatchForTealAndTheFirstAfterAReset) {
  open("teal");
  EXPECT_EQ(rings(render()), std::vector<int>{2});
  store_->resetToDefault();
  EXPECT_EQ(rings(render()), std::vector<int>{0});
  EXPECT_EQ(suite_->object(kKey), std::nullopt);
}

TEST_F(AccentPickerViewTest, FollowsTheStoreWhoeverChangesIt) {
  open(std::nullopt);
  EXPECT_EQ(rings(render()), std::vector<int>{0});
  store_->select(AccentPreset::purple);
  EXPECT_EQ(rings(render()), std::vector<int>{7});
  EXPECT_EQ(bridge_->accent(), "purple");
  EXPECT_EQ(bridge_->color(), QColor(0xA8, 0x55, 0xF7));
}

TEST_F(AccentPickerViewTest, AClickOnTheFifthSwatchSelectsAmber) {
  open(std::nullopt);
  std::vector<AccentPreset> heard;
  ThemeStore::Subscription subscription = store_->subscribe([&](AccentPreset value) { heard.push_back(value); });
  click(4);
  EXPECT_EQ(store_->accent(), AccentPreset::amber);
  EXPECT_EQ(heard, std::vector<AccentPreset>{AccentPreset::amber});
  EXPECT_EQ(suite_->string(kKey), "amber");
  EXPECT_EQ(writes_->count(), 1);
  EXPECT_EQ(rings(render()), std::vector<int>{4});
}

TEST_F(AccentPickerViewTest, AClickOnTheSelectedSwatchChangesNothing) {
  open("teal");
  const QImage before = render();
  std::vector<AccentPreset> heard;
  ThemeStore::Subscription subscription = store_->subscribe([&](AccentPreset value) { heard.push_back(value); });
  click(2);
  EXPECT_EQ(store_->accent(), AccentPreset::teal);
  EXPECT_TRUE(heard.empty());
  EXPECT_EQ(writes_->count(), 0);
  EXPECT_EQ(suite_->string(kKey), "teal");
  EXPECT_EQ(render(), before);
}

// The buttons a screen reader finds below `node`, in tree order.
void collectButtons(QAccessibleInterface* node, std::vector<QAccessibleInterface*>& buttons) {
  if (node == nullptr) return;
  if (node->role() == QAccessible::Button) buttons.push_back(node);
  for (int i = 0; i < node->childCount(); ++i) collectButtons(node->child(i), buttons);
}

TEST_F(AccentPickerViewTest, AScreenReaderReadsTheNamesWithOneSelected) {
  open("teal");
  render();
  const auto read = [this](std::vector<std::string>& names, std::vector<std::string>& selected) {
    std::vector<QAccessibleInterface*> buttons;
    collectButtons(QAccessible::queryAccessibleInterface(&picker_->window()), buttons);
    for (QAccessibleInterface* button : buttons) {
      names.push_back(button->text(QAccessible::Name).toStdString());
      if (button->state().selected) selected.push_back(names.back());
    }
  };
  const std::vector<std::string> order{"Indigo", "Blue", "Teal", "Green", "Amber", "Orange", "Pink", "Purple"};
  std::vector<std::string> names, selected;
  read(names, selected);
  EXPECT_EQ(names, order);
  EXPECT_EQ(selected, std::vector<std::string>{"Teal"});

  click(4);
  names.clear();
  selected.clear();
  read(names, selected);
  EXPECT_EQ(names, order);
  EXPECT_EQ(selected, std::vector<std::string>{"Amber"});
}

TEST_F(AccentPickerViewTest, RenderMatchesThePictureInDocs) {
  open(std::string(testing::kPicturedAccent.rawValue()));
  const QImage image = render();
  EXPECT_EQ(rings(image), std::vector<int>{2});
  const QImage picture = QImage(QStringLiteral(TAVELO_PICKER_PICTURE)).convertToFormat(QImage::Format_RGB32);
  ASSERT_FALSE(picture.isNull()) << "cannot read " << TAVELO_PICKER_PICTURE;
  EXPECT_EQ(rings(picture), std::vector<int>{2});
  if (image != picture) {
    image.save(QStringLiteral("accent-picker-render.png"));
    ADD_FAILURE() << "the render, in accent-picker-render.png, differs from the picture; when the change is "
                     "meant, regenerate it with: bash scripts/picker-picture.sh";
  }
}

TEST_F(AccentPickerViewTest, BridgeIgnoresUnknownIdentifiers) {
  open("green");
  bridge_->select(QStringLiteral("Green"));
  bridge_->select(QString());
  EXPECT_EQ(store_->accent(), AccentPreset::green);
  EXPECT_EQ(writes_->count(), 0);
  bridge_->select(QStringLiteral("pink"));
  EXPECT_EQ(store_->accent(), AccentPreset::pink);
  EXPECT_EQ(bridge_->presets().size(), 8);
}

}  // namespace
}  // namespace tavelo

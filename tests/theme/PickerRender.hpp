#pragma once

#include <QImage>

#include <tavelo/Theme/AccentPreset.hpp>

#include "PickerWindow.hpp"

namespace tavelo::testing {

// The accent of the picture in docs/.
inline constexpr AccentPreset kPicturedAccent = AccentPreset::teal;

// Shows the window and grabs what it draws, as opaque RGB32 at its own size;
// throws std::runtime_error when it cannot.
QImage renderPicker(example::PickerWindow& picker);

}  // namespace tavelo::testing

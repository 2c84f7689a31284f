// Contrast of two colours as WCAG 2 measures it, and the text colours that
// the window derives from the desktop's palette. The layout forces a light
// grey behind several texts; under a dark desktop theme the theme's own text
// colour is light too, so those texts take a dark colour that reads on grey.
#pragma once

#include <QColor>
#include <QPalette>

namespace brisk::window {

// WCAG 2's bar for body text: text smaller than 18 pt (14 pt bold) needs at
// least 4.5:1 against its background.
inline constexpr double kReadableContrast = 4.5;

// Relative luminance of an sRGB colour, 0 (black) to 1 (white).
double RelativeLuminance(const QColor& colour);

// (lighter + 0.05) / (darker + 0.05): 1 for equal colours, 21 for black on white.
double ContrastRatio(const QColor& a, const QColor& b);

// `preferred` when it reaches kReadableContrast on `background`, otherwise
// `fallback`. The caller picks a fallback that reads on that background.
QColor ReadableOn(const QColor& background, const QColor& preferred, const QColor& fallback);

// `tint` with hue and saturation kept and its lightness moved away from
// `background` just far enough to reach kReadableContrast; `tint` itself when
// it already does. Always succeeds: black reaches 4.5:1 on every background
// lighter than the point where black and white contrast equally, white on
// every darker one.
QColor LegibleTint(const QColor& tint, const QColor& background);

// The standard light palette: Fusion's (black text, white base).
QPalette LightPalette();

}  // namespace brisk::window

/*
 * Each colour is reduced to a luminance, two luminances to a ratio, and the ratio is compared with
 * kReadableContrast to choose or adjust a text colour. ReadableOn picks between two given colours,
 * while LegibleTint searches along HSL lightness. Alpha plays no part, so a translucent colour is
 * measured as if opaque.
 */
#include "main_window/contrast.h"

#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <algorithm>
#include <cmath>
#include <memory>

namespace brisk::window {

namespace {

double Linear(double channel) {
    return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

// The luminance at which black and white give the same contrast:
// (L + 0.05) / 0.05 == 1.05 / (L + 0.05).
const double kEvenLuminance = std::sqrt(1.05 * 0.05) - 0.05;

}  // namespace

double RelativeLuminance(const QColor& colour) {
    const QColor rgb = colour.toRgb();
    return 0.2126 * Linear(rgb.redF()) + 0.7152 * Linear(rgb.greenF()) +
           0.0722 * Linear(rgb.blueF());
}

double ContrastRatio(const QColor& a, const QColor& b) {
    const double la = RelativeLuminance(a);
    const double lb = RelativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor ReadableOn(const QColor& background, const QColor& preferred, const QColor& fallback) {
    return ContrastRatio(preferred, background) >= kReadableContrast ? preferred : fallback;
}

QColor LegibleTint(const QColor& tint, const QColor& background) {
    if (ContrastRatio(tint, background) >= kReadableContrast) {
        return tint;
    }
    const QColor hsl = tint.toHsl();
    // A grey tint has hue -1, which fromHslF accepts.
    const float hue = hsl.hslHueF();
    const float saturation = hsl.hslSaturationF();
    // The threshold is about 0.179, where black and white both give about 4.58:1, so the chosen
    // direction can reach 4.5.
    const bool darken = RelativeLuminance(background) >= kEvenLuminance;
    // 256 steps of lightness reach black or white, which always suffice.
    constexpr int kSteps = 256;
    const float lightness = hsl.lightnessF();
    // The step is signed: darkening from lightness 0.6 gives -0.6 / 256, which ends at 0. The
    // clamp below absorbs float rounding past either end.
    const float step = (darken ? -lightness : 1.0F - lightness) / kSteps;
    for (int i = 1; i <= kSteps; ++i) {
        // Measured as painted: 8 bits a channel.
        const QColor candidate = QColor::fromRgb(
            QColor::fromHslF(hue, saturation, std::clamp(lightness + step * i, 0.0F, 1.0F)).rgb());
        if (ContrastRatio(candidate, background) >= kReadableContrast) {
            return candidate;
        }
    }
    return darken ? QColor(Qt::black) : QColor(Qt::white);
}

QPalette LightPalette() {
    // The caller owns the created style; the palette is returned by value and outlives it.
    const std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    return fusion ? fusion->standardPalette() : QPalette(Qt::black, QColor(239, 239, 239));
}

}  // namespace brisk::window

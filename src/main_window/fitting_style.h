// The style of the window's path boxes, check box and buttons: the desktop's
// style, but for what the designed sizes cannot hold under some styles.
//
// The boxes are 17 pixels high and the check box 79 pixels wide. Fusion fits
// its frame, padding and tick box into them; Adwaita's thicker frame and
// larger tick box do not, and cut the descenders of the boxes' texts and the
// last letter of "Alphabetize". Under this style the boxes are drawn flat,
// filled with their Base colour inside a one-pixel line, with their text
// right inside it; the tick box is at most kIndicatorMax pixels, at most
// kLabelSpacingMax from its caption; a button's label gets all of the button
// but kButtonMargin on each side. Everything else is the desktop style's own.
//
// Contract: the base is the style the window was built under (FittingStyle
// owns it); the controls keep their designed places and sizes.
#pragma once

#include <QProxyStyle>
#include <QStyleOption>

namespace brisk::window {

class FittingStyle : public QProxyStyle {
  public:
    explicit FittingStyle(QStyle* base);

    int pixelMetric(PixelMetric metric, const QStyleOption* option,
                    const QWidget* widget) const override;
    QRect subElementRect(SubElement element, const QStyleOption* option,
                         const QWidget* widget) const override;
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override;
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override;

  private:
    // A tick box of Fusion's size; its caption 4 pixels from it, as Fusion
    // sets it, less than Adwaita's 6.
    static constexpr int kIndicatorMax = 13;
    static constexpr int kLabelSpacingMax = 4;
    // The label of a push button keeps clear of a bevel of two pixels.
    static constexpr int kButtonMargin = 2;

    QRect IndicatorRect(const QStyleOption* option, const QWidget* widget) const;
    QRect CaptionRect(const QStyleOption* option, const QWidget* widget) const;
    // The base style's focus frame around `rect`, when `button` has the focus.
    void DrawFocusFrame(const QStyleOptionButton& button, const QRect& rect, QPainter* painter,
                        const QWidget* widget) const;
};

}  // namespace brisk::window

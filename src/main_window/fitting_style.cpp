/*
 * Changes the measures, part rectangles and painting of line edits, check boxes and push buttons,
 * and passes other requests to the base style. pixelMetric limits the base's sizes, and
 * IndicatorRect and CaptionRect build on those limited sizes. subElementRect reports the same
 * rectangles that drawControl paints into, so layout and painting agree. Nothing is stored between
 * calls: a result depends on the option, the widget and the base style.
 */
#include "main_window/fitting_style.h"

#include <QLineEdit>
#include <QPainter>
#include <QStyleOption>
#include <algorithm>

namespace brisk::window {

namespace {

// The line around a flat box: a mid grey, which reads as a border on the
// boxes' light grey without standing out as ink.
const QColor kBoxLine(160, 160, 160);

// A null widget gives false, so requests made without a widget get the base style's treatment.
bool IsBox(const QWidget* widget) {
    return qobject_cast<const QLineEdit*>(widget) != nullptr;
}

}  // namespace

FittingStyle::FittingStyle(QStyle* base) : QProxyStyle(base) {}

int FittingStyle::pixelMetric(PixelMetric metric, const QStyleOption* option,
                              const QWidget* widget) const {
    const int own = QProxyStyle::pixelMetric(metric, option, widget);
    switch (metric) {
        case PM_DefaultFrameWidth:
            // Matches the one-pixel line in drawPrimitive and the inset of SE_LineEditContents;
            // change the three together.
            return IsBox(widget) ? 1 : own;
        case PM_IndicatorWidth:
        case PM_IndicatorHeight:
            // A cap, not a fixed size: 20 from the base becomes 13, while 11 stays 11.
            return std::min(own, kIndicatorMax);
        case PM_CheckBoxLabelSpacing:
            return std::min(own, kLabelSpacingMax);
        default:
            return own;
    }
}

QRect FittingStyle::IndicatorRect(const QStyleOption* option, const QWidget* widget) const {
    const int w = pixelMetric(PM_IndicatorWidth, option, widget);
    const int h = pixelMetric(PM_IndicatorHeight, option, widget);
    const QRect& r = option->rect;
    // Centred vertically: a 13-pixel box in a 16-pixel row starts at (16 - 13) / 2 = 1. visualRect
    // mirrors the result for right-to-left layouts.
    return visualRect(option->direction, r, QRect(r.x(), r.y() + (r.height() - h) / 2, w, h));
}

QRect FittingStyle::CaptionRect(const QStyleOption* option, const QWidget* widget) const {
    const QRect& r = option->rect;
    // At both caps this is 13 + 4 = 17, which leaves 62 of 79 pixels for the caption.
    const int left = pixelMetric(PM_IndicatorWidth, option, widget) +
                     pixelMetric(PM_CheckBoxLabelSpacing, option, widget);
    return visualRect(option->direction, r,
                      QRect(r.x() + left, r.y(), r.width() - left, r.height()));
}

QRect FittingStyle::subElementRect(SubElement element, const QStyleOption* option,
                                   const QWidget* widget) const {
    switch (element) {
        case SE_LineEditContents:
            return option->rect.adjusted(1, 1, -1, -1);
        case SE_CheckBoxIndicator:
            return IndicatorRect(option, widget);
        case SE_CheckBoxContents:
            return CaptionRect(option, widget);
        case SE_CheckBoxClickRect:
            // The whole control reacts to clicks, including any blank space after the caption.
            return option->rect;
        case SE_PushButtonContents:
            return option->rect.adjusted(kButtonMargin, kButtonMargin, -kButtonMargin,
                                         -kButtonMargin);
        default:
            return QProxyStyle::subElementRect(element, option, widget);
    }
}

void FittingStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option,
                                 QPainter* painter, const QWidget* widget) const {
    if ((element == PE_PanelLineEdit || element == PE_FrameLineEdit) && IsBox(widget)) {
        painter->save();
        // The frame element alone must not fill, or it would paint over contents already drawn.
        if (element == PE_PanelLineEdit) {
            painter->fillRect(option->rect, option->palette.brush(QPalette::Base));
        }
        painter->setPen(kBoxLine);
        painter->setBrush(Qt::NoBrush);
        // A one-pixel pen draws one pixel beyond the rectangle's width and height, so without the
        // -1 the right and bottom lines would fall outside the widget.
        painter->drawRect(option->rect.adjusted(0, 0, -1, -1));
        painter->restore();
        return;
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
}

void FittingStyle::DrawFocusFrame(const QStyleOptionButton& button, const QRect& rect,
                                  QPainter* painter, const QWidget* widget) const {
    if ((button.state & State_HasFocus) == 0) {
        return;
    }
    QStyleOptionFocusRect focus;
    // Takes over the fields common to all style options, such as state and palette; the button's
    // rectangle is then replaced.
    focus.QStyleOption::operator=(button);
    focus.rect = rect;
    QProxyStyle::drawPrimitive(PE_FrameFocusRect, &focus, painter, widget);
}

void FittingStyle::drawControl(ControlElement element, const QStyleOption* option,
                               QPainter* painter, const QWidget* widget) const {
    // The base style lays these out by its own measures: the parts are drawn
    // here, each by the base style, in the rectangles above.
    if (element == CE_CheckBox) {
        if (const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option)) {
            QStyleOptionButton part = *button;
            part.rect = IndicatorRect(option, widget);
            QProxyStyle::drawPrimitive(PE_IndicatorCheckBox, &part, painter, widget);
            part.rect = CaptionRect(option, widget);
            QProxyStyle::drawControl(CE_CheckBoxLabel, &part, painter, widget);
            // part.rect is the caption's rectangle by now, so the focus frame leaves out the tick
            // box.
            DrawFocusFrame(*button, part.rect, painter, widget);
            return;
        }
    }
    if (element == CE_PushButton) {
        if (const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option)) {
            // The bevel covers the full button and must come before the label, which is drawn on
            // top of it.
            QProxyStyle::drawControl(CE_PushButtonBevel, button, painter, widget);
            QStyleOptionButton label = *button;
            label.rect = subElementRect(SE_PushButtonContents, option, widget);
            QProxyStyle::drawControl(CE_PushButtonLabel, &label, painter, widget);
            DrawFocusFrame(*button, label.rect, painter, widget);
            return;
        }
    }
    QProxyStyle::drawControl(element, option, painter, widget);
}

}  // namespace brisk::window

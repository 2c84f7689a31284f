/*
 * Turns a number of seconds into display text, putting the caller's separator where SecondsText
 * wrote a '.', if it did.
 */
#include "main_window/elapsed_text.h"

#include "word_output/seconds_text.h"

namespace brisk::window {

QString ElapsedText(double seconds, const QString& decimalPoint) {
    QString text = QString::fromStdString(SecondsText(seconds));
    const qsizetype point = text.indexOf(QLatin1Char('.'));
    if (point >= 0) {
        text.replace(point, 1, decimalPoint);
    }
    return text;
}

}  // namespace brisk::window

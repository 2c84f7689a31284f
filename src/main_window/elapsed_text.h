// The elapsed-time figure of "Dupes removed in X secs!".
#pragma once

#include <QString>

namespace brisk::window {

// `seconds` rounded to 3 decimal places, an exact half going to the even last
// digit, in plain decimal notation: no exponent, no trailing zeros, no
// separator when whole, a leading 0 below 1, `decimalPoint` as the separator.
QString ElapsedText(double seconds, const QString& decimalPoint);

}  // namespace brisk::window

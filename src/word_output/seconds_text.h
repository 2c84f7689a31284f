// The elapsed-time figure of "Dupes removed in X secs!", shared by the window
// and the command line so that both print a run's time alike.
#pragma once

#include <string>

namespace brisk {

// `seconds` rounded to 3 decimal places on its exact binary value, an exact
// half going to the even last digit (0.0625 gives 0.062, 0.1875 gives 0.188),
// in plain decimal notation with a '.' separator: no exponent, no trailing
// zeros, no separator when whole, a leading 0 below 1 (0.25, 2, 0). A value
// that is not finite, or rounds to minus zero, gives "0".
std::string SecondsText(double seconds);

}  // namespace brisk

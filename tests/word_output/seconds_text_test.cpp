// The time figure that the window and the command line share.
#include "word_output/seconds_text.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace brisk {
namespace {

struct SecondsCase {
    double seconds;
    std::string text;
};

TEST(SecondsText, RoundsToThreeDecimalsHalfToEvenWithoutTrailingZeros) {
    const SecondsCase cases[] = {
        {0.0, "0"},
        {0.25, "0.25"},
        {2.0, "2"},
        {0.1, "0.1"},
        {0.0625, "0.062"},  // exactly halfway: to the even digit 2
        {0.1875, "0.188"},  // exactly halfway: to the even digit 8
        {2.0625, "2.062"},  // exactly halfway
        {0.0004, "0"},      // below half a thousandth
        {0.0006, "0.001"},
        {12.3456, "12.346"},
        {59.9996, "60"},  // rounds up to a whole number: no point
        {1.5, "1.5"},
        {1e-9, "0"},
        {1234567.0, "1234567"},  // never an exponent
        {0.999, "0.999"},
        {-0.0001, "0"},  // rounds to minus zero
        {std::numeric_limits<double>::infinity(), "0"},
        {std::numeric_limits<double>::quiet_NaN(), "0"},
        {1e21, "1000000000000000000000"},  // never an exponent, even where printf %g would
    };
    for (const SecondsCase& c : cases) {
        EXPECT_EQ(SecondsText(c.seconds), c.text) << c.seconds;
    }
}

}  // namespace
}  // namespace brisk

// The 8-bit code page of file contents: every byte round-trips, the fixed
// mappings of the irregular range, and the rank order equals the order of
// the 16-bit codes.
#include "word_input/code_page.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace brisk {
namespace {

// Reduces a comparison result to -1, 0 or 1, because std::u16string::compare promises only a sign:
// the expected values below must equal what CompareCodes returns, not merely agree in direction.
int Sign(int v) {
    return (v > 0) - (v < 0);
}

TEST(CodePage, EveryByteRoundTrips) {
    std::string all;
    for (int b = 0; b < 256; ++b) {
        all.push_back(static_cast<char>(b));
    }
    const std::u16string codes = DecodeCodePage(all);
    // Stops here on a wrong length, since the loop below indexes codes with all 256 byte values.
    ASSERT_EQ(codes.size(), 256U);
    const auto back = EncodeCodePage(codes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, all);
    for (int b = 0; b < 256; ++b) {
        const auto byte = ByteOfCode(codes[b]);
        ASSERT_TRUE(byte.has_value()) << b;
        EXPECT_EQ(*byte, b);
    }
}

TEST(CodePage, CodesAreDistinct) {
    std::u16string seen;
    for (int b = 0; b < 256; ++b) {
        const char16_t code = CodeOfByte(static_cast<unsigned char>(b));
        // Two bytes with the same code could not both round-trip, as encoding has one answer for
        // each code.
        EXPECT_EQ(seen.find(code), std::u16string::npos) << b;
        seen.push_back(code);
    }
}

TEST(CodePage, FixedMappings) {
    struct Mapping {
        unsigned char byte;
        char16_t code;
    };
    const Mapping table[] = {
        {0x00, 0x0000}, {0x0A, 0x000A}, {0x0D, 0x000D}, {0x41, 0x0041}, {0x7F, 0x007F},
        {0x80, 0x20AC}, {0x81, 0x0081}, {0x8D, 0x008D}, {0x8F, 0x008F}, {0x90, 0x0090},
        {0x9D, 0x009D}, {0x82, 0x201A}, {0x8A, 0x0160}, {0x99, 0x2122}, {0x9F, 0x0178},
        {0xA0, 0x00A0}, {0xE9, 0x00E9}, {0xFF, 0x00FF},
    };
    for (const Mapping& m : table) {
        EXPECT_EQ(CodeOfByte(m.byte), m.code) << int{m.byte};
        EXPECT_EQ(DecodeCodePage(std::string(1, static_cast<char>(m.byte))),
                  std::u16string(1, m.code));
    }
}

// 0x0080 and 0x009F are the cases easily got wrong: bytes 0x80 and 0x9F decode to 0x20AC and
// 0x0178, so no byte yields the plain values. 0x20AD lies just past a valid code.
TEST(CodePage, CodesWithoutAByteDoNotEncode) {
    for (const char16_t code : {char16_t{0x0100}, char16_t{0x0080}, char16_t{0x009F},
                                char16_t{0x20AD}, char16_t{0xFFFF}, char16_t{0xD800}}) {
        EXPECT_FALSE(ByteOfCode(code).has_value()) << int{code};
        // One code without a byte fails the whole conversion, even after two good ones; no partial
        // result comes back.
        EXPECT_FALSE(EncodeCodePage(std::u16string(u"ab") + code).has_value()) << int{code};
    }
}

TEST(CodePage, RankOrderIsCodeOrderForAllBytePairs) {
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            const std::string x(1, static_cast<char>(a));
            const std::string y(1, static_cast<char>(b));
            // Byte order and code order differ in the irregular range: byte 0x80 is below 0xFF,
            // yet its code 0x20AC is above 0x00FF, so the expected result is 1.
            ASSERT_EQ(CompareCodes(x, y), Sign(DecodeCodePage(x).compare(DecodeCodePage(y))))
                << a << " " << b;
        }
    }
}

TEST(CodePage, CompareCodesMatchesCodeOrderOnLongerTexts) {
    // The fixed seed repeats the same rounds in every run, so a reported round number can be
    // reproduced.
    std::mt19937 random(7);
    for (int round = 0; round < 20000; ++round) {
        // Common prefixes of every length, so the eight-byte steps and the
        // tail both decide some comparisons.
        std::string prefix(random() % 24, ' ');
        for (char& c : prefix) {
            c = static_cast<char>(random() % 256);
        }
        std::string x = prefix;
        std::string y = prefix;
        for (unsigned i = random() % 12; i > 0; --i) {
            x.push_back(static_cast<char>(random() % 256));
        }
        for (unsigned i = random() % 12; i > 0; --i) {
            y.push_back(static_cast<char>(random() % 256));
        }
        const int expected = Sign(DecodeCodePage(x).compare(DecodeCodePage(y)));
        ASSERT_EQ(CompareCodes(x, y), expected) << round;
        ASSERT_EQ(CompareCodes(y, x), -expected) << round;
        ASSERT_EQ(SameCodes(x, y), expected == 0) << round;
    }
}

}  // namespace
}  // namespace brisk

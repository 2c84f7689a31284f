// The line functions of the command line's filters, on tables of cases:
// Unicode's simple case folding and mappings of valid UTF-8 lines, ASCII
// letters only for the others, hashcat's $HEX[...] lines, lengths.
#include "line_filters/line_filters.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
namespace lf = brisk::line_filters;

struct Case {
    const char* name;
    std::string line;
    std::string want;
};

// append is called as append(line, out), which lets the folding, lowering and uppering functions
// share one loop. Both texts of a row are std::string, so a NUL inside them is compared too.
template <class F>
void ExpectTable(const std::vector<Case>& cases, F&& append) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = "kept:";  // appended to, never replaced
        append(c.line, out);
        EXPECT_EQ(out, "kept:" + c.want);
    }
}

TEST(LineFilters, SimpleCaseFolding) {
    // Some literals are split in two because a hex escape takes every hex digit that follows: \xAF
    // directly before AB would be read as one escape. \xC4RGER needs no split, as R is no hex
    // digit.
    ExpectTable(
        {
            {"empty", "", ""},
            {"ASCII", "Hello, World 42", "hello, world 42"},
            {"a NUL is a byte like another", "A\0B"s, "a\0b"s},
            {"Latin-1 letters", "ÄÖÜ äöü Ÿ", "äöü äöü ÿ"},
            {"final sigma folds to sigma", "ΣΑΣ ς", "σασ σ"},
            {"micro sign to Greek mu", "µ", "μ"},
            {"Kelvin sign to k: three bytes become one", "K", "k"},
            {"Ohm sign to omega", "Ω", "ω"},
            {"sharp s stays: its full folding (ss) is not the simple one", "Straße", "straße"},
            {"capital sharp s to sharp s", "ẞ", "ß"},
            {"capital I with dot has no simple folding", "İ", "İ"},
            {"dotless i stays", "ı", "ı"},
            {"title case digraph", "ǅ", "ǆ"},
            {"Cherokee small letters fold to capitals", "ꭰ", "Ꭰ"},
            {"Greek with prosgegrammeni: the simple folding", "ᾈ", "ᾀ"},
            {"Greek beta symbol", "ϐ", "β"},
            {"four-byte letters", "𐐀", "𐐨"},
            {"Latin-1, not UTF-8: ASCII letters only", "\xC4RGER", "\xC4rger"},
            {"one bad byte anywhere: ASCII only for the whole line", "ÄB\xFF", "Äb\xFF"},
            {"a truncated sequence", "AB\xC3", "ab\xC3"},
            {"an overlong form",
             "\xC0\xAF"
             "AB",
             "\xC0\xAF"
             "ab"},
            {"a surrogate",
             "\xED\xA0\x80"
             "A",
             "\xED\xA0\x80"
             "a"},
            {"past U+10FFFF",
             "\xF4\x90\x80\x80"
             "A",
             "\xF4\x90\x80\x80"
             "a"},
        },
        lf::AppendFolded);
}

TEST(LineFilters, LowerAndUpper) {
    ExpectTable(
        {
            {"ASCII", "MiXeD 1", "mixed 1"},
            {"Latin-1", "ÄPFEL", "äpfel"},
            {"Kelvin sign: three bytes become one", "K", "k"},
            {"capital I with dot: two bytes become one", "İ", "i"},
            {"title case digraph", "ǅ", "ǆ"},
            {"not UTF-8: ASCII letters only", "\xC4RGER", "\xC4rger"},
        },
        lf::AppendLower);
    // The output may be longer than the line: turned a grows from two bytes to three, so no
    // function may size its output by the input's length.
    ExpectTable(
        {
            {"ASCII", "MiXeD 1", "MIXED 1"},
            {"Latin-1", "äpfel", "ÄPFEL"},
            {"sharp s: its simple uppercase is itself", "ß", "ß"},
            {"final sigma", "ς", "Σ"},
            {"long s: two bytes become one", "ſ", "S"},
            {"turned a: two bytes become three", "ɐ", "Ɐ"},
            {"title case digraph", "ǅ", "Ǆ"},
            {"not UTF-8: ASCII letters only", "\xE4rger", "\xE4RGER"},
        },
        lf::AppendUpper);
}

// Folding is idempotent on every code point, and a folded code point is
// one code point.
TEST(LineFilters, FoldingEveryCodePointOnceIsEnough) {
    std::string line;
    std::string once;
    std::string twice;
    // This visits 0x110000 values less 2048 surrogates, that is 1,112,064 code points. Surrogates
    // are left out because they have no valid UTF-8 form, and the check of the built line would
    // fail on them.
    for (std::uint32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) {
            continue;
        }
        line.clear();
        // Encodes c by hand, so the test does not depend on the code it checks. U+20AC takes the
        // three-byte branch: 0xE0 | 2 is E2, 0x80 | 0x02 is 82 and 0x80 | 0x2C is AC.
        if (c < 0x80) {
            line.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            line.push_back(static_cast<char>(0xC0 | (c >> 6)));
            line.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            line.push_back(static_cast<char>(0xE0 | (c >> 12)));
            line.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            line.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            line.push_back(static_cast<char>(0xF0 | (c >> 18)));
            line.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            line.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            line.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
        ASSERT_TRUE(lf::IsValidUtf8(line)) << c;
        once.clear();
        lf::AppendFolded(line, once);
        twice.clear();
        lf::AppendFolded(once, twice);
        // ASSERT stops at the first bad code point; EXPECT could report a million of them.
        ASSERT_EQ(once, twice) << "U+" << std::hex << c;
        ASSERT_TRUE(lf::IsValidUtf8(once)) << c;
        // Four bytes is the longest UTF-8 form of a single code point.
        ASSERT_LE(once.size(), 4U) << c;
    }
}

TEST(LineFilters, HexLines) {
    // The row decoded once only spells $HEX[70] in hex digits. The result must stay those eight
    // characters and not go on to p.
    const struct {
        const char* name;
        std::string line;
        bool decodes;
        std::string bytes;  // when it decodes
    } cases[] = {
        {"a word", "$HEX[70617373]", true, "pass"},
        {"the empty word, as hashcat reads it", "$HEX[]", true, ""},
        {"NUL, LF and a high byte", "$HEX[000aff]", true, "\0\n\xff"s},
        {"upper and lower case digits", "$HEX[AbCd]", true, "\xab\xcd"},
        {"decoded once only", "$HEX[244845585b37305d]", true, "$HEX[70]"},
        {"an odd digit count", "$HEX[706]", false, ""},
        {"a non-hex digit", "$HEX[70zz]", false, ""},
        {"a blank inside", "$HEX[70 61]", false, ""},
        {"text after the bracket", "$HEX[7061]x", false, ""},
        {"text before the prefix", "x$HEX[7061]", false, ""},
        {"a lower case prefix", "$hex[7061]", false, ""},
        {"no closing bracket", "$HEX[7061", false, ""},
        {"no opening bracket", "$HEX7061]", false, ""},
        {"the prefix alone", "$HEX[", false, ""},
        {"an empty line", "", false, ""},
    };
    // IsHexLine, AppendHexDecoded and LengthOf must agree on each row. For a line that does not
    // decode, AppendHexDecoded returns false and leaves the output as it was.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lf::IsHexLine(c.line), c.decodes);
        std::string out = "kept:";
        EXPECT_EQ(lf::AppendHexDecoded(c.line, out), c.decodes);
        EXPECT_EQ(out, "kept:" + (c.decodes ? c.bytes : ""));
        // With true the length is that of the decoded word: $HEX[70617373] counts 4 and not its 14
        // characters. A line that does not decode counts as written, as does any line with false.
        EXPECT_EQ(lf::LengthOf(c.line, true), c.decodes ? c.bytes.size() : c.line.size());
        EXPECT_EQ(lf::LengthOf(c.line, false), c.line.size());
    }
}

}  // namespace

// Where the command line cuts its inputs: the --eol=auto rule and the cutting
// of joined inputs, against the window's splitter for its own run.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cli/inputs.h"
#include "word_input/mod_general.h"

namespace brisk::cli {
namespace {

using namespace std::string_literals;

// No value in lineEnd means that the bytes hold no LF, so nothing decides between the two line
// ends.
struct DetectCase {
    std::string bytes;
    std::optional<LineEnd> lineEnd;
};

TEST(DetectLineEnd, TheFirstLfDecides) {
    // Only the byte just before the first LF matters: in "a\r\rb\n" it is b, so Lf; in "\r\r\n" it
    // is a CR, so CrLf. Without its suffix s the row with the NUL would be an empty string and
    // expect the wrong answer.
    const DetectCase cases[] = {
        {"", std::nullopt},         {"abc", std::nullopt},
        {"a\rb\r", std::nullopt},  // CRs without LF: one line
        {"\n", LineEnd::Lf},        {"\r\n", LineEnd::CrLf},
        {"a\nb\r\n", LineEnd::Lf},  {"a\r\nb\n", LineEnd::CrLf},
        {"a\r\rb\n", LineEnd::Lf},  {"\r\r\n", LineEnd::CrLf},
        {"\0\r\n"s, LineEnd::CrLf}, {"\n\r\n", LineEnd::Lf},
    };
    for (const DetectCase& c : cases) {
        EXPECT_EQ(DetectLineEnd(c.bytes), c.lineEnd) << testing::PrintToString(c.bytes);
    }
}

// Upper() is the last index, not one past it, hence the <=. When it lies below Lower() the result
// is empty.
std::vector<std::string> Lines(const WordList& words) {
    std::vector<std::string> lines;
    for (std::int32_t i = words.Lower(); i <= words.Upper(); ++i) {
        lines.emplace_back(words[i]);
    }
    return lines;
}

// Each input carries its own line end, since joined files may differ in it.
struct CutCase {
    std::vector<std::pair<std::string, LineEnd>> inputs;
    std::vector<std::string> lines;
};

TEST(CutSegments, AFinalLineEndEndsTheLastLine) {
    // "\r\r\n\r" at CR LF is cut at its second CR and the LF, which leaves "\r" before the cut and
    // "\r" after it.
    const CutCase cases[] = {
        {{{"", LineEnd::Lf}}, {}},
        {{{"\n", LineEnd::Lf}}, {""}},
        {{{"\n\n", LineEnd::Lf}}, {"", ""}},
        {{{"a", LineEnd::Lf}}, {"a"}},
        {{{"a\nb", LineEnd::Lf}}, {"a", "b"}},
        {{{"a\nb\n", LineEnd::Lf}}, {"a", "b"}},
        {{{"a\r\nb\r\n", LineEnd::Lf}}, {"a\r", "b\r"}},
        {{{"a\r\nb\nc\r\n", LineEnd::CrLf}}, {"a", "b\nc"}},
        {{{"\nx\r\n", LineEnd::CrLf}}, {"\nx"}},
        {{{"\r\n", LineEnd::CrLf}}, {""}},
        {{{"\r\r\n\r", LineEnd::CrLf}}, {"\r", "\r"}},
        {{{"a\n", LineEnd::CrLf}}, {"a\n"}},
        // Joined inputs: a last line without line end stays apart from the next.
        {{{"a\nb", LineEnd::Lf}, {"c\r\nd\r\n", LineEnd::CrLf}}, {"a", "b", "c", "d"}},
        {{{"", LineEnd::Lf}, {"\n", LineEnd::Lf}, {"", LineEnd::CrLf}}, {""}},
        {{{"\n", LineEnd::CrLf}, {"\n", LineEnd::Lf}}, {"\n", ""}},
    };
    for (const CutCase& c : cases) {
        std::string joined;
        std::vector<Segment> segments;
        for (const auto& [bytes, lineEnd] : c.inputs) {
            // The segment's start is the joined size before its bytes are added, so this must come
            // before the +=. "a\nb" and "c\r\nd\r\n" give the segments 0 to 3 and 3 to 9; without
            // that border b and c would become one line.
            segments.push_back({joined.size(), bytes.size(), lineEnd, false});
            joined += bytes;
        }
        const auto text = std::make_shared<const Text>(joined);
        EXPECT_EQ(Lines(CutSegments(text, segments)), c.lines) << testing::PrintToString(joined);
    }
}

// With finalEndBeginsEmptyLine the cutting is the window's splitter at CR LF.
TEST(CutSegments, TheWindowsCuttingEqualsItsSplitter) {
    std::mt19937 rng(5);
    // CR and LF stand in it twice, so that pairs as well as lone ones are frequent in short texts.
    const std::string alphabet = "ab\r\n\r\n\0"s;
    for (int round = 0; round < 300; ++round) {
        // Lengths from 0 to 39, the empty text included.
        std::string bytes(rng() % 40, ' ');
        for (char& ch : bytes) {
            ch = alphabet[rng() % alphabet.size()];
        }
        const auto text = std::make_shared<const Text>(bytes);
        WordList window;
        SplitText(text, window, kCrLf, -1, 0, u"");
        // One segment over the whole text; its last field is true here and false in the table
        // above.
        const std::vector<Segment> segments = {{0, bytes.size(), LineEnd::CrLf, true}};
        EXPECT_EQ(Lines(CutSegments(text, segments)), Lines(window))
            << testing::PrintToString(bytes);
    }
}

}  // namespace
}  // namespace brisk::cli

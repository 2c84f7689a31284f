// SplitText: the table of cases, views into the shared text, and a
// comparison against a plain implementation of the cutting rules on random
// texts full of delimiter and qualifier bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "word_input/code_page.h"
#include "word_input/mod_general.h"

namespace brisk {
namespace {

// The view carries the full length, so NUL bytes in a case reach SplitText. The text is shared
// because the list keeps hold of it while its pieces point into it.
std::shared_ptr<const Text> MakeText(const std::string& bytes) {
    return std::make_shared<const Text>(std::string_view(bytes));
}

// Copies the pieces out, so the result does not depend on the list's text. An empty list has upper
// bound -1, so the loop does not run.
std::vector<std::string> Pieces(const WordList& list) {
    std::vector<std::string> out;
    for (std::int32_t i = list.Lower(); i <= list.Upper(); ++i) {
        out.emplace_back(list[i]);
    }
    return out;
}

struct SplitCase {
    const char* name;
    std::string source;
    std::u16string delimiter;
    // Counts cuts, not pieces: 1 turns a,b,c into a and b,c. -1 means no limit; 0 and all other
    // negative values give the empty list.
    std::int32_t limit;
    // A delimiter between a pair of these is not cut; an empty one switches the rule off.
    std::u16string qualifier;
    std::vector<std::string> expected;  // empty: the empty list, upper bound -1
};

const std::u16string kCrLfText(kCrLf);

std::vector<SplitCase> Cases() {
    using S = std::string;
    // Qualifiers pair up from left to right, even when they are also the delimiter: in a,b,c,d the
    // first two commas form a pair and the third, left without a partner, cuts, giving a,b,c and
    // d. A qualifier inside a delimiter counts as well: in xabyb the b of ab pairs with the last
    // b, so ab is not cut.
    return {
        {"worked_example", "a\r\nb\r\n", kCrLfText, -1, u"", {"a", "b", ""}},
        {"crlf_at_start", "\r\na", kCrLfText, -1, u"", {"", "a"}},
        {"crlf_at_end", "a\r\n", kCrLfText, -1, u"", {"a", ""}},
        {"just_crlf", "\r\n", kCrLfText, -1, u"", {"", ""}},
        {"two_in_a_row", "a\r\n\r\nb", kCrLfText, -1, u"", {"a", "", "b"}},
        {"lone_cr_stays", "a\r\r\nb", kCrLfText, -1, u"", {"a\r", "b"}},
        {"lone_lf_stays", "a\n\r\nb\n", kCrLfText, -1, u"", {"a\n", "b\n"}},
        {"lf_only_file_is_one_line", "a\nb\nc\n", kCrLfText, -1, u"", {"a\nb\nc\n"}},
        {"lf_cr_is_no_line_end", "a\n\rb", kCrLfText, -1, u"", {"a\n\rb"}},
        {"no_occurrence", "abc", u",", -1, u"", {"abc"}},
        {"delimiter_longer_than_text", "ab", u"abc", -1, u"", {"ab"}},
        {"delimiter_equals_text", "ab", u"ab", -1, u"", {"", ""}},
        {"empty_source", "", kCrLfText, -1, u"", {}},
        {"empty_source_with_qualifier", "", u",", -1, u"'", {}},
        {"empty_delimiter", "abc", u"", -1, u"", {}},
        {"limit_0", "a,b,c", u",", 0, u"", {}},
        {"limit_minus_2", "a,b,c", u",", -2, u"", {}},
        {"limit_min", "a,b,c", u",", INT32_MIN, u"", {}},
        {"limit_1", "a,b,c", u",", 1, u"", {"a", "b,c"}},
        {"limit_2", "a,b,c", u",", 2, u"", {"a", "b", "c"}},
        {"limit_large", "a,b,c", u",", 1000, u"", {"a", "b", "c"}},
        {"limit_max", "a,b,c", u",", INT32_MAX, u"", {"a", "b", "c"}},
        {"limit_1_crlf", "a\r\nb\r\nc", kCrLfText, 1, u"", {"a", "b\r\nc"}},
        {"overlapping_occurrences_not_cut_twice", "aaaaa", u"aa", -1, u"", {"", "", "a"}},
        {"overlap_crcr", "x\r\r\ry", u"\r\r", -1, u"", {"x", "\ry"}},
        {"three_byte_delimiter", "1<->2<->3", u"<->", -1, u"", {"1", "2", "3"}},
        {"long_delimiter_overlap", "abababab", u"abab", -1, u"", {"", "", ""}},
        {"quoted_delimiter_kept", "x'a,b',y", u",", -1, u"'", {"x'a,b'", "y"}},
        {"quoted_piece_at_end", "a,'b,c'", u",", -1, u"'", {"a", "'b,c'"}},
        {"unpaired_qualifier_disregarded", "a,'b,c", u",", -1, u"'", {"a", "'b", "c"}},
        {"qualifier_inside_delimiter_paired", "xabyb", u"ab", -1, u"b", {"xabyb"}},
        {"qualifier_inside_delimiter_unpaired", "xaby", u"ab", -1, u"b", {"x", "y"}},
        {"qualifier_equals_delimiter", "a,b,c,d", u",", -1, u",", {"a,b,c", "d"}},
        {"qualifier_equals_delimiter_even", "a,b,c", u",", -1, u",", {"a,b,c"}},
        {"two_quoted_stretches", "'a,b','c,d',e", u",", -1, u"'", {"'a,b'", "'c,d'", "e"}},
        {"qualifier_with_limit", "'a,b',c,d", u",", 1, u"'", {"'a,b'", "c,d"}},
        {"qualifier_absent", "a,b", u",", -1, u"'", {"a", "b"}},
        {"multichar_qualifier", "x<<a,b<<,y", u",", -1, u"<<", {"x<<a,b<<", "y"}},
        {"multichar_qualifier_unpaired", "x<<a,b>>,y", u",", -1, u"<<", {"x<<a", "b>>", "y"}},
        {"qualifier_crlf_file", "\"a\r\nb\"\r\nc", kCrLfText, -1, u"\"", {"\"a\r\nb\"", "c"}},
        // A code that the code page lacks can never occur in a text.
        {"delimiter_not_in_code_page",
         "a\xc4\x80"
         "b",
         u"\u0100",
         -1,
         u"",
         {"a\xc4\x80"
          "b"}},
        {"qualifier_not_in_code_page", "a,b", u",", -1, u"\u0100", {"a", "b"}},
        // Codes of the irregular range match their bytes, not their low byte.
        {"euro_delimiter",
         S("a\x80"
           "b\x80"
           "c"),
         u"\u20AC",
         -1,
         u"",
         {"a", "b", "c"}},
        {"euro_is_not_0x20ac_bytes",
         S("a\x20\xac"
           "b"),
         u"\u20AC",
         -1,
         u"",
         {"a\x20\xac"
          "b"}},
        {"nul_delimiter", S("a\0b\0", 4), std::u16string(1, u'\0'), -1, u"", {"a", "b", ""}},
        {"nul_inside_lines", S("a\0\r\n\0", 5), kCrLfText, -1, u"", {S("a\0", 2), S("\0", 1)}},
    };
}

TEST(SplitText, TableOfCases) {
    for (const SplitCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        WordList list = WordList::FromLines({"left", "over"});  // replaced as a whole
        SplitText(MakeText(c.source), list, c.delimiter, c.limit, 0, c.qualifier);
        // An empty result is still an array, with bounds 0 and -1, not a list without one.
        EXPECT_TRUE(list.HoldsArray());
        EXPECT_EQ(list.Lower(), 0);
        EXPECT_EQ(list.Upper(), static_cast<std::int32_t>(c.expected.size()) - 1);
        EXPECT_EQ(Pieces(list), c.expected);
    }
}

TEST(SplitText, NullSourceIsTheEmptyList) {
    WordList list;
    SplitText(nullptr, list, kCrLf, -1, 0, u"");
    EXPECT_TRUE(list.HoldsArray());
    EXPECT_EQ(list.Upper(), -1);
}

TEST(SplitText, CompareModeDoesNotChangeTheMatch) {
    // The text holds both A and a, so a match that ignored case would give four pieces instead of
    // two.
    for (const std::int32_t mode : {0, 1, -7}) {
        WordList list;
        SplitText(MakeText("A,a,A"), list, u"a", -1, mode, u"");
        EXPECT_EQ(Pieces(list), (std::vector<std::string>{"A,", ",A"})) << mode;
    }
}

TEST(SplitText, PiecesAreViewsIntoTheSharedText) {
    const auto text = MakeText("alpha\r\nbeta\r\ngamma");
    WordList list;
    SplitText(text, list, kCrLf, -1, 0, u"");
    ASSERT_EQ(list.Count(), 3);
    EXPECT_EQ(list.SharedText(), text);
    // Equal addresses prove that nothing was copied. The offsets count each line end: alpha and CR
    // LF take 7 bytes, beta and CR LF 6 more, which makes 13.
    EXPECT_EQ(list[0].data(), text->data());
    EXPECT_EQ(list[1].data(), text->data() + 7);
    EXPECT_EQ(list[2].data(), text->data() + 13);
}

// Every block boundary of the fast CR LF scan: a delimiter that straddles
// positions 15/16, 31/32 and the tail is found exactly once.
TEST(SplitText, CrLfAtEveryOffset) {
    // The last offset is 68, where the second piece is empty; at offset 0 the first one is. The 70
    // bytes make two blocks of 32 and a tail of 6.
    for (std::size_t at = 0; at + 2 <= 70; ++at) {
        std::string bytes(70, 'x');
        bytes[at] = '\r';
        bytes[at + 1] = '\n';
        WordList list;
        SplitText(MakeText(bytes), list, kCrLf, -1, 0, u"");
        ASSERT_EQ(list.Count(), 2) << at;
        EXPECT_EQ(list[0].size(), at);
        EXPECT_EQ(list[1].size(), 70 - at - 2);
    }
}

// Texts made of nothing but delimiters: every byte lane of the fast count
// is hit at every step, far past the point where it is summed and reset.
TEST(SplitText, NothingButDelimiters) {
    const struct {
        std::string text;
        std::u16string delimiter;
        std::int32_t pieces;
    } table[] = {
        {std::string(100003, '\n'), u"\n", 100004},
        {[] {
             std::string crlf;
             for (int i = 0; i < 50001; ++i) {
                 crlf += "\r\n";
             }
             return crlf;
         }(),
         kCrLfText, 50002},
        {std::string(100001, '\r'), u"\r\r", 50001},  // overlapping pairs: every other one
    };
    for (const auto& row : table) {
        WordList list;
        SplitText(MakeText(row.text), list, row.delimiter, -1, 0, u"");
        ASSERT_EQ(list.Count(), row.pieces);
        // What is left after the last cut. Only the odd row leaves something: 100001 CR bytes hold
        // 50000 pairs, so the last of 50001 pieces is a single CR.
        const std::size_t lastSize = row.text.size() % row.delimiter.size();
        for (std::int32_t i = 0; i < list.Count() - 1; ++i) {
            ASSERT_TRUE(list[i].empty()) << i;
        }
        EXPECT_EQ(list[list.Upper()].size(), lastSize);
    }
}

// A piece longer than the handle's length field keeps its true length.
TEST(SplitText, VeryLongPieceKeepsItsLength) {
    // 2^24 + 5 is 16777221. If only the low 24 bits of a length survived, the long pieces would
    // come back as 5 and 6 bytes.
    const std::size_t longLength = (std::size_t{1} << 24) + 5;
    std::string bytes(longLength, 'w');
    bytes += "\r\nshort\r\n";
    bytes += std::string(longLength + 1, 'v');
    WordList list;
    SplitText(MakeText(bytes), list, kCrLf, -1, 0, u"");
    ASSERT_EQ(list.Count(), 3);
    EXPECT_EQ(list[0].size(), longLength);
    EXPECT_EQ(list[1], "short");
    EXPECT_EQ(list[2].size(), longLength + 1);
    EXPECT_EQ(list[2].front(), 'v');
}

// The cutting rules, written out plainly over 16-bit codes with 1-based
// positions and a store of cuts, as a reference for the fast splitter.
std::optional<std::vector<std::u16string>> ReferenceSplit(const std::u16string& s,
                                                          const std::u16string& d,
                                                          std::int32_t limit,
                                                          const std::u16string& q) {
    // No value stands for the cases that give the empty list; the caller turns it into an empty
    // vector.
    if (s.empty() || d.empty() || (limit <= 0 && limit != -1)) {
        return std::nullopt;
    }
    const std::size_t n = s.size();
    const std::size_t m = d.size();
    const std::size_t k = q.size();
    // Positions start at 1, which leaves 0 free to mean not found.
    constexpr std::size_t kNo = 0;
    auto find = [&](const std::u16string& p, std::size_t from) -> std::size_t {
        // The last start tried is the one whose match ends at position n: with n = 5 and two codes
        // in p that is 4. A pattern longer than the text is never compared.
        for (std::size_t pos = from; pos + p.size() <= n + 1; ++pos) {
            if (s.compare(pos - 1, p.size(), p) == 0) {
                return pos;
            }
        }
        return kNo;
    };
    std::vector<std::size_t> cuts;
    // The check for -1 comes first, so the cast sees only positive limits.
    auto full = [&] { return limit != -1 && cuts.size() == static_cast<std::size_t>(limit); };
    if (k == 0) {
        // Resuming at c + m keeps cuts from overlapping: aaaaa cut by aa gives cuts at 1 and 3 and
        // leaves a.
        for (std::size_t c = find(d, 1); c != kNo && !full(); c = find(d, c + m)) {
            cuts.push_back(c);
        }
    } else {
        std::size_t c = find(d, 1);
        std::size_t q1 = find(q, 1);
        while (c != kNo) {
            // Taken when the qualifier starts before the candidate delimiter ends, so one inside
            // the delimiter counts. For x'a,b',y: c is 4 and q1 is 2, the partner q2 is 6, and the
            // search goes on from 7, where the next comma is cut. The pieces are x'a,b' and y.
            if (q1 != kNo && q1 < c + m) {
                const std::size_t q2 = find(q, q1 + k);
                if (q2 == kNo) {
                    // Without a partner the qualifier is dropped for good and the same c is looked
                    // at again, now as an ordinary cut.
                    q1 = kNo;
                    continue;
                }
                c = find(d, q2 + k);
                if (c == kNo) {
                    break;
                }
                q1 = find(q, q2 + k);
                continue;
            }
            // Here no open qualifier lies before the end of c. The limit is at least 1, so testing
            // it after the push cannot exceed it.
            cuts.push_back(c);
            c = find(d, c + m);
            if (full()) {
                break;
            }
        }
    }
    std::vector<std::u16string> pieces;
    std::size_t start = 1;
    for (const std::size_t c : cuts) {
        pieces.push_back(s.substr(start - 1, c - start));
        start = c + m;
    }
    // After a delimiter at the very end start is n + 1, and substr(n) gives the empty last piece
    // rather than throwing.
    pieces.push_back(s.substr(start - 1));
    return pieces;
}

TEST(SplitText, AgreesWithThePlainRulesOnRandomTexts) {
    std::mt19937 random(20240601);
    // Few distinct bytes, so that delimiters and qualifiers occur often.
    const std::string alphabet = std::string("\r\n\r\nab,'") + '\x80' + '\0';
    const std::vector<std::u16string> delimiters = {u"\r\n", u"\n", u"\r",  u",",      u"\r\n\r\n",
                                                    u"aa",   u"ab", u"a,a", u"\u20AC", u"\r\r"};
    // The empty qualifier stands twice, as -1 does among the limits, so the plain cases are drawn
    // more often.
    const std::vector<std::u16string> qualifiers = {u"",  u"",   u"'",  u"a",
                                                    u",", u"\r", u"''", u"\u20AC"};
    const std::vector<std::int32_t> limits = {-1, -1, 1, 2, 3, 7, 100};
    for (int round = 0; round < 4000; ++round) {
        // Sizes run from 0 to 89, so the empty text can be drawn too.
        std::string bytes(random() % 90, ' ');
        for (char& b : bytes) {
            b = alphabet[random() % alphabet.size()];
        }
        const std::u16string& d = delimiters[random() % delimiters.size()];
        const std::u16string& q = qualifiers[random() % qualifiers.size()];
        const std::int32_t limit = limits[random() % limits.size()];

        WordList list;
        SplitText(MakeText(bytes), list, d, limit, 0, q);
        // The reference works on decoded codes, so the result is decoded as well; byte 0x80 then
        // matches the delimiter 0x20AC on both sides.
        const auto expected = ReferenceSplit(DecodeCodePage(bytes), d, limit, q);
        std::vector<std::u16string> got;
        for (std::int32_t i = 0; i <= list.Upper(); ++i) {
            got.push_back(DecodeCodePage(list[i]));
        }
        ASSERT_EQ(got, expected.value_or(std::vector<std::u16string>{}))
            << "round " << round << " text size " << bytes.size() << " limit " << limit;
    }
}

}  // namespace
}  // namespace brisk

// SplitText against a plain splitter written straight from its algorithm on
// 16-bit texts: random sources, delimiters, limits, compare modes and
// qualifiers. Any difference in the pieces or the bounds aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "word_input/code_page.h"
#include "word_input/mod_general.h"
#include "word_input/text.h"
#include "word_input/word_list.h"

namespace {

using brisk::fuzz::Input;

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Smallest position >= from (0-based) where p occurs in s, or kNone.
std::size_t Find(const std::u16string& s, const std::u16string& p, std::size_t from) {
    if (from > s.size()) {
        return kNone;
    }
    const std::size_t at = s.find(p, from);
    return at == std::u16string::npos ? kNone : at;
}

// The pieces as the algorithm describes them; nothing for the empty result.
std::vector<std::u16string> ReferenceSplit(const std::u16string& s, const std::u16string& d,
                                           std::int32_t limit, const std::u16string& q) {
    std::vector<std::u16string> pieces;
    if (s.empty() || d.empty() || (limit <= 0 && limit != -1)) {
        return pieces;
    }
    const std::size_t m = d.size();
    const std::size_t k = q.size();
    std::vector<std::size_t> cuts;
    auto full = [&] { return limit != -1 && cuts.size() >= static_cast<std::size_t>(limit); };
    if (k == 0) {
        std::size_t c = Find(s, d, 0);
        while (c != kNone && !full()) {
            cuts.push_back(c);
            c = Find(s, d, c + m);
        }
    } else {
        std::size_t c = Find(s, d, 0);
        std::size_t qq = Find(s, q, 0);
        while (c != kNone) {
            if (qq != kNone && qq < c + m) {
                const std::size_t q2 = Find(s, q, qq + k);
                if (q2 == kNone) {
                    qq = kNone;
                    continue;
                }
                c = Find(s, d, q2 + k);
                if (c == kNone) {
                    break;
                }
                qq = Find(s, q, q2 + k);
                continue;
            }
            cuts.push_back(c);
            c = Find(s, d, c + m);
            if (full()) {
                break;
            }
        }
    }
    std::size_t start = 0;
    for (const std::size_t c : cuts) {
        pieces.push_back(s.substr(start, c - start));
        start = c + m;
    }
    pieces.push_back(s.substr(start));
    return pieces;
}

// A code for a delimiter or qualifier: mostly from a small alphabet so that
// occurrences are common, sometimes a code of the irregular range, a code
// that the code page maps from 0x80..0x9F, or one that it lacks.
char16_t PickCode(Input& in) {
    static constexpr char16_t kCodes[] = {
        u'\r', u'\n',  u',',   u'\'',  u'a',   u'b',   0,    0x80, 0x81, 0x9D,
        0xFF,  0x20AC, 0x0178, 0x2122, 0x0100, 0xFFFF, u'"', u' ', u'x', u'\t',
    };
    return kCodes[in.Byte() % (sizeof kCodes / sizeof kCodes[0])];
}

// The source text's bytes: mostly from the bytes that the codes above come
// from, so that delimiters and qualifiers occur.
unsigned char PickByte(Input& in) {
    static constexpr unsigned char kBytes[] = {'\r', '\n', ',',  '\'', 'a', 'b', 0,   0x80, 0x81,
                                               0x9D, 0xFF, 0x9F, 0x99, '"', ' ', 'x', '\t'};
    const unsigned char b = in.Byte();
    if (b >= 0xF0) {
        return in.Byte();  // any byte at all
    }
    return kBytes[b % sizeof kBytes];
}

void Fail(const char* what, std::size_t at) {
    std::fprintf(stderr, "SplitText differs from the reference: %s (at %zu)\n", what, at);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    const unsigned shape = in.Byte();

    std::u16string delimiter;
    const unsigned dlen = shape % 5;  // 0 .. 4 codes
    for (unsigned i = 0; i < dlen; ++i) {
        delimiter.push_back(PickCode(in));
    }
    std::u16string qualifier;
    const unsigned qlen = (shape / 5) % 4;  // 0 .. 3 codes
    for (unsigned i = 0; i < qlen; ++i) {
        qualifier.push_back(PickCode(in));
    }
    std::int32_t limit = -1;
    switch (in.Byte() % 8) {
        case 0:
            limit = 0;
            break;
        case 1:
            limit = -2 - static_cast<std::int32_t>(in.Byte());
            break;
        case 2:
            limit = 1 + in.Byte() % 6;
            break;
        case 3:
            limit = 2147483647;
            break;
        case 4:
            limit = -2147483647 - 1;
            break;
        default:
            limit = -1;
            break;
    }
    const auto compareMode = static_cast<std::int32_t>(in.Byte() % 3);

    std::string bytes;
    while (!in.Empty()) {
        bytes.push_back(static_cast<char>(PickByte(in)));
    }

    auto text = std::make_shared<const brisk::Text>(bytes);
    brisk::WordList result = brisk::WordList::FromLines({"stale", "pieces"});
    brisk::SplitText(text, result, delimiter, limit, compareMode, qualifier);

    const std::vector<std::u16string> expected =
        ReferenceSplit(brisk::DecodeCodePage(bytes), delimiter, limit, qualifier);
    if (!result.HoldsArray()) {
        Fail("result holds no array", 0);
    }
    if (result.Lower() != 0) {
        Fail("lower bound not 0", 0);
    }
    if (result.Upper() != static_cast<std::int32_t>(expected.size()) - 1) {
        Fail("upper bound", expected.size());
    }
    for (std::int32_t i = 0; i <= result.Upper(); ++i) {
        if (brisk::DecodeCodePage(result[i]) != expected[static_cast<std::size_t>(i)]) {
            Fail("piece", static_cast<std::size_t>(i));
        }
    }
    return 0;
}

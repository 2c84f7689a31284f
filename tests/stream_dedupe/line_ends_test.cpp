// The line-end search against a plain model, byte by byte: random stretches
// of few distinct bytes (so that CR, LF, CR LF and NUL meet at every place
// of the 64-byte steps and across them), at every length around a step,
// for each terminator, with and without a last piece of the input.
#include "stream_dedupe/line_ends.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using brisk::stream::ForEachLine;
using brisk::stream::Terminator;

using Lines = std::vector<std::pair<std::size_t, std::size_t>>;

// The lines as the terminators' definitions give them.
Lines Model(const std::string& s, Terminator t, bool lastOfInput) {
    Lines lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (t == Terminator::Nul && c == '\0') {
            lines.emplace_back(start, i - start);
            start = i + 1;
        } else if (t == Terminator::CrLf && c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
            lines.emplace_back(start, i - start);
            start = i + 2;
            ++i;
        } else if ((t == Terminator::Lf || t == Terminator::Any) && c == '\n') {
            const bool cr = t == Terminator::Any && i > start && s[i - 1] == '\r';
            lines.emplace_back(start, i - start - (cr ? 1 : 0));
            start = i + 1;
        }
    }
    if (lastOfInput && start < s.size()) {
        lines.emplace_back(start, s.size() - start);
    }
    return lines;
}

TEST(LineEnds, EveryTerminatorAgreesWithTheModel) {
    std::mt19937 random(42);
    const char bytes[] = {'a', '\r', '\n', '\0', 'b'};
    for (const Terminator t :
         {Terminator::Lf, Terminator::CrLf, Terminator::Any, Terminator::Nul}) {
        for (std::size_t size = 0; size < 300; ++size) {
            for (int round = 0; round < 8; ++round) {
                std::string s(size, 'a');
                // Sparse ends in some rounds (long lines across steps), dense in
                // others.
                const unsigned spread = round % 2 == 0 ? 3 : 40;
                for (char& c : s) {
                    c = random() % spread == 0 ? bytes[1 + random() % 3]
                                               : bytes[random() % 5 == 0 ? 4 : 0];
                }
                for (const bool last : {false, true}) {
                    Lines got;
                    const std::uint64_t n = ForEachLine(
                        s.data(), s.size(), t, last,
                        [&](std::size_t at, std::size_t length) { got.emplace_back(at, length); });
                    const Lines want = Model(s, t, last);
                    ASSERT_EQ(got, want) << "terminator " << static_cast<int>(t) << ", size "
                                         << size << ", round " << round << ", last " << last;
                    ASSERT_EQ(n, want.size());
                }
            }
        }
    }
}

}  // namespace

// A plain model of the command line's run, for the partitioned run's tests:
// the cutting rules written the obvious way, then a map of first occurrences.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "partition_dedupe/partition_dedupe.h"
#include "word_input/code_page.h"

namespace brisk::partition::model {

struct Cut {
    std::vector<std::string> lines;
    // Stays None only for Eol::Auto on bytes without any LF.
    FoundEnd end = FoundEnd::None;
};

// With Eol::Auto the first LF decides for all the bytes: "a\r\nb\nc" has a CR before it, so the
// delimiter is CR LF and the lines are "a" and "b\nc".
inline Cut CutLines(const std::string& bytes, Eol eol) {
    Cut cut;
    const std::size_t firstLf = bytes.find('\n');
    bool crlf = eol == Eol::CrLf;
    if (eol == Eol::Auto) {
        crlf = firstLf != std::string::npos && firstLf > 0 && bytes[firstLf - 1] == '\r';
    }
    // A requested end is reported even if the bytes do not contain it.
    if (eol != Eol::Auto || firstLf != std::string::npos) {
        cut.end = crlf ? FoundEnd::CrLf : FoundEnd::Lf;
    }
    const std::string delimiter = crlf ? "\r\n" : "\n";
    std::size_t start = 0;
    // A delimiter at the very end adds no empty line: "a\n" gives one line, "\n" one empty line,
    // and empty input none.
    while (start < bytes.size()) {
        const std::size_t at = bytes.find(delimiter, start);
        if (at == std::string::npos) {
            cut.lines.push_back(bytes.substr(start));
            break;
        }
        cut.lines.push_back(bytes.substr(start, at - start));
        start = at + delimiter.size();
    }
    return cut;
}

// `first` is the zero-based index of the line's first occurrence in the input.
struct Kept {
    std::string line;
    std::uint64_t count;
    std::uint64_t first;
};

// byteOrder: OutputOrder::Codes in byte order (kByteRanks), else in the
// code page's.
inline std::vector<Kept> Dedupe(const std::vector<std::string>& lines, OutputOrder order,
                                bool byteOrder = false) {
    // Maps a line to its position in `kept`, which grows in order of first occurrence; the
    // positions hold only until the sorting below.
    std::unordered_map<std::string, std::size_t> index;
    std::vector<Kept> kept;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto [it, added] = index.emplace(lines[i], kept.size());
        if (added) {
            kept.push_back({lines[i], 1, i});
        } else {
            ++kept[it->second].count;
        }
    }
    if (order == OutputOrder::Codes && byteOrder) {
        // std::string compares its bytes as unsigned values.
        std::sort(kept.begin(), kept.end(),
                  [](const Kept& a, const Kept& b) { return a.line < b.line; });
    } else if (order == OutputOrder::Codes) {
        // The index next to each key finds the entry again and breaks ties, so lines that decode
        // alike keep their order of first occurrence.
        std::vector<std::pair<std::u16string, std::size_t>> keys;
        for (std::size_t i = 0; i < kept.size(); ++i) {
            keys.emplace_back(DecodeCodePage(kept[i].line), i);
        }
        std::sort(keys.begin(), keys.end());
        std::vector<Kept> sorted;
        for (const auto& key : keys) {
            sorted.push_back(kept[key.second]);
        }
        kept = std::move(sorted);
    } else if (order == OutputOrder::ByCount) {
        // Must be stable: lines with equal counts stay in order of first occurrence.
        std::stable_sort(kept.begin(), kept.end(),
                         [](const Kept& a, const Kept& b) { return a.count > b.count; });
    }
    return kept;
}

}  // namespace brisk::partition::model

// A plain model of a whole removal run, for tests that check the program's
// output against something written without any of its tricks: cut at every
// occurrence of the line end, then either the first occurrences in input
// order, or the distinct lines sorted by their 16-bit codes; every kept line
// followed by the line end.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "word_input/code_page.h"

namespace brisk::reference {

// Lines cut at every occurrence of the delimiter, the piece after the last
// one included; no lines at all for an empty text. With `finalEndEndsLine`
// a delimiter at the very end ends the last line instead of beginning an
// empty one (the command line's own cutting).
inline std::vector<std::string> Lines(const std::string& bytes, const std::string& delimiter,
                                      bool finalEndEndsLine = false) {
    std::vector<std::string> lines;
    if (bytes.empty()) {
        return lines;
    }
    if (finalEndEndsLine && bytes.ends_with(delimiter)) {
        lines = Lines(bytes.substr(0, bytes.size() - delimiter.size()), delimiter);
        if (lines.empty()) {
            lines.emplace_back();  // the text was one line end: one empty line
        }
        return lines;
    }
    std::size_t start = 0;
    for (std::size_t at = bytes.find(delimiter); at != std::string::npos;
         at = bytes.find(delimiter, start)) {
        lines.push_back(bytes.substr(start, at - start));
        start = at + delimiter.size();
    }
    lines.push_back(bytes.substr(start));
    return lines;
}

// The output of a run on `bytes`; `unique`, when given, receives the number
// of lines written. Alphabetised by the 16-bit codes, or with `byteOrder` by
// the bytes (the command line's default).
inline std::string Output(const std::string& bytes, bool keepOrder, const std::string& lineEnd,
                          std::int32_t* unique = nullptr, bool finalEndEndsLine = false,
                          bool byteOrder = false) {
    const std::vector<std::string> lines = Lines(bytes, lineEnd, finalEndEndsLine);
    std::vector<std::string> kept;
    if (keepOrder) {
        std::unordered_set<std::string> seen;
        for (const std::string& line : lines) {
            if (seen.insert(line).second) {
                kept.push_back(line);
            }
        }
    } else if (byteOrder) {
        kept = lines;  // std::string compares its bytes as unsigned values
        std::sort(kept.begin(), kept.end());
        kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    } else {
        std::vector<std::u16string> codes;
        codes.reserve(lines.size());
        for (const std::string& line : lines) {
            codes.push_back(DecodeCodePage(line));
        }
        std::sort(codes.begin(), codes.end());
        codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
        for (const std::u16string& line : codes) {
            kept.push_back(*EncodeCodePage(line));
        }
    }
    if (unique != nullptr) {
        *unique = static_cast<std::int32_t>(kept.size());
    }
    std::string out;
    for (const std::string& line : kept) {
        out += line;
        out += lineEnd;
    }
    return out;
}

}  // namespace brisk::reference

// A plain model of the command line's set operations and extra outputs:
// every input cut at its own line end (CR LF when its first LF follows a
// CR, otherwise LF; a final line end ends the last line), joined in order;
// the lines of any exclude list left out, only the lines of every intersect
// list kept; each kept line once, in input order, in code order or most
// frequent first; optionally counted as uniq -c counts; and every removed
// occurrence of a written line, in input order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "support/reference_model.h"
#include "word_input/code_page.h"

namespace brisk::reference {

// The line end that the command line finds in a text.
inline std::string LineEndOf(const std::string& text) {
    const std::size_t lf = text.find('\n');
    return lf != std::string::npos && lf > 0 && text[lf - 1] == '\r' ? "\r\n" : "\n";
}

// The lines of a text cut at its own line end.
inline std::vector<std::string> LinesOf(const std::string& text) {
    return Lines(text, LineEndOf(text), true);
}

// Codes: the code page's order; Bytes: byte order.
enum class SetOrder { Input, Codes, Bytes, ByCount };

struct SetRun {
    std::string output;
    std::string duplicates;      // the removed occurrences of written lines
    std::uint64_t distinct = 0;  // distinct lines of the inputs
    std::uint64_t unique = 0;    // lines written
};

inline SetRun SetOutput(const std::vector<std::string>& inputs,
                        const std::vector<std::string>& exclude,
                        const std::vector<std::string>& intersect, SetOrder order, bool count,
                        const std::string& lineEnd) {
    std::unordered_set<std::string> excluded;
    for (const std::string& x : exclude) {
        for (const std::string& l : LinesOf(x)) {
            excluded.insert(l);
        }
    }
    std::vector<std::unordered_set<std::string>> must;
    for (const std::string& x : intersect) {
        const std::vector<std::string> ls = LinesOf(x);
        must.emplace_back(ls.begin(), ls.end());
    }
    const auto kept = [&](const std::string& l) {
        return excluded.count(l) == 0 && std::all_of(must.begin(), must.end(), [&](const auto& m) {
                   return m.count(l) != 0;
               });
    };
    SetRun m;
    std::unordered_map<std::string, std::uint64_t> counts;
    std::vector<std::string> firsts;
    for (const std::string& in : inputs) {
        for (const std::string& l : LinesOf(in)) {
            if (counts[l]++ == 0) {
                firsts.push_back(l);
            } else if (kept(l)) {
                m.duplicates += l + lineEnd;
            }
        }
    }
    m.distinct = firsts.size();
    std::vector<std::string> out;
    std::copy_if(firsts.begin(), firsts.end(), std::back_inserter(out), kept);
    if (order == SetOrder::ByCount) {
        std::stable_sort(out.begin(), out.end(), [&](const std::string& a, const std::string& b) {
            return counts[a] > counts[b];
        });
    } else if (order == SetOrder::Codes) {
        std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
            return CompareCodes(a, b) < 0;
        });
    } else if (order == SetOrder::Bytes) {
        std::sort(out.begin(), out.end());  // std::string compares bytes as unsigned values
    }
    for (const std::string& l : out) {
        if (count) {
            char prefix[32];
            std::snprintf(prefix, sizeof prefix, "%7llu ",
                          static_cast<unsigned long long>(counts[l]));
            m.output += prefix;
        }
        m.output += l + lineEnd;
    }
    m.unique = out.size();
    return m;
}

}  // namespace brisk::reference

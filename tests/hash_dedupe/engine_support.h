// Runs of the hash engine, of the window's engine and of the plain model on
// the same bytes, for tests that compare them.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "hash_dedupe/dedupe.h"
#include "stable_sort/mod_stable_quick.h"
#include "support/reference_model.h"
#include "word_input/code_page.h"
#include "word_input/mod_general.h"
#include "word_input/text.h"
#include "word_input/word_list.h"
#include "word_output/line_writer.h"
#include "word_output/output_passes.h"

namespace brisk::engine_test {

struct Outcome {
    std::string output;
    std::uint64_t lines = 0;
    std::uint64_t unique = 0;
    bool operator==(const Outcome&) const = default;
};

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A file name of its own in the temporary folder, removed at the end.
class ScratchFile {
  public:
    ScratchFile() {
        const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        path_ = std::string(base) + "/brisk-hash-test-XXXXXX";
        const int fd = ::mkstemp(path_.data());
        if (fd >= 0) {
            ::close(fd);
        }
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    ~ScratchFile() { ::unlink(path_.c_str()); }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

inline std::string EndBytes(LineEnd end) {
    return end == LineEnd::CrLf ? "\r\n" : "\n";
}

// The hash engine on any source.
template <class Source>
Outcome HashRun(const Source& source, hash_dedupe::Order order, unsigned threads, LineEnd outEnd,
                const hash_dedupe::TableOptions& options = {}) {
    ScratchFile file;
    hash_dedupe::Workers workers(threads);
    LineWriter out(file.path(), outEnd);
    const hash_dedupe::DedupeResult r = hash_dedupe::Dedupe(workers, source, order, out, options);
    out.Commit();
    return Outcome{ReadFile(file.path()), r.lines, r.unique};
}

// The hash engine on texts, each with its line end and rule; the output
// uses the first one's line end.
inline Outcome HashRun(const std::vector<hash_dedupe::Segment>& segments, bool keepOrder,
                       unsigned threads, const hash_dedupe::TableOptions& options = {},
                       std::size_t blockBytes = hash_dedupe::TextSource::kBlockBytes) {
    const hash_dedupe::TextSource source(segments, blockBytes);
    return HashRun(source,
                   keepOrder ? hash_dedupe::Order::FirstOccurrence : hash_dedupe::Order::Codes,
                   threads, segments.empty() ? LineEnd::Lf : segments.front().lineEnd, options);
}

// The window's engine: SplitText, the stable quicksorts and the output passes.
inline Outcome WindowRun(const std::string& bytes, bool keepOrder, LineEnd end) {
    ScratchFile file;
    auto text = std::make_shared<const Text>(std::string_view(bytes));
    WordList words;
    SplitText(text, words, end == LineEnd::Lf ? std::u16string_view(u"\n") : kCrLf, -1, 0, u"");
    const std::int32_t first = words.Lower();
    const std::int32_t last = words.Upper();
    Outcome o;
    o.lines = static_cast<std::uint64_t>(words.Count());
    std::int32_t unique = 0;
    if (words.Count() > 0) {
        if (keepOrder) {
            IndexArray order;
            order.Create(first, last);
            modStableQuick::StableSortIndexed(words, order, first, last);
            unique = WriteUniqueInOrder(words, order, first, last, file.path(), end);
        } else {
            modStableQuick::StableSort(words, first, last);
            unique = WriteSortedUnique(words, first, last, file.path(), end);
        }
        o.output = ReadFile(file.path());
    }
    o.unique = static_cast<std::uint64_t>(unique);
    return o;
}

// The plain model's lines of one text under either rule.
inline std::vector<std::string> ModelLines(const hash_dedupe::Segment& s) {
    const std::string bytes(s.text);
    const std::string end = EndBytes(s.lineEnd);
    std::vector<std::string> lines = reference::Lines(bytes, end);
    if (!s.finalEndBeginsLine && !lines.empty() && lines.back().empty()) {
        lines.pop_back();  // a final line end ends the last line
    }
    return lines;
}

struct ModelRun {
    Outcome outcome;
    std::map<std::string, std::uint64_t> counts;
};

// The plain model of a run over several texts read as one list; sorted in
// the code page's order, or with `byteOrder` in byte order.
inline ModelRun Model(const std::vector<hash_dedupe::Segment>& segments, bool keepOrder,
                      bool byteOrder = false) {
    std::vector<std::string> lines;
    for (const hash_dedupe::Segment& s : segments) {
        for (std::string& line : ModelLines(s)) {
            lines.push_back(std::move(line));
        }
    }
    const std::string end = EndBytes(segments.empty() ? LineEnd::Lf : segments.front().lineEnd);
    ModelRun m;
    m.outcome.lines = lines.size();
    std::vector<std::string> kept;
    for (const std::string& line : lines) {
        if (m.counts[line]++ == 0 && keepOrder) {
            kept.push_back(line);
        }
    }
    if (!keepOrder && byteOrder) {
        // The map's keys, compared as std::string compares: by unsigned bytes.
        for (const auto& entry : m.counts) {
            kept.push_back(entry.first);
        }
    } else if (!keepOrder) {
        std::vector<std::u16string> codes;
        for (const auto& entry : m.counts) {
            codes.push_back(DecodeCodePage(entry.first));
        }
        std::sort(codes.begin(), codes.end());
        for (const std::u16string& c : codes) {
            kept.push_back(*EncodeCodePage(c));
        }
    }
    m.outcome.unique = kept.size();
    for (const std::string& line : kept) {
        m.outcome.output += line;
        m.outcome.output += end;
    }
    return m;
}

// A hash that sends every line to the same shard, tag and home.
inline std::uint64_t EveryLineCollides(std::string_view) {
    return 0x123456789ABCDEF0ULL;
}

}  // namespace brisk::engine_test

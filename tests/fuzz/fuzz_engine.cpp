// The whole engine as a run uses it: the input file is written, read back
// with ReadTextFile, cut with SplitText, sorted (StableSort, or
// StableSortIndexed into a fresh index), and written by the output pass
// through the atomic LineWriter; the output file must equal what a plain
// reference makes of the same bytes: the distinct lines sorted in binary
// order of their codes, or the first occurrence of each line in input order,
// every line followed by the line end. The command line's streaming engine
// runs on the same file with the Unix rule for the last line (a final line
// end ends it) and must equal the reference without that empty last line, in
// the window's order and in byte order, at a thread count from 1 to 8 and a
// memory limit at which it may spill at every batch. The first input byte
// picks the mode, the line end, the thread count and the limit; the rest is
// mostly CR, LF and a few other bytes.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "byte_source/byte_source.h"
#include "fuzz_input.h"
#include "stable_sort/mod_stable_quick.h"
#include "stream_dedupe/stream_dedupe.h"
#include "support/files.h"
#include "support/reference_model.h"
#include "word_input/code_page.h"
#include "word_input/mod_general.h"
#include "word_input/word_list.h"
#include "word_output/line_writer.h"
#include "word_output/output_passes.h"

namespace {

using brisk::fuzz::Input;

// A folder of its own for the files of each case, on a memory file system
// where there is one, removed at the end of the case (the fuzzer may end the
// process without running destructors).
class CaseFolder {
  public:
    CaseFolder() {
        const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        path_ = std::string(base) + "/brisk-fuzz-engine-XXXXXX";
        if (::mkdtemp(path_.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
    }
    CaseFolder(const CaseFolder&) = delete;
    CaseFolder& operator=(const CaseFolder&) = delete;
    ~CaseFolder() {
        ::unlink(Input().c_str());
        ::unlink(Output().c_str());
        if (::rmdir(path_.c_str()) != 0) {
            // Anything else left there is a temporary file that was not removed.
            std::fprintf(stderr, "%s: left behind files\n", path_.c_str());
            std::abort();
        }
    }
    std::string Input() const { return path_ + "/input.txt"; }
    std::string Output() const { return path_ + "/output.txt"; }

  private:
    std::string path_;
};

using brisk::test_support::ReadFile;
using brisk::test_support::WriteFile;

unsigned char PickByte(Input& in) {
    static constexpr unsigned char kBytes[] = {'\r', '\n', '\r', '\n', 'a', 'b', 'A',
                                               0,    0x80, 0x9F, 0xFF, ' ', 0x81};
    const unsigned char b = in.Byte();
    if (b >= 0xE0) {
        return in.Byte();  // any byte at all
    }
    return kBytes[b % sizeof kBytes];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    const unsigned mode = in.Byte();
    const bool keepOrder = (mode & 1) != 0;
    const bool lf = (mode & 2) != 0;
    std::string bytes;
    while (!in.Empty()) {
        bytes.push_back(static_cast<char>(PickByte(in)));
    }

    const CaseFolder folder;
    const std::string inputPath = folder.Input();
    const std::string outputPath = folder.Output();
    WriteFile(inputPath, bytes);
    // A stale output of the size of the input: the pass must replace it whole.
    WriteFile(outputPath, std::string(bytes.size() + 3, 'z'));

    const std::string lineEnd = lf ? "\n" : "\r\n";
    std::shared_ptr<const brisk::Text> text = brisk::ReadTextFile(inputPath);
    brisk::WordList words;
    brisk::SplitText(text, words, lf ? std::u16string_view(u"\n") : brisk::kCrLf, -1, 0, u"");
    text.reset();
    const std::int32_t first = words.Lower();
    const std::int32_t last = words.Upper();
    const std::int32_t total = words.Count();
    const brisk::LineEnd end = lf ? brisk::LineEnd::Lf : brisk::LineEnd::CrLf;

    std::int32_t unique = 0;
    if (total > 0) {
        if (keepOrder) {
            brisk::IndexArray order;
            order.Create(first, last);
            brisk::modStableQuick::StableSortIndexed(words, order, first, last);
            unique = brisk::WriteUniqueInOrder(words, order, first, last, outputPath, end);
        } else {
            brisk::modStableQuick::StableSort(words, first, last);
            unique = brisk::WriteSortedUnique(words, first, last, outputPath, end);
        }
    } else {
        brisk::LineWriter out(outputPath, end);
        out.Commit();
    }

    std::int32_t expectedUnique = 0;
    const std::string expected =
        brisk::reference::Output(bytes, keepOrder, lineEnd, &expectedUnique);
    const std::string got = ReadFile(outputPath);
    if (got != expected || unique != expectedUnique) {
        std::fprintf(stderr,
                     "engine differs from the reference (%s, %s): %zu bytes, %d lines written; "
                     "expected %zu bytes, %d lines\n",
                     keepOrder ? "keep order" : "alphabetised", lf ? "LF" : "CR LF", got.size(),
                     unique, expected.size(), expectedUnique);
        std::abort();
    }

    // The command line's streaming engine, with the Unix rule for the last
    // line (a final line end ends it): the reference without that empty last
    // line. At a memory limit that may make every batch spill (above the
    // longest line), small blocks, a thread count from 1 to 8; in the window's
    // order and in byte order.
    const unsigned threads = 1 + ((mode >> 2) % 8);
    std::string want = expected;
    std::int32_t wantUnique = expectedUnique;
    std::uint64_t wantLines = static_cast<std::uint64_t>(total);
    if (bytes.size() >= lineEnd.size() &&
        bytes.compare(bytes.size() - lineEnd.size(), lineEnd.size(), lineEnd) == 0) {
        // A text of one line end alone is one empty line.
        const std::string shorter = bytes.substr(0, bytes.size() - lineEnd.size());
        if (shorter.empty()) {
            want = lineEnd;
            wantUnique = 1;
            wantLines = 1;
        } else {
            want = brisk::reference::Output(shorter, keepOrder, lineEnd, &wantUnique);
            wantLines = brisk::reference::Lines(shorter, lineEnd).size();
        }
    }
    // Byte order, the command line's default: the same lines, sorted as
    // std::string sorts them (by unsigned byte values).
    std::vector<std::string> lines = brisk::reference::Lines(want, lineEnd, true);
    std::sort(lines.begin(), lines.end());
    std::string bytewise;
    for (const std::string& line : lines) {
        bytewise += line + lineEnd;
    }
    static constexpr std::uint64_t kLimits[] = {40000, 100000, std::uint64_t{1} << 30};
    for (const bool byteOrder : {false, true}) {
        if (byteOrder && keepOrder) {
            continue;
        }
        brisk::stream::RunSettings s;
        s.order = keepOrder ? brisk::stream::OutputOrder::Input : brisk::stream::OutputOrder::Codes;
        s.eol = lf ? brisk::stream::Eol::Lf : brisk::stream::Eol::CrLf;
        s.ranks = byteOrder ? &brisk::kByteRanks : &brisk::kCodePageRanks;
        s.threads = threads;
        s.memoryLimit = kLimits[(mode >> 5) % 3];
        s.blockBytes = 64 + 97 * (mode >> 5);
        s.tempFolder = folder.Input().substr(0, folder.Input().rfind('/'));
        brisk::LineWriter streamed(outputPath, end);
        const brisk::stream::RunFigures f = brisk::stream::Deduplicate(
            1, [&](std::size_t) { return brisk::input::OpenByteSource(inputPath, {}); }, s,
            streamed, {});
        streamed.Commit();
        const std::string got2 = ReadFile(outputPath);
        if (got2 != (byteOrder ? bytewise : want) ||
            f.unique != static_cast<std::uint64_t>(wantUnique) || f.lines != wantLines) {
            std::fprintf(stderr,
                         "streaming engine differs (%s, %s, %s, %u threads, limit %llu): %zu "
                         "bytes, %llu of %llu lines; expected %zu bytes, %d of %llu lines\n",
                         keepOrder ? "keep order" : "alphabetised", lf ? "LF" : "CR LF",
                         byteOrder ? "byte order" : "code page", threads,
                         static_cast<unsigned long long>(s.memoryLimit), got2.size(),
                         static_cast<unsigned long long>(f.unique),
                         static_cast<unsigned long long>(f.lines), want.size(), wantUnique,
                         static_cast<unsigned long long>(wantLines));
            std::abort();
        }
    }
    return 0;
}

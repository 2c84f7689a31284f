// The set operations and extra outputs of the hash engine (exclude,
// intersect, removed occurrences, counts, order by count) against a plain
// model, at several thread counts, with lists in chunks of every size.
#include "hash_dedupe/set_operations.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine_support.h"
#include "support/reference_model.h"
#include "support/set_model.h"
#include "word_input/code_page.h"

namespace brisk::hash_dedupe {
namespace {

using namespace std::string_literals;
using engine_test::ReadFile;
using engine_test::ScratchFile;

// A list file of the test's own.
class ListFile {
  public:
    // The bytes are written in binary mode with an explicit length, so CR, LF and NUL reach the
    // disk unchanged, and fclose flushes them before a reader opens the path.
    explicit ListFile(const std::string& bytes) {
        std::FILE* f = std::fopen(file_.path().c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    const std::string& path() const { return file_.path(); }

  private:
    ScratchFile file_;
};

// The lines of a text under the command line's cutting, at its own line end.
std::vector<std::string> LinesOf(const std::string& text, std::optional<LineEnd> fixed = {}) {
    const LineEnd end = fixed.value_or(DetectLineEnd(text));
    return reference::Lines(text, end == LineEnd::CrLf ? "\r\n" : "\n", true);
}

using Model = reference::SetRun;

// What a run must write, computed plainly.
Model Expected(const std::vector<std::string>& inputs, const std::vector<std::string>& exclude,
               const std::vector<std::string>& intersect, bool count, bool byCount, Order order,
               LineEnd outEnd) {
    // byCount takes precedence over order: with it set, Order::Codes and Order::FirstOccurrence
    // both map to SetOrder::ByCount, so the model expects the same output for either.
    const reference::SetOrder plainOrder = byCount                 ? reference::SetOrder::ByCount
                                           : order == Order::Codes ? reference::SetOrder::Codes
                                                                   : reference::SetOrder::Input;
    return reference::SetOutput(inputs, exclude, intersect, plainOrder, count,
                                outEnd == LineEnd::CrLf ? "\r\n" : "\n");
}

// The rows of Cases() fill this by position, and flags left out at the end stay false. A field
// inserted in the middle could shift the booleans of a row without a compile error.
struct Case {
    const char* name;
    std::vector<std::string> inputs;
    std::vector<std::string> exclude;
    std::vector<std::string> intersect;
    bool count = false;
    bool byCount = false;
    bool duplicates = false;
};

Model Actual(const Case& c, Order order, unsigned threads, HashFunction hash = nullptr) {
    std::vector<Segment> segments;
    for (const std::string& in : c.inputs) {
        segments.push_back(Segment{in, DetectLineEnd(in), false});
    }
    // The first input decides the line end of the output, the same choice the tests hand to
    // Expected. The empty check comes first because c.inputs[0] does not exist then.
    const LineEnd outEnd = c.inputs.empty() ? LineEnd::Lf : DetectLineEnd(c.inputs[0]);
    const TextSource source(segments, 64);  // small blocks: many per input
    // The options receive paths, so the list files must live until the run is over. Holding them
    // by pointer keeps each ListFile in place while the vector grows.
    std::vector<std::unique_ptr<ListFile>> files;
    SetOptions o;
    for (const std::string& x : c.exclude) {
        files.push_back(std::make_unique<ListFile>(x));
        o.exclude.push_back(files.back()->path());
    }
    for (const std::string& x : c.intersect) {
        files.push_back(std::make_unique<ListFile>(x));
        o.intersect.push_back(files.back()->path());
    }
    o.count = c.count;
    o.byCount = c.byCount;
    o.order = order;
    o.hash = hash;
    ScratchFile outFile;
    ScratchFile dupFile;
    LineWriter out(outFile.path(), outEnd);
    std::optional<LineWriter> dups;
    if (c.duplicates) {
        // o.duplicates points into the optional, so the writer has to outlive the call of
        // DedupeWithSets.
        dups.emplace(dupFile.path(), outEnd);
        o.duplicates = &*dups;
    }
    Workers workers(threads);
    const SetResult r = DedupeWithSets(workers, source, o, out);
    out.Commit();
    Model m;
    m.output = ReadFile(outFile.path());
    if (dups) {
        dups->Commit();
        m.duplicates = ReadFile(dupFile.path());
    }
    m.distinct = r.distinct;
    m.unique = r.unique;
    return m;
}

std::vector<Case> Cases() {
    // Each row needs at least one input, as the table test reads c.inputs[0]. Traced by hand, the
    // two intersect lists hold {a, b, c} and {b, c, z}, so of b, a, c, b, d, e just b and c
    // remain. In the first by-count row b and a occur twice and c, d, e once; within each tie the
    // earlier line comes first.
    return {
        {"exclude one list", {"b\na\nc\nb\nd\n"}, {"c\nx\n"}, {}},
        {"exclude, lists cut at their own line end",
         {"b\r\na\r\nc\r\nb\nq\r\n"},
         {"c\r\nb\nq\n", "a"},
         {}},
        {"exclude the input itself: nothing left", {"a\nb\na"}, {"b\na\n"}, {}},
        {"exclude an empty line", {"a\n\nb\n\n"}, {"\n"}, {}},
        {"intersect one list", {"b\na\nc\nb\nd\n"}, {}, {"d\nb\nz\n"}},
        {"intersect two lists: in every one",
         {"b\na\nc\nb\nd\ne"},
         {},
         {"a\nb\nc\nb\nb\n", "c\nb\nz\nc\n"}},
        {"intersect with an empty list", {"a\nb\n"}, {}, {""}},
        {"intersect and exclude", {"a\nb\nc\nd\n"}, {"c\n"}, {"a\nc\nd\n", "d\nc\nq\n"}},
        {"removed occurrences", {"b\na\nb\nc\na\nb\n"}, {}, {}, false, false, true},
        {"removed occurrences of kept lines only",
         {"b\na\nb\nc\na\nb\n"},
         {"a\n"},
         {},
         false,
         false,
         true},
        {"removed occurrences across inputs of two line ends",
         {"x\r\ny\r\n", "y\nx\nz\n", "z"},
         {},
         {},
         false,
         false,
         true},
        {"counts", {"b\na\nb\nc\na\nb\n"}, {}, {}, true},
        {"by count, ties in order of first occurrence",
         {"c\nb\na\nb\nd\na\ne\n"},
         {},
         {},
         false,
         true},
        {"by count with counts, excluded and duplicates",
         {"c\nb\na\nb\nd\na\ne\nb\n"},
         {"e\n"},
         {},
         true,
         true,
         true},
        {"empty input", {""}, {"a\n"}, {"a\n"}, true, false, true},
        {"no input line is in the lists", {"a\nb\n"}, {"c\n"}, {}, true, false, true},
    };
}

TEST(SetOperations, TableAgainstTheModel) {
    for (const Case& c : Cases()) {
        for (const Order order : {Order::Codes, Order::FirstOccurrence}) {
            for (const unsigned threads : {1U, 3U}) {
                SCOPED_TRACE(std::string(c.name) +
                             (order == Order::Codes ? ", sorted" : ", first occurrence") +
                             ", threads " + std::to_string(threads));
                const LineEnd outEnd = DetectLineEnd(c.inputs[0]);
                const Model want =
                    Expected(c.inputs, c.exclude, c.intersect, c.count, c.byCount, order, outEnd);
                const Model got = Actual(c, order, threads);
                EXPECT_EQ(got.output, want.output);
                // Without the duplicates flag Actual reads no second file and leaves the text
                // empty, whatever the model has computed.
                EXPECT_EQ(got.duplicates, c.duplicates ? want.duplicates : "");
                EXPECT_EQ(got.distinct, want.distinct);
                EXPECT_EQ(got.unique, want.unique);
            }
        }
    }
}

// A constant hash gives different lines the same value, so only their bytes can tell them apart.
std::uint64_t EveryLineCollides(std::string_view) {
    return 0x0123456789abcdefULL;
}

std::string RandomList(std::mt19937& rng, int lines, bool crlf) {
    // The s suffix keeps the NUL and the blank after it; a plain literal would end at the NUL.
    // Eight symbols and words of at most three make repeats and matches between lists frequent.
    static const std::string alphabet = "ab\x80\xff\r\n\0 "s;
    std::string text;
    for (int i = 0; i < lines; ++i) {
        std::string w;
        const int len = static_cast<int>(rng() % 4);
        for (int j = 0; j < len; ++j) {
            w += alphabet[rng() % alphabet.size()];
        }
        // Removing a drawn LF leaves one line end per word. A drawn CR stays, so in an LF list a
        // word ending in CR looks like a CR LF line end.
        std::erase(w, '\n');
        text += w + (crlf ? "\r\n" : "\n");
    }
    // An LF list loses its whole last line end here, while a CR LF list keeps the CR as its last
    // byte.
    if (rng() % 2 == 0 && !text.empty()) {
        text.pop_back();  // a last line without (part of) its line end
    }
    return text;
}

// Random lists, both line ends, every option at once, several thread counts
// and a hash under which every line collides.
TEST(SetOperations, RandomListsAgainstTheModel) {
    std::mt19937 rng(11);
    for (int round = 0; round < 24; ++round) {
        Case c;
        c.name = "random";
        const int inputs = 1 + static_cast<int>(rng() % 3);
        for (int i = 0; i < inputs; ++i) {
            c.inputs.push_back(RandomList(rng, static_cast<int>(rng() % 400), rng() % 2 == 0));
        }
        for (unsigned i = rng() % 3; i > 0; --i) {
            c.exclude.push_back(RandomList(rng, static_cast<int>(rng() % 30), rng() % 2 == 0));
        }
        for (unsigned i = rng() % 3; i > 0; --i) {
            c.intersect.push_back(RandomList(rng, static_cast<int>(rng() % 300), rng() % 2 == 0));
        }
        c.count = rng() % 2 == 0;
        c.byCount = rng() % 3 == 0;
        c.duplicates = rng() % 2 == 0;
        const Order order = rng() % 2 == 0 ? Order::Codes : Order::FirstOccurrence;
        const unsigned threads = 1 + static_cast<unsigned>(rng() % 8);
        SCOPED_TRACE("round " + std::to_string(round) + ", threads " + std::to_string(threads));
        const Model want = Expected(c.inputs, c.exclude, c.intersect, c.count, c.byCount, order,
                                    DetectLineEnd(c.inputs[0]));
        // want is computed once, as the hash must not change the result. nullptr is given its type
        // because the braces deduce one element type for both values.
        for (const HashFunction hash : {HashFunction{nullptr}, &EveryLineCollides}) {
            const Model got = Actual(c, order, threads, hash);
            EXPECT_EQ(got.output, want.output);
            EXPECT_EQ(got.duplicates, c.duplicates ? want.duplicates : "");
        }
    }
}

// A line of a CR LF list may hold a lone LF: "a\nb" is no line of the Unix
// input "a\nb\n", though its bytes start there and stop at a line end.
// Every line colliding makes the lookup compare them.
TEST(SetOperations, ListLinesHoldingTheInputsLineEndMatchNothing) {
    // Cut at CR LF, the first list holds q and a LF b. The input has the lines a, b and c, so
    // nothing is excluded. The second list also holds c, so that intersection leaves c alone.
    const Case cases[] = {
        {"exclude", {"a\nb\nc\n"}, {"q\r\na\nb\r\n"}, {}},
        {"intersect", {"a\nb\nc\n"}, {}, {"q\r\na\nb\r\nc\r\n"}},
        {"a second input of the other line end", {"c\r\n", "a\nb\n"}, {"q\r\na\nb\r\n"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Model want = Expected(c.inputs, c.exclude, c.intersect, false, false,
                                    Order::FirstOccurrence, DetectLineEnd(c.inputs[0]));
        EXPECT_EQ(Actual(c, Order::FirstOccurrence, 1, &EveryLineCollides).output, want.output);
        EXPECT_EQ(Actual(c, Order::FirstOccurrence, 1).output, want.output);
    }
}

// Without exclusion, the output and the removed occurrences together hold
// the input's lines exactly.
TEST(SetOperations, OutputAndDuplicatesHoldTheInput) {
    std::mt19937 rng(3);
    // Without LF, seven symbols give at most 1 + 7 + 49 + 343 = 400 different words, so 5000 lines
    // must hold repeats, which the last check relies on.
    const std::string input = RandomList(rng, 5000, false);
    Case c{"whole", {input}, {}, {}, false, false, true};
    const Model got = Actual(c, Order::FirstOccurrence, 4);
    // A multiset ignores the order, which is lost when the lines go to two files, but keeps how
    // often each line occurs. A plain set would not notice a lost repeat.
    std::multiset<std::string> both;
    for (const std::string& text : {got.output, got.duplicates}) {
        for (const std::string& l : LinesOf(text, LineEnd::Lf)) {
            both.insert(l);
        }
    }
    const std::vector<std::string> lines = LinesOf(input);
    EXPECT_EQ(both, std::multiset<std::string>(lines.begin(), lines.end()));
    EXPECT_GT(got.duplicates.size(), 0U);
}

// The count is right-aligned in seven columns, then come one blank, the line and the line end: 42
// gets five blanks before it. A larger count widens the field.
TEST(CountAndLine, AsUniqDashC) {
    const CountAndLine lf(LineEnd::Lf);
    const CountAndLine crlf(LineEnd::CrLf);
    const struct {
        std::uint64_t count;
        const char* text;
    } cases[] = {
        {1, "      1 w\n"},
        {42, "     42 w\n"},
        {9999999, "9999999 w\n"},
        {12345678, "12345678 w\n"},  // wider than 7: no column is cut
        {18446744073709551615ULL, "18446744073709551615 w\n"},
    };
    for (const auto& c : cases) {
        std::string out;
        lf(out, "w", DistinctEntry{0, c.count});
        EXPECT_EQ(out, c.text);
    }
    // An empty line still gets the blank after its count.
    std::string out;
    crlf(out, "", DistinctEntry{0, 3});
    EXPECT_EQ(out, "      3 \r\n");
}

// A list read in chunks of every small size gives the same lines: chunks end
// at whole lines, also when a lone LF of a CR LF list stands at a chunk's
// end, and lines longer than a chunk are held whole.
TEST(ListReader, ChunksOfEverySizeGiveTheSameLines) {
    const std::string lists[] = {
        "",
        "a",
        "a\n",
        "\n",
        "a\nbb\nccc\n",
        "a\r\nb\nc\r\nd\n\r\n",
        "x\r\n\ny\r\nz",
        "line without any end at all, longer than the chunks",
        std::string(100, 'q') + "\n" + std::string(3, 'r') + "\n",
        "a\r\rb\r\n\r\n\r",
    };
    Workers workers(2);
    for (const std::string& list : lists) {
        const ListFile file(list);
        const std::vector<std::string> want = LinesOf(list);
        for (std::size_t chunk = 2; chunk < 20; ++chunk) {
            SCOPED_TRACE(testing::PrintToString(list) + ", chunk " + std::to_string(chunk));
            ListReader reader(file.path(), std::nullopt, chunk);
            std::vector<std::string> got;
            std::string_view piece;
            while (reader.Next(piece)) {
                // The piece is cut at the line end the reader found for the list. Detecting it
                // again could give another answer, since a piece may begin with a lone LF. Pieces
                // and blocks are taken in ascending order, so got keeps the order of the list.
                const TextSource source({Segment{piece, reader.line_end(), false}});
                for (std::size_t b = 0; b < source.BlockCount(); ++b) {
                    source.ForEachLine(
                        b, [&](std::uint64_t, std::string_view l) { got.emplace_back(l); });
                }
            }
            EXPECT_EQ(got, want);
        }
    }
}

// A list from a FIFO, whose size is not known: its buffer starts small and
// doubles while the list goes on. Each chunk must stay readable until the
// next call, also the chunk that filled the buffer just before it grew.
TEST(ListReader, ListsFromAFifoAroundEveryBufferSize) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    constexpr std::size_t kChunk = 4 * kMiB;  // buffers of 1, 2 and 4 MiB
    const std::string line = "abcdefghi\n";
    Workers workers(2);
    // 1, 1 + 2 = 3 and 1 + 2 + 4 = 7 MiB are sums of the first buffer sizes. The list ends at such
    // a sum or a few bytes beside it, and 9 MiB + 3 goes on past them.
    for (const std::size_t size :
         {kMiB - 1, kMiB, kMiB + 1, 3 * kMiB, 3 * kMiB + 5, 7 * kMiB, 7 * kMiB + 1, 9 * kMiB + 3}) {
        SCOPED_TRACE("size " + std::to_string(size));
        std::string list;
        list.reserve(size + line.size());
        while (list.size() < size) {
            list += line;
        }
        // The cut may fall inside a line: 1 MiB is 104857 lines of ten bytes and six bytes more,
        // so that list ends in abcdef without a line end.
        list.resize(size);
        ScratchFile name;
        ::unlink(name.path().c_str());
        // mkfifo fails when the path exists, so the scratch file is removed first and just its
        // name is used.
        ASSERT_EQ(::mkfifo(name.path().c_str(), 0600), 0);
        // Opening a FIFO for writing blocks until a reader opens it, and fwrite blocks while the
        // pipe is full, so the writer needs its own thread. It refers to list and name, which must
        // live until the join.
        std::thread writer([&] {
            std::FILE* f = std::fopen(name.path().c_str(), "wb");
            std::fwrite(list.data(), 1, list.size(), f);
            std::fclose(f);
        });
        std::vector<std::string> got;
        {
            // The inner scope closes the reader before the join, so a writer blocked on a full
            // pipe is not left waiting for a reader that has stopped.
            ListReader reader(name.path(), std::nullopt, kChunk);
            std::string_view piece;
            while (reader.Next(piece)) {
                const TextSource source({Segment{piece, reader.line_end(), false}});
                // Each block fills its own vector, so two blocks never write to the same one, and
                // joining the vectors by index restores the order of the list whichever block
                // finishes first.
                std::vector<std::vector<std::string>> byBlock(source.BlockCount());
                workers.ForEachIndex(source.BlockCount(), [&](std::size_t b) {
                    source.ForEachLine(
                        b, [&](std::uint64_t, std::string_view l) { byBlock[b].emplace_back(l); });
                });
                for (auto& lines : byBlock) {
                    got.insert(got.end(), lines.begin(), lines.end());
                }
            }
        }
        writer.join();
        EXPECT_TRUE(got == LinesOf(list));
    }
}

TEST(ListReader, NamesTheListThatCannotBeRead) {
    try {
        ListReader reader("/nonexistent/list.txt", std::nullopt);
        ADD_FAILURE() << "no error";
    } catch (const ReadError& e) {
        EXPECT_EQ(e.path(), "/nonexistent/list.txt");
        EXPECT_EQ(e.reason(), "No such file or directory");
    }
    // Opening a folder for reading succeeds on Linux and reading from it fails, so the constructor
    // must not throw here and the error comes from Next.
    ListReader folder("/", std::nullopt);
    std::string_view piece;
    EXPECT_THROW(folder.Next(piece), ReadError);
}

}  // namespace
}  // namespace brisk::hash_dedupe

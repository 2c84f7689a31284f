// The two output passes on small fixtures, byte for byte, through a file.
#include "word_output/output_passes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "stable_sort/mod_stable_quick.h"
#include "stable_sort/sort_state.h"
#include "test_folder.h"
#include "word_input/code_page.h"
#include "word_input/mod_general.h"

namespace brisk {
namespace {

class OutputPassesTest : public testing_support::TestFolder {};

// The sorted list and the sorted index made here with the standard library,
// so that these tests depend on the passes alone.
WordList SortedCopy(const std::vector<std::string>& lines) {
    std::vector<std::string> sorted = lines;
    std::stable_sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
        return CompareCodes(a, b) < 0;
    });
    return WordList::FromLines(sorted);
}

IndexArray SortedIndex(const WordList& words) {
    IndexArray order;
    order.Create(words.Lower(), words.Upper());
    std::iota(order.Data(), order.Data() + words.Count(), 0);
    std::stable_sort(
        order.Data(), order.Data() + words.Count(),
        [&](std::int32_t a, std::int32_t b) { return CompareCodes(words[a], words[b]) < 0; });
    return order;
}

struct PassCase {
    const char* name;
    std::vector<std::string> lines;
    std::string sortedOutput;
    std::int32_t sortedUnique;
    std::string inOrderOutput;
    std::int32_t inOrderUnique;
};

std::vector<PassCase> Cases() {
    return {
        {"b_a_b_a_c", {"b", "a", "b", "a", "c"}, "a\r\nb\r\nc\r\n", 3, "b\r\na\r\nc\r\n", 3},
        {"one_line", {"only"}, "only\r\n", 1, "only\r\n", 1},
        {"one_empty_line", {""}, "\r\n", 1, "\r\n", 1},
        {"all_equal", {"x", "x", "x", "x"}, "x\r\n", 1, "x\r\n", 1},
        {"no_repeats", {"c", "a", "b"}, "a\r\nb\r\nc\r\n", 3, "c\r\na\r\nb\r\n", 3},
        {"empty_lines_once", {"b", "", "a", "", ""}, "\r\na\r\nb\r\n", 3, "b\r\n\r\na\r\n", 3},
        {"ends_in_crlf", {"b", "a", ""}, "\r\na\r\nb\r\n", 3, "b\r\na\r\n\r\n", 3},
        {"lone_cr_and_lf_kept",
         {"a\rb", "a", "a\rb", "c\n"},
         "a\r\na\rb\r\nc\n\r\n",
         3,
         "a\rb\r\na\r\nc\n\r\n",
         3},
        {"case_and_trailing_blanks_count",
         {"word", "Word", "word ", "word"},
         "Word\r\nword\r\nword \r\n",
         3,
         "word\r\nWord\r\nword \r\n",
         3},
        {"nul_bytes",
         {std::string("a\0", 2), "a", std::string("a\0", 2)},
         std::string("a\r\na\0\r\n", 7),
         2,
         std::string("a\0\r\na\r\n", 7),
         2},
        // In code order y with diaeresis (0xFF, U+00FF) sorts before the euro
        // sign (0x80, U+20AC).
        {"code_order_not_byte_order",
         {"\x80", "\xff", "a", "\x80"},
         "a\r\n\xff\r\n\x80\r\n",
         3,
         "\x80\r\n\xff\r\na\r\n",
         3},
    };
}

TEST_F(OutputPassesTest, BothPassesByteForByte) {
    for (const PassCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        const WordList sorted = SortedCopy(c.lines);
        const std::string sortedPath = Path("sorted.txt");
        EXPECT_EQ(WriteSortedUnique(sorted, sorted.Lower(), sorted.Upper(), sortedPath),
                  c.sortedUnique);
        EXPECT_EQ(Read(sortedPath), c.sortedOutput);

        const WordList words = WordList::FromLines(c.lines);
        const IndexArray order = SortedIndex(words);
        const std::string inOrderPath = Path("in_order.txt");
        EXPECT_EQ(WriteUniqueInOrder(words, order, words.Lower(), words.Upper(), inOrderPath),
                  c.inOrderUnique);
        EXPECT_EQ(Read(inOrderPath), c.inOrderOutput);
        EXPECT_EQ(Names(), (std::set<std::string>{"in_order.txt", "sorted.txt"}));
    }
}

TEST_F(OutputPassesTest, LineFeedEnds) {
    const WordList sorted = SortedCopy({"b", "a", "b"});
    EXPECT_EQ(WriteSortedUnique(sorted, 0, 2, Path("lf.txt"), LineEnd::Lf), 2);
    EXPECT_EQ(Read(Path("lf.txt")), "a\nb\n");
    const WordList words = WordList::FromLines({"b", "a", "b"});
    EXPECT_EQ(WriteUniqueInOrder(words, SortedIndex(words), 0, 2, Path("lf2.txt"), LineEnd::Lf), 2);
    EXPECT_EQ(Read(Path("lf2.txt")), "b\na\n");
}

// The pass keeps whichever entry of a group comes first in the index, and
// writes kept lines at their input places; the mark of position 0 is 0.
TEST_F(OutputPassesTest, MarksFollowTheIndexOrder) {
    const WordList words = WordList::FromLines({"x", "y", "x", "z"});
    IndexArray order;
    order.Create(0, 3);
    const std::int32_t entries[] = {2, 0, 1, 3};  // x at 2 before x at 0
    std::copy(std::begin(entries), std::end(entries), order.Data());
    EXPECT_EQ(WriteUniqueInOrder(words, order, 0, 3, Path("out.txt")), 3);
    EXPECT_EQ(Read(Path("out.txt")), "y\r\nx\r\nz\r\n");

    const WordList first = WordList::FromLines({"k", "k", "m"});
    EXPECT_EQ(WriteUniqueInOrder(first, SortedIndex(first), 0, 2, Path("zero.txt")), 2);
    EXPECT_EQ(Read(Path("zero.txt")), "k\r\nm\r\n");
}

TEST_F(OutputPassesTest, SubrangeOfTheList) {
    const WordList sorted = WordList::FromLines({"a", "b", "b", "c", "d"});
    EXPECT_EQ(WriteSortedUnique(sorted, 1, 3, Path("mid.txt")), 2);
    EXPECT_EQ(Read(Path("mid.txt")), "b\r\nc\r\n");
}

// The order-preserving pass marks first and opens the output afterwards: a
// pass that fails in its marking leaves an existing output as it was.
TEST_F(OutputPassesTest, BadIndexFailsBeforeTheOutputIsOpened) {
    const std::string path = Write("out.txt", "previous run\r\n");
    const WordList words = WordList::FromLines({"a", "b"});
    IndexArray order;
    order.Create(0, 1);
    order[0] = 0;
    order[1] = 7;
    EXPECT_THROW(WriteUniqueInOrder(words, order, 0, 1, path), std::out_of_range);
    IndexArray tooShort;
    tooShort.Create(0, 0);
    EXPECT_THROW(WriteUniqueInOrder(words, tooShort, 0, 1, path), std::out_of_range);
    EXPECT_THROW(WriteUniqueInOrder(words, IndexArray(), 0, 1, path), std::out_of_range);
    EXPECT_THROW(WriteSortedUnique(words, 0, 2, path), std::out_of_range);
    EXPECT_EQ(Read(path), "previous run\r\n");
    EXPECT_EQ(Names(), std::set<std::string>{"out.txt"});
}

TEST_F(OutputPassesTest, FullDiskIsAnOutputError) {
    const WordList words = WordList::FromLines({"a", "b"});
    EXPECT_THROW(WriteSortedUnique(words, 0, 1, "/dev/full"), OutputError);
    EXPECT_THROW(WriteUniqueInOrder(words, SortedIndex(words), 0, 1, "/dev/full"), OutputError);
    EXPECT_THROW(WriteSortedUnique(words, 0, 1, Path("missing/out.txt")), OutputError);
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));
}

// The input chosen as the output: the new file replaces it only when it is
// complete, and the loaded text stays valid while it is written.
TEST_F(OutputPassesTest, InputAsOutput) {
    for (const bool alphabetize : {false, true}) {
        const std::string path = Write("words.txt", "pear\r\napple\r\npear\r\nfig");
        WordList words;
        SplitText(ReadTextFile(path), words, kCrLf, -1, 0, u"");
        if (alphabetize) {
            std::vector<std::string> lines;
            for (std::int32_t i = 0; i <= words.Upper(); ++i) {
                lines.emplace_back(words[i]);
            }
            words = SortedCopy(lines);
            EXPECT_EQ(WriteSortedUnique(words, 0, words.Upper(), path), 3);
            EXPECT_EQ(Read(path), "apple\r\nfig\r\npear\r\n");
        } else {
            EXPECT_EQ(WriteUniqueInOrder(words, SortedIndex(words), 0, words.Upper(), path), 3);
            EXPECT_EQ(Read(path), "pear\r\napple\r\nfig\r\n");
        }
    }
    EXPECT_EQ(Names(), std::set<std::string>{"words.txt"});
}

// The writer overloads: counts, and nothing written for an empty range.
TEST_F(OutputPassesTest, WriterOverloads) {
    const WordList words = WordList::FromLines({"q", "q", "r"});
    LineWriter out(Path("out.txt"), LineEnd::CrLf);
    EXPECT_EQ(WriteSortedUnique(words, 0, 2, out), 2);
    EXPECT_EQ(WriteUniqueInOrder(words, SortedIndex(words), 0, 2, out), 2);
    EXPECT_EQ(WriteSortedUnique(words, 1, 0, out), 0);
    out.Commit();
    EXPECT_EQ(Read(Path("out.txt")), "q\r\nr\r\nq\r\nr\r\n");
}

// The passes shared out among the sort's workers write the bytes and the
// count of the one-thread run, at every thread count and with either line
// end. The share sizes are lowered so that a few thousand lines make many
// pieces and rounds of pieces.
TEST_F(OutputPassesTest, SharedOutPassesWriteTheOneThreadBytes) {
    namespace msq = modStableQuick;
    const unsigned threads = msq::SortThreads;
    const msq::detail::ShareSizes share = msq::detail::Share;
    msq::detail::Share = {/*spawnMin=*/64, /*partitionMin=*/256, /*partitionChunk=*/100,
                          /*threadsMin=*/2};
    // 5000 lines with bytes whose code order is not their byte order, most
    // of them repeated.
    std::vector<std::string> lines;
    for (int i = 0; i < 5000; ++i) {
        std::string line(1, static_cast<char>(0x7E + i % 3));
        line += std::to_string(i * 7919 % 700);
        lines.push_back(line);
    }
    // Then a block of long lines, neighbours in both orders, each there
    // twice: a few of them fill a piece's buffer of formatted lines, and
    // one is longer than such a buffer.
    for (int i = 0; i < 40; ++i) {
        lines.push_back(std::string(i == 17 ? 300000 : 40000, 'z') + std::to_string(i / 2));
    }
    const auto distinct =
        static_cast<std::int32_t>(std::set<std::string>(lines.begin(), lines.end()).size());
    const WordList sorted = SortedCopy(lines);
    const WordList words = WordList::FromLines(lines);
    const IndexArray order = SortedIndex(words);
    for (const LineEnd lineEnd : {LineEnd::CrLf, LineEnd::Lf}) {
        std::string sortedOne;
        std::string inOrderOne;
        for (unsigned t = 1; t <= 8; ++t) {
            SCOPED_TRACE("threads = " + std::to_string(t));
            msq::SetSortThreads(t);
            EXPECT_EQ(WriteSortedUnique(sorted, 0, sorted.Upper(), Path("sorted.txt"), lineEnd),
                      distinct);
            EXPECT_EQ(
                WriteUniqueInOrder(words, order, 0, words.Upper(), Path("in_order.txt"), lineEnd),
                distinct);
            if (t == 1) {
                sortedOne = Read(Path("sorted.txt"));
                inOrderOne = Read(Path("in_order.txt"));
            } else {
                EXPECT_TRUE(Read(Path("sorted.txt")) == sortedOne);
                EXPECT_TRUE(Read(Path("in_order.txt")) == inOrderOne);
            }
        }
    }
    // A write that fails midway (the output is more than the writer's
    // buffer) stops the workers and is thrown by the pass, as on one thread.
    for (const unsigned t : {1U, 2U, 8U}) {
        SCOPED_TRACE("threads = " + std::to_string(t));
        msq::SetSortThreads(t);
        LineWriter full("/dev/full", LineEnd::CrLf);
        EXPECT_THROW(WriteSortedUnique(sorted, 0, sorted.Upper(), full), OutputError);
        LineWriter fullToo("/dev/full", LineEnd::CrLf);
        EXPECT_THROW(WriteUniqueInOrder(words, order, 0, words.Upper(), fullToo), OutputError);
    }
    // An entry outside the range, far into the index, is found as on one
    // thread, before the output is opened.
    IndexArray bad = order;
    bad[4000] = 99999;
    EXPECT_THROW(WriteUniqueInOrder(words, bad, 0, words.Upper(), Path("bad.txt")),
                 std::out_of_range);
    EXPECT_FALSE(std::filesystem::exists(Path("bad.txt")));
    msq::SetSortThreads(threads);
    msq::detail::Share = share;
}

}  // namespace
}  // namespace brisk

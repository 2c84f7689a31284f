// Partitioned runs against the plain model, at tiny limits (many partitions,
// partitions split again) and several thread counts; temporary-folder faults.
#include "partition_dedupe/partition_dedupe.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "partition_dedupe/model.h"

namespace brisk::partition {
namespace {

// Copies each line out of its view, so the results stay valid after the run has gone. The third
// field of Kept is left at 0, since ExpectSame compares only lines and counts.
struct Collect final : LineSink {
    std::vector<model::Kept> lines;
    void Line(std::string_view line, std::uint64_t count) override {
        lines.push_back({std::string(line), count, 0});
    }
};

class TempFolder {
  public:
    TempFolder() {
        // mkdtemp writes the chosen name over the X's, so the pattern has to be a mutable string
        // of our own.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "partition_test.XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempFolder() {
        // The overload with an error code reports a failure there instead of throwing, which a
        // destructor must not do.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }
    // Counts direct children only, which is enough to tell whether a run left anything behind.
    std::size_t Entries() const {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(path_)) {
            ++n;
        }
        return n;
    }

  private:
    std::string path_;
};

// A list of `lines` lines drawn from `distinct` words of 0..maxLength bytes
// of every byte value but LF, with LF or CR LF line ends.
std::string MakeList(std::uint32_t seed, std::size_t lines, std::size_t distinct,
                     std::size_t maxLength, bool crlf) {
    // A fixed seed and plain remainders give the same list on every standard library; the
    // library's distributions may differ between implementations.
    std::mt19937_64 random(seed);
    std::vector<std::string> words(distinct);
    for (std::string& w : words) {
        // Lengths start at 0, so empty words occur, and short words may coincide: `distinct` is an
        // upper bound on the different lines.
        w.resize(random() % (maxLength + 1));
        for (char& c : w) {
            // An LF inside a word would cut it in two, so it is drawn again. CR is excluded from
            // CR LF lists only; in an LF list a word may contain CRs, even at its end.
            do {
                c = static_cast<char>(random() % 256);
            } while (c == '\n' || (crlf && c == '\r'));
        }
    }
    std::string bytes;
    for (std::size_t i = 0; i < lines; ++i) {
        // Skewed: low indexes far more often, as in merged leaks.
        const std::size_t pick =
            static_cast<std::size_t>(static_cast<double>(distinct) *
                                     std::pow(static_cast<double>(random() % 1000000) / 1e6, 3));
        // Cubing the fraction favours low indexes: with 20000 words, a draw of 0.5 picks word
        // 2500, so half the lines come from the first eighth of the words. The min keeps the index
        // in range should rounding reach `distinct`. `distinct` must be at least 1, as 0 - 1 would
        // wrap around.
        bytes += words[std::min(pick, distinct - 1)];
        bytes += crlf ? "\r\n" : "\n";
    }
    return bytes;
}

// Holds copies of what the tests check, so that the run itself can end before they look.
struct Result {
    std::vector<model::Kept> lines;
    RunStats stats;
    FoundEnd end;
};

// Runs inputs held wholly in memory, without a path or descriptor. Spread takes all inputs in one
// call, then Finish delivers the lines to the sink; the statistics are read after both, so they
// include the work done while finishing. The run is destroyed on return, which lets callers check
// afterwards that the temporary folder is empty.
Result RunPartitioned(const std::vector<std::string>& inputs, const Settings& settings) {
    std::vector<Input> sources;
    for (const std::string& bytes : inputs) {
        Input in;
        in.name = "input";
        in.buffered = std::make_shared<Text>(bytes);
        in.size = bytes.size();
        sources.push_back(std::move(in));
    }
    PartitionedRun run(settings);
    run.Spread(sources);
    Collect sink;
    run.Finish(sink);
    return {sink.lines, run.stats(), run.first_line_end()};
}

// Cuts each input by itself before joining the lines. Joining the bytes instead would glue an
// unended last line to the next input's first line, and would let the first input's line end
// decide for the others under Eol::Auto.
std::vector<model::Kept> Expected(const std::vector<std::string>& inputs, OutputOrder order,
                                  Eol eol, bool byteOrder = false) {
    std::vector<std::string> lines;
    for (const std::string& bytes : inputs) {
        const model::Cut cut = model::CutLines(bytes, eol);
        lines.insert(lines.end(), cut.lines.begin(), cut.lines.end());
    }
    return model::Dedupe(lines, order, byteOrder);
}

// The size check comes first, so the loop cannot index past `expected`. A fatal assertion stops at
// the first difference instead of reporting thousands of shifted lines, but it leaves only this
// function: the calling test goes on.
void ExpectSame(const std::vector<model::Kept>& got, const std::vector<model::Kept>& expected,
                const std::string& what) {
    ASSERT_EQ(got.size(), expected.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].line, expected[i].line) << what << " at " << i;
        ASSERT_EQ(got[i].count, expected[i].count) << what << " at " << i;
    }
}

// Runs 7 cases in 4 orderings with 3 thread counts, 84 runs in all, each compared with the model
// line by line.
TEST(PartitionedRun, MatchesTheModelAtTinyLimitsInEveryOrder) {
    TempFolder temp;
    struct Case {
        const char* name;
        std::vector<std::string> inputs;
        std::uint64_t limit;
    };
    const std::vector<Case> cases = {
        {"empty", {""}, kMinimumLimit},
        {"one line without end", {"only"}, kMinimumLimit},
        {"small, mixed line ends", {"b\r\na\r\nb\r\n\r\nc\nd\r\n", "a\nx\r\nb\n"}, kMinimumLimit},
        {"medium, short lines, heavy duplication",
         {MakeList(1, 200000, 20000, 12, false)},
         kMinimumLimit},
        {"medium, mostly distinct, CR LF", {MakeList(2, 120000, 100000, 30, true)}, kMinimumLimit},
        {"several inputs, long lines",
         {MakeList(3, 3000, 500, 3000, false), MakeList(4, 3000, 500, 3000, true),
          MakeList(5, 10, 5, 5, false)},
         kMinimumLimit},
        {"a roomier limit", {MakeList(6, 100000, 50000, 20, false)}, std::uint64_t{16} << 20},
    };
    // The enum alone cannot tell the two Codes orderings apart; the flag selects the ranks for the
    // run and the matching order in the model.
    struct Ordering {
        OutputOrder order;
        bool byteOrder;  // OutputOrder::Codes through kByteRanks
    };
    for (const Case& c : cases) {
        for (const Ordering ordering :
             {Ordering{OutputOrder::Input, false}, Ordering{OutputOrder::Codes, false},
              Ordering{OutputOrder::Codes, true}, Ordering{OutputOrder::ByCount, false}}) {
            const OutputOrder order = ordering.order;
            // Worked out once per ordering, outside the thread loop: the number of threads must
            // not change the result.
            const auto expected = Expected(c.inputs, order, Eol::Auto, ordering.byteOrder);
            for (const unsigned threads : {1U, 2U, 5U}) {
                Settings s;
                s.memory_limit = c.limit;
                s.temp_folder = temp.path();
                s.threads = threads;
                s.order = order;
                if (ordering.byteOrder) {
                    s.ranks = &brisk::kByteRanks;
                }
                const Result r = RunPartitioned(c.inputs, s);
                const std::string what = std::string(c.name) + ", order " +
                                         std::to_string(static_cast<int>(order)) +
                                         (ordering.byteOrder ? " in byte order" : "") +
                                         ", threads " + std::to_string(threads);
                ExpectSame(r.lines, expected, what);
                EXPECT_EQ(r.stats.unique, expected.size()) << what;
                // The counts of the distinct lines add up to the number of input lines, so a line
                // lost or counted twice shows here too. For b, a, b the counts 2 and 1 give 3
                // lines and 2 unique.
                std::uint64_t total = 0;
                for (const auto& k : expected) {
                    total += k.count;
                }
                EXPECT_EQ(r.stats.lines, total) << what;
            }
        }
        // All 12 runs of the case have been destroyed by now, so any entry left is a temporary
        // file that was not removed.
        EXPECT_EQ(temp.Entries(), 0U) << c.name;
    }
}

TEST(PartitionedRun, SplitsPartitionsThatOutgrowTheirShareAndMergesInPasses) {
    TempFolder temp;
    // Far more distinct bytes than the limit: the first spread cannot give
    // every partition a share that fits, so partitions are spread again.
    std::string distinct;
    for (int i = 0; i < 300000; ++i) {
        // 7919 shares no factor with 300000, so the remainders visit each number once, out of
        // order: 0, 7919, 15838 and so on. All 300000 lines are therefore different, about 11.6
        // million bytes. The LL matters: the largest product, about 2.4 billion, does not fit a
        // 32-bit int.
        distinct += "a line padded to a good length, " + std::to_string(i * 7919LL % 300000) + "\n";
    }
    const std::vector<std::string> inputs = {distinct};
    Settings s;
    s.memory_limit = kMinimumLimit;
    s.temp_folder = temp.path();
    s.threads = 3;
    s.order = OutputOrder::Codes;
    const Result r = RunPartitioned(inputs, s);
    ExpectSame(r.lines, Expected(inputs, s.order, Eol::Auto), "split");
    // The right output alone would not show which path produced it. These counters prove that
    // partitions were spread again and that runs were merged in passes; if a change of limits
    // makes them fail, the test no longer reaches the code it is for.
    EXPECT_GT(r.stats.splits, 0U);
    EXPECT_GT(r.stats.partitions, 1U);
    // More runs than the limit buffers at once: merged in groups first.
    EXPECT_GT(r.stats.runs, kMinimumLimit / 2 / 4096);
    EXPECT_GT(r.stats.merge_passes, 0U);
}

// Files read in byte ranges by several threads at once: ranges of a few
// hundred bytes, so that lines of every kind meet the boundaries.
TEST(PartitionedRun, FilesReadInRangesMatchTheModel) {
    TempFolder temp;
    // The inputs get a folder of their own, apart from the one the run uses for its temporary
    // files.
    TempFolder data;
    std::string mixed = MakeList(9, 3000, 700, 40, true);
    // The size is read anew each turn, as every insertion lengthens the list by one byte. A step
    // of 997 moves the position within a 512-byte stretch each time: 100, 73, 46, 19, then 504.
    for (std::size_t i = 100; i < mixed.size(); i += 997) {
        mixed.insert(i, "\n");  // lone LFs inside CR LF lines, some at boundaries
    }
    struct Case {
        const char* name;
        std::vector<std::string> files;
        // False only turns off the check on the number of jobs; the lines are compared with the
        // model in every case.
        bool ranges;  // read in ranges under Eol::Auto
    };
    const std::vector<Case> cases = {
        {"LF", {MakeList(10, 20000, 3000, 30, false)}, true},
        {"CR LF with lone LFs", {mixed}, true},
        {"one line of 1 MiB first, then short lines",
         {std::string(std::size_t{1} << 20, 'x') + "\nb\nx\n" + MakeList(11, 5000, 900, 9, false)},
         false},
        {"several files",
         {MakeList(12, 4000, 900, 20, true), "no end", MakeList(13, 4000, 900, 20, false)},
         true},
        {"long lines across ranges", {MakeList(14, 300, 50, 5000, false)}, true},
    };
    for (const Case& c : cases) {
        std::vector<Input> files;
        for (std::size_t i = 0; i < c.files.size(); ++i) {
            const std::string path = data.path() + "/" + std::to_string(i);
            FILE* f = std::fopen(path.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            // Written by length in binary mode, since the lists contain NUL and every other byte
            // value.
            std::fwrite(c.files[i].data(), 1, c.files[i].size(), f);
            std::fclose(f);
            Input in;
            in.name = path;
            // Only a path and a size, no buffer, so the run has to read the file itself.
            in.path = path;
            in.size = c.files[i].size();
            files.push_back(std::move(in));
        }
        for (const Eol eol : {Eol::Auto, Eol::CrLf, Eol::Lf}) {
            for (const OutputOrder order : {OutputOrder::Input, OutputOrder::Codes}) {
                Settings s;
                s.memory_limit = std::uint64_t{64} << 20;
                s.temp_folder = temp.path();
                s.threads = 7;
                s.order = order;
                s.eol = eol;
                s.min_range_bytes = 512;
                // A fresh copy for each of the six runs per case, so that nothing Spread does to
                // its argument carries over to the next.
                std::vector<Input> inputs = files;
                PartitionedRun run(s);
                run.Spread(inputs);
                Collect sink;
                run.Finish(sink);
                const std::string what = std::string(c.name) + ", eol " +
                                         std::to_string(static_cast<int>(eol)) + ", order " +
                                         std::to_string(static_cast<int>(order));
                const auto expected = Expected(c.files, order, eol);
                ExpectSame(sink.lines, expected, what);
                std::uint64_t total = 0;
                for (const auto& k : expected) {
                    total += k.count;
                }
                EXPECT_EQ(run.lines(), total) << what;
                // The reported line end must be that of the first file, whichever thread gets to a
                // line end first.
                EXPECT_EQ(run.first_line_end(), model::CutLines(c.files[0], eol).end) << what;
                if (c.ranges && eol == Eol::Auto) {
                    // More jobs than files means that at least one file was divided; without this
                    // check, the test could pass with every file read whole.
                    EXPECT_GT(run.stats().spread_jobs, c.files.size()) << what << ": no ranges";
                }
            }
        }
    }
}

// The first input begins with a CR LF line, so Auto must report CrLf. Under Lf the CRs stay in
// their lines, and "a\r", "b", "c\r", "b\r" and "c" are five different lines.
TEST(PartitionedRun, FixedLineEndsAndTheFirstInputsEnd) {
    TempFolder temp;
    const std::vector<std::string> inputs = {"a\r\nb\nc\r\n", "b\r\nc\n"};
    for (const Eol eol : {Eol::Auto, Eol::CrLf, Eol::Lf}) {
        Settings s;
        s.memory_limit = kMinimumLimit;
        s.temp_folder = temp.path();
        s.order = OutputOrder::Input;
        s.eol = eol;
        const Result r = RunPartitioned(inputs, s);
        ExpectSame(r.lines, Expected(inputs, s.order, eol), "eol");
        EXPECT_EQ(r.end, eol == Eol::Lf ? FoundEnd::Lf : FoundEnd::CrLf);
    }
    Settings s;
    s.memory_limit = kMinimumLimit;
    s.temp_folder = temp.path();
    // Only the first input counts: it has no line end, so the result is None although the second
    // has CR LF.
    EXPECT_EQ(RunPartitioned({"no end", "x\r\n"}, s).end, FoundEnd::None);
}

TEST(PartitionedRun, TemporaryFolderFaults) {
    Settings s;
    s.memory_limit = kMinimumLimit;
    s.temp_folder = "/nonexistent/brisk-folder";
    std::vector<Input> none;
    // Captures the settings by reference, so each call uses the temp_folder set just before it.
    // The run is local to the lambda and is destroyed while an exception leaves it, before the
    // handlers look at the folder.
    auto spread = [&] {
        PartitionedRun run(s);
        std::vector<Input> inputs(1);
        inputs[0].name = "in";
        inputs[0].buffered = std::make_shared<Text>(MakeList(8, 20000, 20000, 100, false));
        inputs[0].size = inputs[0].buffered->size();
        run.Spread(inputs);
        Collect sink;
        run.Finish(sink);
    };
    try {
        spread();
        // Reached only if nothing was thrown. An exception of another type passes the handler and
        // fails the test as well.
        ADD_FAILURE() << "a missing folder was accepted";
    } catch (const TempFolderError& e) {
        EXPECT_EQ(e.folder(), s.temp_folder);
        EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos);
    }

    TempFolder temp;
    const std::string file = temp.path() + "/plain";
    ::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0600));
    // The path exists but is a regular file, a different failure from the missing folder above.
    s.temp_folder = file;
    EXPECT_THROW(spread(), TempFolderError) << "not a folder";

    if (::geteuid() != 0) {
        // Skips only the mount cases; the two checks above have already run for any user.
        GTEST_SKIP() << "a read-only and a full folder need a tmpfs mount (root)";
    }
    const std::string mount = temp.path() + "/mnt";
    ASSERT_EQ(::mkdir(mount.c_str(), 0700), 0);
    s.temp_folder = mount;
    struct Case {
        const char* name;
        unsigned long flags;
        const char* options;
        std::vector<std::string> said;  // in what() after the folder
    };
    // The sizes depend on the list made in `spread`: 20000 lines of about 50 bytes plus an LF,
    // roughly 1 MB. 64k is far below that, while 1100k (1126400 bytes) is slightly above it.
    // Changing the list means choosing the sizes again.
    const Case cases[] = {
        {"read-only", MS_RDONLY, "size=1m", {"Read-only file system"}},
        // Refused before anything is written.
        {"plainly too small", 0, "size=64k", {"not enough free space", "needed"}},
        // Large enough for the check, filling up during the run.
        {"fills up", 0, "size=1100k", {"No space left on device"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::mount("tmpfs", mount.c_str(), "tmpfs", c.flags, c.options), 0);
        try {
            spread();
            ADD_FAILURE() << "the folder was accepted";
        } catch (const TempFolderError& e) {
            EXPECT_EQ(e.folder(), mount);
            for (const std::string& part : c.said) {
                EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
            }
        }
        // Equal to the end iterator means the folder is empty. This has to be checked while the
        // tmpfs is mounted, as its contents vanish with the unmount.
        EXPECT_EQ(std::filesystem::directory_iterator(mount),
                  std::filesystem::directory_iterator());
        // Also fails as busy if the run still holds a file open there. The mount point must be
        // free for the next case and for the removal of the test folder.
        ASSERT_EQ(::umount(mount.c_str()), 0);
    }
}

}  // namespace
}  // namespace brisk::partition

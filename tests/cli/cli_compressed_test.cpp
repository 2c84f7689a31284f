// Compressed inputs and lists through the real binary: each format as an
// input from a file, a pipe and a FIFO, in memory and over the memory limit,
// and as a -x or --intersect list, gives what the plain lists give; a damaged
// or truncated stream fails naming its file and leaves the output as it was;
// --raw and --window read the bytes as they are; plain look-alikes stay plain.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_support.h"

namespace {

using namespace brisk::cli_test;

// Runs a bash command line in `dir`, with $B the binary.
Result Shell(const Dir& dir, const std::string& command) {
    brisk::test_support::ChildStdio io;
    io.cwd = dir.path();
    // The commands need bash and not plain sh, because one case uses <(...). The exit code is that
    // of the last command on the line, so in "cat f | $B" it is the binary's and a failing cat
    // goes unseen.
    return brisk::test_support::RunChild(
        {"bash", "-c", "B='" + std::string(BRISK_DEDUPE_PATH) + "'; " + command}, io);
}

// Lines with repeats and uneven lengths, LF-terminated.
std::string List(int lines, int seed) {
    std::string s;
    for (int i = 0; i < lines; ++i) {
        s += 'w';
        // The number runs from 0 to lines / 3 and the dashes cycle through 0 to 4. With 20000
        // lines and seed 1 the text starts w1, w1253-, w2505--. The product is an int, which holds
        // up to about 271,000 lines.
        s += std::to_string((i * 7919 + seed) % (lines / 3 + 1));
        s.append(static_cast<std::size_t>(i % 5), '-');
        s += '\n';
    }
    return s;
}

// The extension serves as file suffix, as test name and as the key to the format's name in error
// messages, so it must be letters and digits.
struct Format {
    const char* ext;
    const char* compress;  // standard input to standard output
};

// The small xz block size splits in.txt, some 150 KB, into several blocks, so that reading goes
// past a single one.
const Format kFormats[] = {
    {"gz", "gzip -c"},     {"bz2", "bzip2 -c"},  {"xz", "xz -c -T2 --block-size=32768"},
    {"zst", "zstd -q -c"}, {"lz4", "lz4 -q -c"},
};

class CompressedCli : public testing::TestWithParam<Format> {
  protected:
    // Runs before each test with a fresh folder. A compressor that is not installed makes the
    // shell command fail, and the ASSERT then keeps the test body from running.
    void SetUp() override {
        WriteFile(dir / "in.txt", List(20000, 1));
        WriteFile(dir / "x.txt", List(3000, 2));
        const std::string c = GetParam().compress;
        const std::string e = GetParam().ext;
        const Result r = Shell(dir, c + " < in.txt > in." + e + " && " + c + " < x.txt > x." + e);
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    Dir dir;
};

TEST_P(CompressedCli, InputsAndListsGiveWhatThePlainOnesGive) {
    const std::string e = GetParam().ext;
    struct Case {
        std::string compressed;  // a command line reading in.EXT or x.EXT
        std::string plain;       // the same run on in.txt and x.txt
    };
    // The FIFO's writer runs in the background because opening a FIFO for writing blocks until a
    // reader opens it; in the foreground the binary would never start. Sending both files down one
    // pipe puts two complete streams back to back, so decoding must go on after the first one
    // ends. The 64K limit is below the size of in.txt.
    const Case cases[] = {
        {"$B -q in." + e, "$B -q in.txt"},
        {"cat in." + e + " | $B -q -k", "$B -q -k in.txt"},
        {"rm -f f; mkfifo f; (cat in." + e + " > f &); $B -q -c f", "$B -q -c in.txt"},
        {"$B -q -m 64K in." + e + " x." + e, "$B -q in.txt x.txt"},
        {"cat in." + e + " | $B -q -k -m 64K - x." + e, "$B -q -k in.txt x.txt"},
        {"cat in." + e + " x." + e + " | $B -q", "cat in.txt x.txt | $B -q"},
        {"$B -q in.txt -x x." + e, "$B -q in.txt -x x.txt"},
        {"cat x." + e + " | $B -q -k in.txt -x -", "$B -q -k in.txt -x x.txt"},
        {"$B -q in." + e + " --intersect <(cat x." + e + ")", "$B -q in.txt --intersect x.txt"},
    };
    for (const Case& c : cases) {
        const Result got = Shell(dir, c.compressed);
        const Result want = Shell(dir, c.plain);
        EXPECT_EQ(got.exitCode, 0) << c.compressed << ": " << got.err;
        EXPECT_EQ(want.exitCode, 0) << c.plain << ": " << want.err;
        // Two empty outputs would compare equal and prove nothing.
        EXPECT_FALSE(want.out.empty()) << c.plain;
        EXPECT_EQ(got.out, want.out) << c.compressed;
    }
}

TEST_P(CompressedCli, DamagedOrTruncatedStreamFailsAndLeavesTheOutput) {
    const std::string e = GetParam().ext;
    const std::string bad = "bad." + e;
    // Octal 125 is the byte 0x55. With bs=1 the seek counts bytes, and conv=notrunc keeps what
    // follows the changed byte; without it dd would cut the file there and repeat the first maker.
    const std::string makers[] = {
        // cut in half; one byte changed in the middle
        "head -c $(( $(stat -c %s in." + e + ") / 2 )) in." + e + " > " + bad,
        "cp in." + e + " " + bad + "; printf '\\125' | dd of=" + bad +
            " bs=1 seek=$(( $(stat -c %s in." + e + ") / 2 )) conv=notrunc status=none",
    };
    // The second run reads a good file before the bad one, so the failure comes when there are
    // already lines to write. The last one meets the damage in a list, not an input.
    const std::string runs[] = {
        "$B -q " + bad + " -o out.txt",
        "$B -q -m 64K in.txt " + bad + " -o out.txt",
        "cat " + bad + " | $B -q -o out.txt",
        "$B -q in.txt -x " + bad + " -o out.txt",
    };
    for (const std::string& make : makers) {
        for (const std::string& run : runs) {
            // Written anew for each run, so that an output replaced by one run cannot affect the
            // next.
            WriteFile(dir / "out.txt", "old\n");
            ASSERT_EQ(Shell(dir, make).exitCode, 0) << make;
            // Taken after the bad file is made, so any difference later comes from the run itself,
            // such as a temporary file left behind.
            const auto before = dir.Names();
            const Result r = Shell(dir, run);
            EXPECT_EQ(r.exitCode, 1) << make << "; " << run;
            // A piped stream has no file name, so the message must say standard input.
            const std::string named = run.find("cat ") == 0 ? "standard input" : bad;
            EXPECT_NE(r.err.find(named + ": "), std::string::npos) << run << ": " << r.err;
            // The message must also name the format; xz and lz4 go by their extension.
            EXPECT_NE(r.err.find(e == "gz"    ? "gzip"
                                 : e == "bz2" ? "bzip2"
                                 : e == "zst" ? "zstd"
                                              : e),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(ReadFile(dir / "out.txt"), "old\n") << run;
            EXPECT_EQ(dir.Names(), before) << run;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, CompressedCli, testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.ext); });

// The first occurrences of the LF-cut lines of `bytes`, each with an LF.
std::string KeptLines(const std::string& bytes) {
    std::vector<std::string> seen;
    std::string out;
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t end = bytes.find('\n', at);
        // A last piece without LF still counts as a line: "a\nb\na" gives "a\nb\n", the final a
        // being a repeat.
        if (end == std::string::npos) {
            end = bytes.size();
        }
        std::string line = bytes.substr(at, end - at);
        // A linear search keeps this simple and is quick enough for the small files used here.
        if (std::find(seen.begin(), seen.end(), line) == seen.end()) {
            out += line + "\n";
            seen.push_back(std::move(line));
        }
        // After an unterminated last line this is one past the size, which ends the loop.
        at = end + 1;
    }
    return out;
}

TEST(CompressedCliBytes, RawAndWindowReadTheBytesAsTheyAre) {
    const Dir dir;
    WriteFile(dir / "in.txt", List(2000, 3));
    ASSERT_EQ(Shell(dir, "gzip -c < in.txt > in.gz && zstd -q -c < in.txt > in.zst").exitCode, 0);
    for (const char* file : {"in.gz", "in.zst"}) {
        const std::string bytes = ReadFile(dir / file);
        const Result raw = Shell(dir, std::string("$B -q --raw --lf -k ") + file);
        EXPECT_EQ(raw.exitCode, 0) << raw.err;
        // Compressed bytes hold LFs at arbitrary places, so the expected lines are cut from the
        // file's own bytes.
        EXPECT_EQ(raw.out, KeptLines(bytes)) << file;
        const Result piped = Shell(dir, std::string("cat ") + file + " | $B -q --raw --lf -k");
        EXPECT_EQ(piped.out, raw.out) << file;
        // A raw list excludes its own bytes' lines, not the decompressed ones.
        const Result list = Shell(dir, std::string("$B -q --raw in.txt -x ") + file);
        const Result plain = Shell(dir, "$B -q in.txt");
        // Both files decompress to in.txt itself, so a decoded list would take out every line and
        // leave nothing.
        EXPECT_EQ(list.out, plain.out) << file;
    }
    const Result window = Shell(dir, "$B -q --window -o out.txt in.gz");
    EXPECT_EQ(window.exitCode, 0) << window.err;
    // 1F 8B is the mark that opens a gzip stream; finding it in the output shows that the bytes
    // were not decoded.
    EXPECT_NE(ReadFile(dir / "out.txt").find("\x1f\x8b"), std::string::npos);
}

TEST(CompressedCliBytes, PlainLookAlikesAndEmptyInputs) {
    const Dir dir;
    struct Case {
        std::string bytes;
        std::string output;  // of -q -k
    };
    // The first text agrees with a bzip2 header for five bytes, as the character 1 is also the
    // first byte of the block mark, and differs at the space. P is shorter than the zip mark it
    // could begin, and gains an LF on output.
    const Case cases[] = {
        {"BZh91 is not bzip2\nBZh\nBZh\n", "BZh91 is not bzip2\nBZh\n"},
        {"P", "P\n"},
        {"PK\n7z\n", "PK\n7z\n"},
        {"", ""},
    };
    for (const Case& c : cases) {
        WriteFile(dir / "in", c.bytes);
        const Result file = Shell(dir, "$B -q -k in");
        EXPECT_EQ(file.exitCode, 0) << file.err;
        EXPECT_EQ(file.out, c.output) << c.bytes;
        // A pipe cannot be rewound, so the bytes examined to detect the format must still reach
        // the output.
        const Result pipe = Shell(dir, "cat in | $B -q -k");
        EXPECT_EQ(pipe.out, c.output) << c.bytes;
    }
    // An empty compressed stream is an empty list.
    const Result empty =
        Shell(dir, "gzip -c < /dev/null > e.gz && $B -q e.gz in.txt 2>&1; echo $?");
    EXPECT_NE(empty.out.find("in.txt"), std::string::npos);  // only the missing file fails
    // Uses the e.gz made by the command before, this time with no missing file beside it.
    const Result onlyEmpty = Shell(dir, "$B -q e.gz");
    EXPECT_EQ(onlyEmpty.exitCode, 0) << onlyEmpty.err;
    EXPECT_EQ(onlyEmpty.out, "");
}

TEST(CompressedCliBytes, ArchivesOfOneFile) {
    const Dir dir;
    WriteFile(dir / "in.txt", List(5000, 4));
    // The tgz has two layers, a gzip stream around a tar archive, and both must come off to reach
    // the lines.
    ASSERT_EQ(Shell(dir,
                    "zip -q in.zip in.txt && 7z a -bd -bso0 in.7z in.txt && "
                    "tar czf in.tgz in.txt")
                  .exitCode,
              0);
    const Result plain = Shell(dir, "$B -q in.txt");
    for (const char* run : {"$B -q in.zip", "cat in.zip | $B -q", "$B -q in.7z", "$B -q in.tgz",
                            "cat in.tgz | $B -q -m 64K", "$B -q in.txt -x in.tgz"}) {
        const Result r = Shell(dir, run);
        EXPECT_EQ(r.exitCode, 0) << run << ": " << r.err;
        // As a list, in.tgz holds the same lines as the input, so nothing is left to write.
        EXPECT_EQ(r.out, std::string(run).find("-x") != std::string::npos ? "" : plain.out) << run;
    }
    WriteFile(dir / "out.txt", "old\n");
    // A 7z archive keeps its directory at the end and needs seeking, which a pipe does not allow;
    // the run must refuse it and keep the old output.
    const Result piped = Shell(dir, "cat in.7z | $B -q -o out.txt");
    EXPECT_EQ(piped.exitCode, 1);
    EXPECT_NE(piped.err.find("standard input: a 7z archive"), std::string::npos) << piped.err;
    EXPECT_EQ(ReadFile(dir / "out.txt"), "old\n");
}

}  // namespace

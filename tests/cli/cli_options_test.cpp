// The command line's parser and the formatting of its figures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/figures.h"
#include "cli/options.h"

namespace brisk::cli {
namespace {

struct SecondsCase {
    double seconds;
    const char* text;
};

TEST(FormatSeconds, RoundsToThreeDecimalsHalfToEvenWithoutTrailingZeros) {
    const SecondsCase cases[] = {
        {0.0, "0"},
        {0.25, "0.25"},
        {2.0, "2"},
        {0.1, "0.1"},
        {0.0625, "0.062"},  // exactly halfway: to the even digit 2
        {0.1875, "0.188"},  // exactly halfway: to the even digit 8
        {2.0625, "2.062"},  // exactly halfway
        {0.0004, "0"},      // below half a thousandth
        {0.0006, "0.001"},
        {12.3456, "12.346"},
        {59.9996, "60"},  // rounds up to a whole number: no point
        {1.5, "1.5"},
        {1e-9, "0"},
        {1234567.0, "1234567"},  // never an exponent
        {0.999, "0.999"},
    };
    for (const SecondsCase& c : cases) {
        EXPECT_EQ(FormatSeconds(c.seconds), c.text) << c.seconds;
    }
}

TEST(RunFigures, UsesTheWindowsWords) {
    EXPECT_EQ(RunFigures(5, 3, 0.25),
              "Lines: 5\nDuplicates: 2\nUnique Items: 3\nDupes removed in 0.25 secs!\n");
    EXPECT_EQ(RunFigures(0, 0, 0.0),
              "Lines: 0\nDuplicates: 0\nUnique Items: 0\nDupes removed in 0 secs!\n");
}

struct ParseCase {
    std::vector<std::string> args;
    Action action;
    bool keepOrder;
    bool lf;
    bool quiet;
    const char* input;
    const char* output;
    const char* error;  // part of the usage error's reason
};

TEST(ParseArguments, Table) {
    const ParseCase cases[] = {
        {{"in", "out"}, Action::Run, false, false, false, "in", "out", ""},
        {{"-k", "in", "out"}, Action::Run, true, false, false, "in", "out", ""},
        {{"--keep-order", "in", "out"}, Action::Run, true, false, false, "in", "out", ""},
        {{"in", "out", "--lf"}, Action::Run, false, true, false, "in", "out", ""},
        {{"-kq", "in", "out"}, Action::Run, true, false, true, "in", "out", ""},
        {{"-q", "--quiet", "in", "out"}, Action::Run, false, false, true, "in", "out", ""},
        {{"-", "-"}, Action::Run, false, false, false, "-", "-", ""},
        {{"--", "-k", "out"}, Action::Run, false, false, false, "-k", "out", ""},
        {{"-h"}, Action::Help, false, false, false, "", "", ""},
        {{"in", "--help"}, Action::Help, false, false, false, "", "", ""},
        {{"--version"}, Action::Version, false, false, false, "", "", ""},
        {{}, Action::UsageError, false, false, false, "", "", "missing INPUT and OUTPUT"},
        {{"in"}, Action::UsageError, false, false, false, "", "", "missing OUTPUT"},
        {{"a", "b", "c"}, Action::UsageError, false, false, false, "", "", "too many operands"},
        {{"--bogus", "a", "b"}, Action::UsageError, false, false, false, "", "", "'--bogus'"},
        {{"-kx", "a", "b"}, Action::UsageError, false, false, false, "", "", "'-x'"},
        {{"--keep", "a", "b"}, Action::UsageError, false, false, false, "", "", "'--keep'"},
    };
    for (const ParseCase& c : cases) {
        std::string name;
        for (const auto& a : c.args) {
            name += "[" + a + "]";
        }
        const Parsed p = ParseArguments(c.args);
        EXPECT_EQ(p.action, c.action) << name;
        if (c.action == Action::Run) {
            EXPECT_EQ(p.options.keepOrder, c.keepOrder) << name;
            EXPECT_EQ(p.options.lf, c.lf) << name;
            EXPECT_EQ(p.options.quiet, c.quiet) << name;
            EXPECT_EQ(p.options.input, c.input) << name;
            EXPECT_EQ(p.options.output, c.output) << name;
        }
        if (c.action == Action::UsageError) {
            EXPECT_NE(p.error.find(c.error), std::string::npos) << name << ": " << p.error;
        }
    }
}

TEST(HelpText, NamesEveryOptionAnExampleAndTheExitCodes) {
    const std::string help = HelpText();
    for (const char* part :
         {"Usage: brisk-dedupe [OPTIONS] INPUT OUTPUT", "-k, --keep-order", "--lf", "-q, --quiet",
          "--timings", "-h, --help", "--version", "Example", "brisk-dedupe words.txt",
          "Exit status", "0  done", "1  a failure", "2  a usage error"}) {
        EXPECT_NE(help.find(part), std::string::npos) << part;
    }
}

}  // namespace
}  // namespace brisk::cli

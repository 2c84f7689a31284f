// InstallTerminationCleanup: a termination signal removes the temporary files
// of every live LineWriter, also after its folder was moved, and ends the
// process with 128 + the signal; a signal ignored beforehand stays ignored.
#include "word_output/termination_cleanup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "test_folder.h"
#include "word_output/line_writer.h"

namespace brisk {
namespace {

namespace fs = std::filesystem;

class TerminationCleanupTest : public testing_support::TestFolder {
  protected:
    // Runs `body` in a child and returns its exit status, or -signal when a
    // signal killed it. Its standard error goes to `errPath` when given.
    static int InChild(const std::function<void()>& body, const std::string& errPath = {}) {
        std::fflush(nullptr);
        const pid_t child = ::fork();
        if (child == 0) {
            if (!errPath.empty()) {
                std::freopen(errPath.c_str(), "w", stderr);
            }
            body();
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
};

TEST_F(TerminationCleanupTest, EachSignalRemovesEveryTemporaryAndEndsWith128PlusIt) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(strsignal(sig));
        Write("kept.txt", "earlier\n");
        const int code = InChild([&] {
            InstallTerminationCleanup();
            LineWriter first(Path("kept.txt"), LineEnd::Lf);
            LineWriter second(Path("new.txt"), LineEnd::Lf);
            first.WriteLine("half");
            if (Names().size() != 3) {
                ::_exit(3);
            }
            ::raise(sig);
            ::_exit(4);
        });
        EXPECT_EQ(code, 128 + sig);
        EXPECT_EQ(Names(), std::set<std::string>{"kept.txt"});
        EXPECT_EQ(Read(Path("kept.txt")), "earlier\n");
    }
}

TEST_F(TerminationCleanupTest, CommittedAndDestroyedWritersAreForgotten) {
    const int code = InChild([&] {
        InstallTerminationCleanup();
        {
            LineWriter done(Path("done.txt"), LineEnd::Lf);
            done.WriteLine("whole");
            done.Commit();
            // The committed file must not be mistaken for a temporary.
            LineWriter dropped(Path("dropped.txt"), LineEnd::Lf);
        }
        // Many writers one after another: their slots are given back.
        for (int i = 0; i < 1000; ++i) {
            LineWriter again(Path("again.txt"), LineEnd::Lf);
        }
        std::optional<LineWriter> live;
        live.emplace(Path("live.txt"), LineEnd::Lf);
        ::raise(SIGTERM);
    });
    EXPECT_EQ(code, 128 + SIGTERM);
    EXPECT_EQ(Names(), std::set<std::string>{"done.txt"});
    EXPECT_EQ(Read(Path("done.txt")), "whole\n");
}

// The temporary is removed through its folder's descriptor, so a folder
// renamed during the run is no obstacle.
TEST_F(TerminationCleanupTest, TemporaryInAMovedFolderIsRemoved) {
    fs::create_directory(Path("sub"));
    const int code = InChild([&] {
        InstallTerminationCleanup();
        LineWriter out(Path("sub/out.txt"), LineEnd::Lf);
        fs::rename(Path("sub"), Path("moved"));
        ::raise(SIGINT);
    });
    EXPECT_EQ(code, 128 + SIGINT);
    EXPECT_EQ(Names(), std::set<std::string>{"moved"});
    EXPECT_TRUE(Names(Path("moved")).empty());
}

TEST_F(TerminationCleanupTest, NoteIsWrittenOnlyWhenSet) {
    for (const char* note : {static_cast<const char*>(nullptr), "\n"}) {
        SCOPED_TRACE(note == nullptr ? "no note" : "a new line");
        const std::string err = Path("stderr");
        const int code = InChild(
            [&] {
                InstallTerminationCleanup();
                SetTerminationNote(note);
                ::raise(SIGTERM);
            },
            err);
        EXPECT_EQ(code, 128 + SIGTERM);
        EXPECT_EQ(Read(err), note == nullptr ? "" : note);
    }
}

// nohup and the background jobs of a script set signals to be ignored; the
// run must then survive them, as it would without the handler.
TEST_F(TerminationCleanupTest, IgnoredSignalStaysIgnored) {
    const int code = InChild([&] {
        std::signal(SIGHUP, SIG_IGN);
        InstallTerminationCleanup();
        LineWriter out(Path("out.txt"), LineEnd::Lf);
        ::raise(SIGHUP);
        out.WriteLine("survived");
        out.Commit();
        ::raise(SIGTERM);
    });
    EXPECT_EQ(code, 128 + SIGTERM);
    EXPECT_EQ(Names(), std::set<std::string>{"out.txt"});
    EXPECT_EQ(Read(Path("out.txt")), "survived\n");
}

}  // namespace
}  // namespace brisk

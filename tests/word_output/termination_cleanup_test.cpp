// InstallTerminationCleanup: a termination signal removes the temporary files
// of every live LineWriter, also after its folder was moved, and ends the
// process with 128 + the signal; a signal ignored beforehand stays ignored.
#include "word_output/termination_cleanup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "support/temporary_output.h"
#include "test_folder.h"
#include "word_output/line_writer.h"

namespace brisk {
namespace {

namespace fs = std::filesystem;

class TerminationCleanupTest : public testing_support::EachTemporaryKind {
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
INSTANTIATE_TEST_SUITE_P(Temporaries, TerminationCleanupTest, testing::Bool(),
                         testing_support::TemporaryKindName);

TEST_P(TerminationCleanupTest, EachSignalRemovesEveryTemporaryAndEndsWith128PlusIt) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(strsignal(sig));
        Write("kept.txt", "earlier\n");
        const int code = InChild([&] {
            InstallTerminationCleanup();
            LineWriter first(Path("kept.txt"), LineEnd::Lf);
            LineWriter second(Path("new.txt"), LineEnd::Lf);
            first.WriteLine("half");
            if (test_support::TemporariesIn(::getpid(), dir_).size() != 2) {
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

// SIGKILL (the OOM killer's signal) cannot be caught: a nameless temporary
// goes with the process, whatever it had written; the named one of a file
// system that refuses nameless files stays behind. The target is untouched
// either way. The child writes past several writeback steps, says so, and
// waits to be killed.
TEST_P(TerminationCleanupTest, KilledWhileWritingLeavesNothingButTheTarget) {
    Write("kept.txt", "earlier\n");
    constexpr std::size_t kWritten = std::size_t{20} << 20;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        InstallTerminationCleanup();
        LineWriter out(Path("kept.txt"), LineEnd::Lf);
        LineWriter fresh(Path("new.txt"), LineEnd::Lf);
        const std::string line(99, 'x');
        for (std::size_t done = 0; done < kWritten; done += line.size() + 1) {
            out.WriteLine(line);
        }
        out.WriteBytes(std::string(2 << 20, 'y'));  // past the buffer: on disk now
        fresh.WriteLine("new");
        const char byte = 1;
        static_cast<void>(::write(ready[1], &byte, 1));
        for (;;) {
            ::pause();
        }
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    EXPECT_TRUE(test_support::WritingIn(child, dir_, kWritten));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(Read(Path("kept.txt")), "earlier\n");
    if (Nameless()) {
        EXPECT_EQ(Names(), std::set<std::string>{"kept.txt"});
    } else {
        EXPECT_EQ(Names().size(), 3U);
        EXPECT_EQ(test_support::NamedTemporariesIn(dir_).size(), 2U);
    }
}

TEST_P(TerminationCleanupTest, CommittedAndDestroyedWritersAreForgotten) {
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
TEST_P(TerminationCleanupTest, TemporaryInAMovedFolderIsRemoved) {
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

TEST_P(TerminationCleanupTest, NoteIsWrittenOnlyWhenSet) {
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
TEST_P(TerminationCleanupTest, IgnoredSignalStaysIgnored) {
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

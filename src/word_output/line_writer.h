// The output file writer: lines through the 8-bit code page, each followed by
// its line end, into a temporary file beside the target (nameless until the
// commit, where the file system allows) that replaces the target only once it
// is complete and flushed. A run that fails therefore
// never leaves a half-written output, and never harms the input when the
// input is also the output.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brisk {

// Nul: records ended by a NUL byte (sort -z), the command line's -z.
enum class LineEnd { CrLf, Lf, Nul };

// The bytes of a line end.
constexpr std::string_view LineEndBytes(LineEnd end) noexcept {
    return end == LineEnd::CrLf  ? std::string_view("\r\n", 2)
           : end == LineEnd::Nul ? std::string_view("\0", 1)
                                 : std::string_view("\n", 1);
}

// The output could not be created, written or put in place; what() is
// "<path>: <system's reason>".
// `replaced` says that the new output is in place all the same: only the
// sync of its folder failed, so that the rename may not survive a crash.
class OutputError : public std::runtime_error {
  public:
    OutputError(std::string path, std::string reason, bool replaced = false);
    const std::string& path() const noexcept { return path_; }
    const std::string& reason() const noexcept { return reason_; }
    bool replaced() const noexcept { return replaced_; }

  private:
    std::string path_;
    std::string reason_;
    bool replaced_;
};

// Marks descriptor `fd` (0, 1 or 2) as a stand-in: it was closed when the
// program started and was opened on /dev/null only so that no file of the run
// takes its number. A path that leads to it (/dev/stdin, /dev/stdout,
// /dev/fd/N, /proc/self/fd/N, or a link to one of them) names a closed
// descriptor: LineWriter refuses it with EBADF, and a program checks its
// inputs with NamesStandInDescriptor.
void MarkStandInDescriptor(int fd) noexcept;
bool NamesStandInDescriptor(const std::string& path);

// Whether writers made from now on try a nameless temporary file first (the
// default). Off, each temporary has its hidden name from the start, as on a
// file system that refuses nameless files; the tests take that path so.
void SetNamelessTemporaries(bool on) noexcept;

class LineWriter {
  public:
    // Creates a temporary file in the folder of `path`, links followed only
    // where the kernel's own open would follow them: without a name where the
    // file system allows, so that nothing of it outlasts a process killed by
    // SIGKILL. Every later step works from that folder's descriptor, wherever
    // the folder moves. A replaced file's mode, owner (where it may be kept)
    // and extended attributes go to the new one; it is a new inode, so other
    // hard links keep the old contents. Refuses, as an O_CREAT open would, another user's file in a
    // sticky folder, and a path to a stand-in descriptor. Throws OutputError.
    LineWriter(std::string path, LineEnd lineEnd);
    // Writes to standard output instead (no temporary file, no rename).
    static LineWriter ToStandardOutput(LineEnd lineEnd);

    LineWriter(LineWriter&&) noexcept;
    LineWriter& operator=(LineWriter&&) = delete;
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;
    // Removes the temporary file unless Commit() succeeded.
    ~LineWriter();

    // Appends one line and its line end. Throws OutputError.
    void WriteLine(std::string_view line) {
        // The common case inline: the line and its end fit the buffer.
        const std::size_t end = line_end_ == LineEnd::CrLf ? 2 : 1;
        if (open_ && buffer_.size() - used_ >= line.size() + end) [[likely]] {
            char* at = buffer_.data() + used_;
            if (!line.empty()) {
                std::memcpy(at, line.data(), line.size());
            }
            at += line.size();
            if (end == 2) {
                at[0] = '\r';
                at[1] = '\n';
            } else {
                at[0] = line_end_ == LineEnd::Nul ? '\0' : '\n';
            }
            used_ += line.size() + end;
            return;
        }
        WriteLineSlowly(line);
    }
    // Appends bytes as they are: lines already joined with their line ends.
    // Large blocks go straight to the file. Throws OutputError.
    void WriteBytes(std::string_view bytes);
    // The line end of the lines written from here on.
    void SetLineEnd(LineEnd lineEnd) noexcept { line_end_ = lineEnd; }
    // Flushes and syncs the temporary file, gives it its hidden name if it has
    // none, renames it over the target, then syncs the folder. Throws OutputError, with replaced()
    // true when only that last sync failed.
    void Commit();

    LineEnd line_end() const noexcept { return line_end_; }

    const std::string& path() const noexcept { return path_; }
    // The temporary file being written, empty when there is none (standard
    // output, a target that is not a regular file, or after Commit) or while
    // it has no name (then nothing needs removing on a signal). The
    // handler of InstallTerminationCleanup removes it when a signal ends the
    // process.
    const std::string& temp_path() const noexcept { return temp_path_; }

  private:
    LineWriter(int fd, LineEnd lineEnd);
    void Flush();
    void WriteLineSlowly(std::string_view line);
    void WriteAll(const char* bytes, std::size_t size);
    void CreateTemporary(mode_t mode, bool replacing);
    std::string TemporaryName() const;
    int NameTemporary();
    void KeepExtendedAttributes();
    void RemoveTemporary() noexcept;
    [[noreturn]] void Fail(int error);
    [[noreturn]] void Fail(const std::string& reason);

    std::string path_;
    std::string temp_path_;         // the temporary as a path, for callers and messages
    int folder_fd_ = -1;            // the target's folder; the names below are relative to it
    bool folder_syncable_ = false;  // opened for reading, so that fsync(2) takes it
    std::string folder_path_;       // that folder as a path, for temp_path_
    std::string target_name_;       // the name that the temporary replaces (links resolved)
    std::string temp_name_;         // the temporary's name
    int temp_slot_ = -1;            // the temporary's slot in the termination cleanup
    bool nameless_ = false;         // the temporary has no name yet (O_TMPFILE)
    int fd_ = -1;
    LineEnd line_end_;
    bool committed_ = false;
    std::string buffer_;
    std::size_t used_ = 0;        // bytes of buffer_ waiting to be written
    bool direct_ = false;         // writing the target itself: a device, a FIFO, standard output
    bool owns_fd_ = true;         // false for standard output, which is never closed here
    bool failed_ = false;         // a write failed: Commit refuses
    bool open_ = false;           // lines may be written: not failed, committed or moved from
    std::uint64_t written_ = 0;   // bytes written to the file
    std::uint64_t flushing_ = 0;  // bytes whose writeback to the disk has been started
};

}  // namespace brisk

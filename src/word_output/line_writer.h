// The output file writer: lines through the 8-bit code page, each followed by
// its line end, into a temporary file beside the target that replaces the
// target only once it is complete and flushed. A run that fails therefore
// never leaves a half-written output, and never harms the input when the
// input is also the output.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brisk {

enum class LineEnd { CrLf, Lf };

// The output could not be created, written or put in place; what() is
// "<path>: <system's reason>".
class OutputError : public std::runtime_error {
public:
    OutputError(std::string path, std::string reason);
    const std::string& path() const noexcept { return path_; }
    const std::string& reason() const noexcept { return reason_; }

private:
    std::string path_;
    std::string reason_;
};

class LineWriter {
public:
    // Creates a temporary file in the folder of `path`. Throws OutputError.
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
    void WriteLine(std::string_view line);
    // Flushes, syncs and renames the temporary file over the target. Throws OutputError.
    void Commit();

    const std::string& path() const noexcept { return path_; }

private:
    LineWriter(int fd, LineEnd lineEnd);
    void Flush();

    std::string path_;
    std::string temp_path_;
    int fd_ = -1;
    LineEnd line_end_;
    bool committed_ = false;
    std::string buffer_;
};

}  // namespace brisk

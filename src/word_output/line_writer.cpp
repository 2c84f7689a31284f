// The output file writer. A regular target is written to a temporary file in
// its own folder, synced and renamed over it; anything else that already
// exists under the name (a device such as /dev/null, a FIFO) is written
// directly, since renaming over it would replace the node itself.
#include "word_output/line_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

namespace brisk {

OutputError::OutputError(std::string path, std::string reason)
    : std::runtime_error(path + ": " + reason),
      path_(std::move(path)),
      reason_(std::move(reason)) {}

namespace {

// Lines are gathered into a buffer of this size and written in one request.
constexpr std::size_t kBufferSize = std::size_t{1} << 20;
// A single write(2) moves at most about 2 GiB on Linux.
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;
// Symbolic links followed before giving up, as the kernel does.
constexpr int kMaxLinks = 40;

std::string SystemReason(int error) {
    return std::system_category().message(error);
}

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    if (slash == 0) {
        return "/";
    }
    return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string JoinPath(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// The process's umask, read without changing it (umask(2) can only be read
// by setting it, which would race with other threads creating files).
mode_t CurrentUmask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777U);
        }
    }
    const mode_t old = ::umask(022);
    ::umask(old);
    return old;
}

}  // namespace

LineWriter::LineWriter(std::string path, LineEnd lineEnd)
    : path_(std::move(path)), line_end_(lineEnd) {
    if (path_.empty()) {
        Fail(ENOENT);
    }
    if (path_.back() == '/') {
        Fail(EISDIR);
    }
    // Follow symbolic links: the file they point at is the one replaced, and
    // the link stays a link.
    target_ = path_;
    for (int hops = 0;; ++hops) {
        struct stat link {};
        if (::lstat(target_.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
            break;
        }
        if (hops == kMaxLinks) {
            Fail(ELOOP);
        }
        std::error_code ec;
        const std::string to = std::filesystem::read_symlink(target_, ec).string();
        if (ec) {
            Fail(ec.value());
        }
        target_ = (!to.empty() && to.front() == '/') ? to : JoinPath(FolderOf(target_), to);
    }

    struct stat info {};
    const bool exists = ::stat(target_.c_str(), &info) == 0;
    if (!exists && errno != ENOENT) {
        Fail(errno);
    }
    mode_t mode = 0;
    if (exists) {
        if (S_ISDIR(info.st_mode)) {
            Fail(EISDIR);
        }
        if (!S_ISREG(info.st_mode)) {
            direct_ = true;
            do {
                fd_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
            } while (fd_ < 0 && errno == EINTR);
            if (fd_ < 0) {
                Fail(errno);
            }
            buffer_.resize(kBufferSize);
            open_ = true;
            return;
        }
        // The rename needs only the folder's permission; a file that we may
        // not write must stay as it is.
        if (::access(target_.c_str(), W_OK) != 0) {
            Fail(errno);
        }
        mode = info.st_mode & 07777;
    } else {
        mode = 0666 & ~CurrentUmask();
    }

    // A hidden name beside the target; the target's name is shortened so
    // that the temporary name stays within the file system's limit.
    std::string hidden(1, '.');
    hidden.append(NameOf(target_).substr(0, 128));
    hidden.append(".brisk-XXXXXX");
    const std::string pattern = JoinPath(FolderOf(target_), hidden);
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) {
        const int error = errno;
        if (exists) {
            Fail("cannot create a temporary file in its folder: " + SystemReason(error));
        }
        Fail(error);
    }
    temp_path_.assign(name.data());
    if (exists) {
        // Keep the owner where we may (root replacing another user's file);
        // before the mode, since a change of owner clears set-id bits.
        static_cast<void>(::fchown(fd_, info.st_uid, info.st_gid));
    }
    if (::fchmod(fd_, mode) != 0 && errno != EPERM && errno != EOPNOTSUPP) {
        Fail(errno);
    }
    buffer_.resize(kBufferSize);
    open_ = true;
}

LineWriter::LineWriter(int fd, LineEnd lineEnd)
    : path_("standard output"), fd_(fd), line_end_(lineEnd), direct_(true), owns_fd_(false) {
    buffer_.resize(kBufferSize);
    open_ = true;
}

LineWriter LineWriter::ToStandardOutput(LineEnd lineEnd) {
    return LineWriter(STDOUT_FILENO, lineEnd);
}

LineWriter::LineWriter(LineWriter&& other) noexcept
    : path_(std::move(other.path_)),
      temp_path_(std::move(other.temp_path_)),
      fd_(std::exchange(other.fd_, -1)),
      line_end_(other.line_end_),
      committed_(std::exchange(other.committed_, true)),
      buffer_(std::move(other.buffer_)),
      used_(std::exchange(other.used_, 0)),
      target_(std::move(other.target_)),
      direct_(other.direct_),
      owns_fd_(other.owns_fd_),
      failed_(other.failed_),
      open_(std::exchange(other.open_, false)) {
    other.temp_path_.clear();
}

LineWriter::~LineWriter() {
    if (fd_ >= 0 && owns_fd_) {
        ::close(fd_);
    }
    if (!committed_ && !temp_path_.empty()) {
        ::unlink(temp_path_.c_str());
    }
}

void LineWriter::Fail(int error) {
    Fail(SystemReason(error));
}

void LineWriter::Fail(const std::string& reason) {
    open_ = false;
    throw OutputError(path_, reason);
}

void LineWriter::WriteAll(const char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t put = ::write(fd_, bytes, std::min(size, kMaxChunk));
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            failed_ = true;
            Fail(put < 0 ? errno : EIO);
        }
        bytes += put;
        size -= static_cast<std::size_t>(put);
    }
}

void LineWriter::Flush() {
    if (used_ > 0) {
        const std::size_t size = std::exchange(used_, 0);
        WriteAll(buffer_.data(), size);
    }
}

void LineWriter::WriteLineSlowly(std::string_view line) {
    if (failed_ || committed_ || fd_ < 0) {
        Fail("the output is no longer open for writing");
    }
    const std::string_view end =
        line_end_ == LineEnd::CrLf ? std::string_view("\r\n", 2) : std::string_view("\n", 1);
    if (buffer_.size() - used_ < line.size() + end.size()) {
        Flush();
        if (line.size() >= buffer_.size() - end.size()) {
            // A very long line goes straight through, not through the buffer.
            WriteAll(line.data(), line.size());
            line = {};
        }
    }
    if (!line.empty()) {
        std::memcpy(buffer_.data() + used_, line.data(), line.size());
        used_ += line.size();
    }
    std::memcpy(buffer_.data() + used_, end.data(), end.size());
    used_ += end.size();
}

void LineWriter::WriteBytes(std::string_view bytes) {
    if (failed_ || committed_ || fd_ < 0) {
        Fail("the output is no longer open for writing");
    }
    if (buffer_.size() - used_ < bytes.size()) {
        Flush();
        if (bytes.size() >= buffer_.size() / 2) {
            WriteAll(bytes.data(), bytes.size());
            return;
        }
    }
    if (!bytes.empty()) {
        std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
        used_ += bytes.size();
    }
}

void LineWriter::Commit() {
    if (committed_) {
        return;
    }
    open_ = false;
    if (failed_ || fd_ < 0) {
        Fail("the output is no longer open for writing");
    }
    Flush();
    if (direct_) {
        if (owns_fd_) {
            const int fd = std::exchange(fd_, -1);
            if (::close(fd) != 0 && errno != EINTR) {
                failed_ = true;
                Fail(errno);
            }
        }
        committed_ = true;
        return;
    }
    if (::fsync(fd_) != 0) {
        failed_ = true;
        Fail(errno);
    }
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) {
        failed_ = true;
        Fail(errno);
    }
    if (::rename(temp_path_.c_str(), target_.c_str()) != 0) {
        failed_ = true;
        Fail(errno);
    }
    committed_ = true;
    temp_path_.clear();
    // Make the rename itself durable. File systems that cannot sync a
    // folder say EINVAL; that is no failure of the output.
    const int folder = ::open(FolderOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        const bool synced = ::fsync(folder) == 0 || errno == EINVAL || errno == EROFS;
        const int error = errno;
        ::close(folder);
        if (!synced) {
            Fail(error);
        }
    }
}

}  // namespace brisk

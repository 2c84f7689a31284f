// The output file writer. A regular target is written to a temporary file in
// its own folder, synced and renamed over it; anything else that already
// exists under the name (a device such as /dev/null, a FIFO) is written
// directly, since renaming over it would replace the node itself.
#include "word_output/line_writer.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <utility>

#include "word_output/termination_cleanup.h"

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
// Bytes of the target's name kept in the temporary's name, so that the
// temporary's name stays within the file system's limit of 255.
constexpr std::size_t kNameKept = 128;
// Fresh temporary names tried before giving up when each one exists.
constexpr int kNameAttempts = 100;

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

// Opens a folder for the writer's *at calls: for reading when we may, so
// that fsync(2) takes it, else as a bare path (a folder we may search and
// write but not list). Returns -1 with errno set.
int OpenFolder(int at, const std::string& path, bool& syncable) {
    int fd = -1;
    do {
        fd = ::openat(at, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    syncable = fd >= 0;
    if (fd < 0 && errno == EACCES) {
        fd = ::openat(at, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    return fd;
}

// The text of the link `name` in `folder`; throws std::system_error.
std::string ReadLinkAt(int folder, const std::string& name) {
    std::string text(256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(folder, name.c_str(), text.data(), text.size());
        if (n < 0) {
            throw std::system_error(errno, std::system_category());
        }
        if (static_cast<std::size_t>(n) < text.size()) {
            text.resize(static_cast<std::size_t>(n));
            return text;
        }
        text.resize(text.size() * 2);
    }
}

// Random letters and digits for a temporary's name.
std::string RandomSuffix() {
    static constexpr char kAlphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[12];
    if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        std::uint64_t mix =
            static_cast<std::uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ULL ^
            static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        for (unsigned char& byte : bytes) {
            mix = mix * 6364136223846793005ULL + 1442695040888963407ULL;
            byte = static_cast<unsigned char>(mix >> 56);
        }
    }
    std::string suffix;
    for (const unsigned char byte : bytes) {
        suffix.push_back(kAlphabet[byte % (sizeof kAlphabet - 1)]);
    }
    return suffix;
}

// Holds the termination signals back on this thread for its lifetime.
class SignalsHeld {
  public:
    SignalsHeld() {
        sigset_t set;
        sigemptyset(&set);
        for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
            sigaddset(&set, signal);
        }
        pthread_sigmask(SIG_BLOCK, &set, &previous_);
    }
    ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

  private:
    sigset_t previous_{};
};

}  // namespace

LineWriter::LineWriter(std::string path, LineEnd lineEnd)
    : path_(std::move(path)), line_end_(lineEnd) {
    if (path_.empty()) {
        Fail(ENOENT);
    }
    if (path_.back() == '/') {
        Fail(EISDIR);
    }
    folder_path_ = FolderOf(path_);
    target_name_ = NameOf(path_);
    folder_fd_ = OpenFolder(AT_FDCWD, folder_path_, folder_syncable_);
    if (folder_fd_ < 0) {
        Fail(errno);
    }
    // Follow symbolic links: the file they point at is the one replaced, and
    // the link stays a link. Each step is taken from the descriptor of the
    // folder that holds the link, so that what is checked is what is used.
    struct stat info {};
    bool exists = false;
    for (int hops = 0;; ++hops) {
        if (::fstatat(folder_fd_, target_name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) {
                Fail(errno);
            }
            break;
        }
        exists = true;
        if (!S_ISLNK(info.st_mode)) {
            break;
        }
        if (hops == kMaxLinks) {
            Fail(ELOOP);
        }
        std::string to;
        try {
            to = ReadLinkAt(folder_fd_, target_name_);
        } catch (const std::system_error& e) {
            Fail(e.code().value());
        }
        if (to.empty()) {
            Fail(ENOENT);
        }
        if (to.back() == '/') {
            Fail(EISDIR);
        }
        const bool absolute = to.front() == '/';
        const std::string folder = FolderOf(to);
        bool syncable = false;
        const int next = OpenFolder(absolute ? AT_FDCWD : folder_fd_, folder, syncable);
        if (next < 0) {
            Fail(errno);
        }
        ::close(folder_fd_);
        folder_fd_ = next;
        folder_syncable_ = syncable;
        if (absolute) {
            folder_path_ = folder;
        } else if (folder != ".") {
            folder_path_ = JoinPath(folder_path_, folder);
        }
        target_name_ = NameOf(to);
        exists = false;
    }

    mode_t mode = 0666;
    if (exists) {
        if (S_ISDIR(info.st_mode)) {
            Fail(EISDIR);
        }
        if (!S_ISREG(info.st_mode)) {
            direct_ = true;
            do {
                fd_ = ::openat(folder_fd_, target_name_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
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
        if (::faccessat(folder_fd_, target_name_.c_str(), W_OK, AT_EACCESS) != 0) {
            Fail(errno);
        }
        mode = info.st_mode & 07777;
    }
    CreateTemporary(exists ? 0600 : 0666, exists);
    if (exists) {
        // Keep the owner where we may (root replacing another user's file);
        // before the mode, since a change of owner clears set-id bits.
        static_cast<void>(::fchown(fd_, info.st_uid, info.st_gid));
        if (::fchmod(fd_, mode) != 0 && errno != EPERM && errno != EOPNOTSUPP) {
            Fail(errno);
        }
    }
    buffer_.resize(kBufferSize);
    open_ = true;
}

// A hidden name beside the target, registered for the termination cleanup
// before it is created: a signal that arrives between the two then finds the
// name and removes the file, or finds no file yet. A new file is created with
// mode 0666 so that the umask or the folder's default ACL shape it exactly as
// they shape any new file; a file that replaces another starts private and
// takes the old mode once its owner is set.
void LineWriter::CreateTemporary(mode_t mode, bool replacing) {
    std::string stem(1, '.');
    stem.append(target_name_, 0, kNameKept);
    stem.append(".brisk-");
    int error = EEXIST;
    for (int attempt = 0; attempt < kNameAttempts && error == EEXIST; ++attempt) {
        std::string name = stem;
        name.append(RandomSuffix());
        const SignalsHeld held;
        const int slot = RegisterTemporaryFile(folder_fd_, name.c_str());
        do {
            fd_ = ::openat(folder_fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        } while (fd_ < 0 && errno == EINTR);
        if (fd_ >= 0) {
            temp_slot_ = slot;
            temp_name_ = std::move(name);
            temp_path_ = JoinPath(folder_path_, temp_name_);
            return;
        }
        error = errno;
        UnregisterTemporaryFile(slot);
    }
    if (!replacing) {
        Fail(error);
    }
    Fail("cannot create a temporary file in its folder: " + SystemReason(error));
}

void LineWriter::RemoveTemporary() noexcept {
    if (!temp_name_.empty()) {
        ::unlinkat(folder_fd_, temp_name_.c_str(), 0);
        temp_name_.clear();
        temp_path_.clear();
    }
    UnregisterTemporaryFile(std::exchange(temp_slot_, -1));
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
      temp_path_(std::exchange(other.temp_path_, {})),
      folder_fd_(std::exchange(other.folder_fd_, -1)),
      folder_syncable_(other.folder_syncable_),
      folder_path_(std::move(other.folder_path_)),
      target_name_(std::move(other.target_name_)),
      temp_name_(std::exchange(other.temp_name_, {})),
      temp_slot_(std::exchange(other.temp_slot_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      line_end_(other.line_end_),
      committed_(std::exchange(other.committed_, true)),
      buffer_(std::move(other.buffer_)),
      used_(std::exchange(other.used_, 0)),
      direct_(other.direct_),
      owns_fd_(other.owns_fd_),
      failed_(other.failed_),
      open_(std::exchange(other.open_, false)) {}

LineWriter::~LineWriter() {
    if (fd_ >= 0 && owns_fd_) {
        ::close(fd_);
    }
    RemoveTemporary();
    if (folder_fd_ >= 0) {
        ::close(folder_fd_);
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
    if (::renameat(folder_fd_, temp_name_.c_str(), folder_fd_, target_name_.c_str()) != 0) {
        failed_ = true;
        Fail(errno);
    }
    committed_ = true;
    temp_name_.clear();
    temp_path_.clear();
    UnregisterTemporaryFile(std::exchange(temp_slot_, -1));
    // Make the rename itself durable. File systems that cannot sync a
    // folder say EINVAL; that is no failure of the output.
    if (folder_syncable_ && ::fsync(folder_fd_) != 0 && errno != EINVAL && errno != EROFS) {
        Fail(errno);
    }
}

}  // namespace brisk

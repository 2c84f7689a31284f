// The output file writer. A regular target is written to a temporary file in
// its own folder, synced and renamed over it; anything else that already
// exists under the name (a device such as /dev/null, a FIFO) is written
// directly, since renaming over it would replace the node itself.
#include "word_output/line_writer.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <utility>

#include "word_output/termination_cleanup.h"

namespace brisk {

OutputError::OutputError(std::string path, std::string reason, bool replaced)
    : std::runtime_error(path + ": " + reason),
      path_(std::move(path)),
      reason_(std::move(reason)),
      replaced_(replaced) {}

namespace {

// Lines are gathered into a buffer of this size and written in one request.
constexpr std::size_t kBufferSize = std::size_t{1} << 20;
// A single write(2) moves at most about 2 GiB on Linux.
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;
// The temporary file's writeback to the disk is started every this many
// bytes, so that the sync of Commit waits for the last stretch only.
constexpr std::uint64_t kWritebackStep = std::uint64_t{8} << 20;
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

// The kernel's protections for sticky world-writable folders such as /tmp,
// as /proc/sys/fs says they are set. Read at each use: they may change while
// the program runs. A setting that cannot be read counts as on.
int ProtectionLevel(const char* name) {
    const std::string path = std::string("/proc/sys/fs/") + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 1;
    }
    char text[16] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    return n > 0 && text[0] >= '0' && text[0] <= '9' ? text[0] - '0' : 1;
}

// fs.protected_symlinks: the kernel follows a link in a sticky
// world-writable folder only when the link belongs to the follower or to
// the folder's owner. EACCES when it would refuse, else 0.
int MayFollowLink(int folderFd, const struct stat& link) {
    if (link.st_uid == ::geteuid() || ProtectionLevel("protected_symlinks") == 0) {
        return 0;
    }
    struct stat folder {};
    if (::fstat(folderFd, &folder) != 0) {
        return errno;
    }
    const mode_t sticky = S_ISVTX | S_IWOTH;
    if ((folder.st_mode & sticky) != sticky || folder.st_uid == link.st_uid) {
        return 0;
    }
    return EACCES;
}

// fs.protected_regular and fs.protected_fifos: an O_CREAT open of an existing
// file or FIFO in a sticky folder is refused when it belongs neither to the
// opener nor to the folder's owner, in a world-writable folder at level 1 and
// in a group-writable one too at level 2. The writer replaces a file by a
// rename, not by such an open, so it asks the same question itself.
// EACCES when the kernel would refuse, else 0.
int MayOpenWithCreate(int folderFd, const struct stat& file) {
    const char* setting = S_ISREG(file.st_mode)    ? "protected_regular"
                          : S_ISFIFO(file.st_mode) ? "protected_fifos"
                                                   : nullptr;
    if (setting == nullptr || file.st_uid == ::geteuid()) {
        return 0;
    }
    struct stat folder {};
    if (::fstat(folderFd, &folder) != 0) {
        return errno;
    }
    if ((folder.st_mode & S_ISVTX) == 0 || folder.st_uid == file.st_uid) {
        return 0;
    }
    const int level = ProtectionLevel(setting);
    if (level >= 1 && (folder.st_mode & S_IWOTH) != 0) {
        return EACCES;
    }
    if (level >= 2 && (folder.st_mode & S_IWGRP) != 0) {
        return EACCES;
    }
    return 0;
}

// Standard descriptors that hold a stand-in (see MarkStandInDescriptor), one bit each.
std::atomic<unsigned> g_standIns{0};

// Whether writers try a nameless temporary first (SetNamelessTemporaries).
std::atomic<bool> g_nameless{true};

// The path through which the kernel lets a process link the file open as
// `fd` under a name: its entry in /proc/self/fd.
std::string DescriptorPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

// Whether a nameless file open as `fd` can be given a name later: its entry
// in /proc/self/fd leads to it (/proc is mounted), or this process may link
// a descriptor itself (AT_EMPTY_PATH, which needs CAP_DAC_READ_SEARCH; that
// cannot be asked without a link, so only the first is checked here).
bool CanNameLater(int fd) {
    struct stat open {};
    struct stat led {};
    return ::fstat(fd, &open) == 0 && ::stat(DescriptorPath(fd).c_str(), &led) == 0 &&
           open.st_dev == led.st_dev && open.st_ino == led.st_ino;
}

// Whether `folderFd` is this process's own folder of descriptors, which
// /dev/fd, /dev/stdin, /dev/stdout and /dev/stderr lead to.
bool IsOwnDescriptorFolder(int folderFd) {
    struct stat folder {};
    if (::fstat(folderFd, &folder) != 0) {
        return false;
    }
    for (const char* own : {"/proc/self/fd", "/proc/thread-self/fd"}) {
        struct stat info {};
        if (::stat(own, &info) == 0 && info.st_dev == folder.st_dev &&
            info.st_ino == folder.st_ino) {
            return true;
        }
    }
    return false;
}

// A name in /proc/self/fd that is one of the marked stand-ins.
bool IsStandIn(const std::string& name) {
    const unsigned marked = g_standIns.load(std::memory_order_relaxed);
    return name.size() == 1 && name[0] >= '0' && name[0] <= '2' &&
           (marked & (1U << (name[0] - '0'))) != 0;
}

// Where a path leads: its folder open, the name in it (links followed as the
// kernel would follow them) and what is there.
struct Resolved {
    Resolved() = default;
    Resolved(const Resolved&) = delete;
    Resolved& operator=(const Resolved&) = delete;
    ~Resolved() {
        if (folderFd >= 0) {
            ::close(folderFd);
        }
    }
    int folderFd = -1;
    bool syncable = false;
    std::string folderPath;
    std::string name;
    struct stat info {};
    bool exists = false;
};

// Follows `path` link by link from the descriptor of the folder that holds
// each link, so that what is checked is what is used: a link is followed
// only where the kernel would follow it, and a link of /proc (the
// descriptors that /dev/stdout and its kin lead to) is left to the kernel
// unless it leads to a regular file, whose own name is then followed.
// Returns 0 or the error that ends the walk.
int Resolve(const std::string& path, Resolved& out) {
    out.folderPath = FolderOf(path);
    out.name = NameOf(path);
    out.folderFd = OpenFolder(AT_FDCWD, out.folderPath, out.syncable);
    if (out.folderFd < 0) {
        return errno;
    }
    for (int hops = 0;; ++hops) {
        out.exists = false;
        if (::fstatat(out.folderFd, out.name.c_str(), &out.info, AT_SYMLINK_NOFOLLOW) != 0) {
            return errno == ENOENT ? 0 : errno;
        }
        out.exists = true;
        if (!S_ISLNK(out.info.st_mode)) {
            return 0;
        }
        if (hops == kMaxLinks) {
            return ELOOP;
        }
        if (const int error = MayFollowLink(out.folderFd, out.info); error != 0) {
            return error;
        }
        struct statfs where {};
        if (::fstatfs(out.folderFd, &where) == 0 && where.f_type == PROC_SUPER_MAGIC) {
            if (IsStandIn(out.name) && IsOwnDescriptorFolder(out.folderFd)) {
                return EBADF;
            }
            struct stat led {};
            if (::fstatat(out.folderFd, out.name.c_str(), &led, 0) != 0) {
                return errno;
            }
            if (!S_ISREG(led.st_mode)) {
                // A pipe, a terminal, a device: only the kernel can open it.
                out.info = led;
                return 0;
            }
        }
        std::string to;
        try {
            to = ReadLinkAt(out.folderFd, out.name);
        } catch (const std::system_error& e) {
            return e.code().value();
        }
        if (to.empty()) {
            return ENOENT;
        }
        if (to.back() == '/') {
            return EISDIR;
        }
        const bool absolute = to.front() == '/';
        const std::string folder = FolderOf(to);
        bool syncable = false;
        const int next = OpenFolder(absolute ? AT_FDCWD : out.folderFd, folder, syncable);
        if (next < 0) {
            return errno;
        }
        ::close(out.folderFd);
        out.folderFd = next;
        out.syncable = syncable;
        if (absolute) {
            out.folderPath = folder;
        } else if (folder != ".") {
            out.folderPath = JoinPath(out.folderPath, folder);
        }
        out.name = NameOf(to);
    }
}

}  // namespace

void SetNamelessTemporaries(bool on) noexcept {
    g_nameless.store(on, std::memory_order_relaxed);
}

void MarkStandInDescriptor(int fd) noexcept {
    if (fd >= 0 && fd <= 2) {
        g_standIns.fetch_or(1U << fd, std::memory_order_relaxed);
    }
}

bool NamesStandInDescriptor(const std::string& path) {
    if (path.empty() || path.back() == '/') {
        return false;
    }
    Resolved target;
    return Resolve(path, target) == EBADF;
}

LineWriter::LineWriter(std::string path, LineEnd lineEnd)
    : path_(std::move(path)), line_end_(lineEnd) {
    if (path_.empty()) {
        Fail(ENOENT);
    }
    if (path_.back() == '/') {
        Fail(EISDIR);
    }
    Resolved target;
    if (const int error = Resolve(path_, target); error != 0) {
        Fail(error);
    }
    folder_fd_ = std::exchange(target.folderFd, -1);
    folder_syncable_ = target.syncable;
    folder_path_ = std::move(target.folderPath);
    target_name_ = std::move(target.name);
    const struct stat& info = target.info;

    mode_t mode = 0666;
    if (target.exists) {
        if (S_ISDIR(info.st_mode)) {
            Fail(EISDIR);
        }
        if (const int error = MayOpenWithCreate(folder_fd_, info); error != 0) {
            Fail(error);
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
    // The buffer before the temporary file: when memory runs out, no file
    // has been made that the failed constructor would leave behind.
    buffer_.resize(kBufferSize);
    CreateTemporary(target.exists ? 0600 : 0666, target.exists);
    if (target.exists) {
        // Keep the owner where we may (root replacing another user's file)
        // and the extended attributes while the temporary is still ours to
        // write; the mode last, since a change of owner clears set-id bits
        // (an ACL, if any, already agrees with it).
        static_cast<void>(::fchown(fd_, info.st_uid, info.st_gid));
        KeepExtendedAttributes();
        if (::fchmod(fd_, mode) != 0 && errno != EPERM && errno != EOPNOTSUPP) {
            Fail(errno);
        }
    }
    open_ = true;
}

// The temporary is created in the target's folder without a name
// (O_TMPFILE), so that nothing of it can outlast the process, however it
// ends (SIGKILL, the OOM killer, a power cut); Commit names it just before
// the rename. Where the file system refuses nameless files, or the name could
// not be given later, it gets a hidden name beside the target at once,
// registered for the termination cleanup before it is created: a signal that
// arrives between the two then finds the name and removes the file, or finds
// no file yet. A new file is created with mode 0666 so that the umask or the
// folder's default ACL shape it exactly as they shape any new file; a file
// that replaces another starts private and takes the old mode once its owner
// is set.
void LineWriter::CreateTemporary(mode_t mode, bool replacing) {
    if (g_nameless.load(std::memory_order_relaxed)) {
        do {
            fd_ = ::openat(folder_fd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        } while (fd_ < 0 && errno == EINTR);
        if (fd_ >= 0 && CanNameLater(fd_)) {
            nameless_ = true;
            return;
        }
        // Any refusal (EOPNOTSUPP, EISDIR from an old kernel, or the
        // folder's own error) goes to the named file, whose error is then
        // the one reported.
        if (fd_ >= 0) {
            ::close(std::exchange(fd_, -1));
        }
    }
    int error = EEXIST;
    for (int attempt = 0; attempt < kNameAttempts && error == EEXIST; ++attempt) {
        std::string name = TemporaryName();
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

std::string LineWriter::TemporaryName() const {
    std::string name(1, '.');
    name.append(target_name_, 0, kNameKept);
    name.append(".brisk-");
    name.append(RandomSuffix());
    return name;
}

// Gives the nameless temporary a hidden name beside the target, registered
// for the termination cleanup as the named one is: through /proc/self/fd, or
// else by the descriptor itself where the process may. Returns 0 or the error.
int LineWriter::NameTemporary() {
    const std::string byDescriptor = DescriptorPath(fd_);
    int error = EEXIST;
    for (int attempt = 0; attempt < kNameAttempts && error == EEXIST; ++attempt) {
        std::string name = TemporaryName();
        const SignalsHeld held;
        const int slot = RegisterTemporaryFile(folder_fd_, name.c_str());
        int linked =
            ::linkat(AT_FDCWD, byDescriptor.c_str(), folder_fd_, name.c_str(), AT_SYMLINK_FOLLOW);
        if (linked != 0 && errno == ENOENT) {
            linked = ::linkat(fd_, "", folder_fd_, name.c_str(), AT_EMPTY_PATH);
        }
        if (linked == 0) {
            temp_slot_ = slot;
            temp_name_ = std::move(name);
            temp_path_ = JoinPath(folder_path_, temp_name_);
            nameless_ = false;
            return 0;
        }
        error = errno;
        UnregisterTemporaryFile(slot);
    }
    return error;
}

// The replaced file's extended attributes, ACLs (system.posix_acl_*)
// included, go onto the temporary, as a careful editor's atomic save keeps
// them. An ACL that the temporary took from its folder's default ACL, where
// the old file had none, goes. Attributes that only a privileged process may
// set (security.*, trusted.*) are kept where we may; any other that cannot be
// kept ends the run before it starts.
void LineWriter::KeepExtendedAttributes() {
    // By a descriptor when the file may be read, else by its name in our
    // folder's descriptor.
    const int source = ::openat(folder_fd_, target_name_.c_str(),
                                O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    const std::string byName = "/proc/self/fd/" + std::to_string(folder_fd_) + "/" + target_name_;
    struct SourceCloser {
        int fd;
        ~SourceCloser() {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    } closer{source};
    const auto list = [&](char* names, std::size_t size) {
        return source >= 0 ? ::flistxattr(source, names, size)
                           : ::llistxattr(byName.c_str(), names, size);
    };
    const auto get = [&](const char* name, void* value, std::size_t size) {
        return source >= 0 ? ::fgetxattr(source, name, value, size)
                           : ::lgetxattr(byName.c_str(), name, value, size);
    };

    std::string names;
    for (;;) {
        const ssize_t size = list(nullptr, 0);
        if (size < 0) {
            if (errno == ENOTSUP) {
                return;  // no file here can have any
            }
            Fail("cannot read its extended attributes: " + SystemReason(errno));
        }
        names.resize(static_cast<std::size_t>(size));
        const ssize_t got = list(names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<std::size_t>(got));
            break;
        }
        if (errno != ERANGE) {
            Fail("cannot read its extended attributes: " + SystemReason(errno));
        }
    }

    bool hasAccessAcl = false;
    std::string value;
    for (std::size_t at = 0; at < names.size();) {
        const std::string name(names.c_str() + at);
        at += name.size() + 1;
        if (name.empty()) {
            continue;
        }
        hasAccessAcl = hasAccessAcl || name == "system.posix_acl_access";
        ssize_t size = -1;
        do {
            size = get(name.c_str(), nullptr, 0);
            if (size < 0) {
                break;
            }
            value.resize(static_cast<std::size_t>(size));
            size = get(name.c_str(), value.data(), value.size());
        } while (size < 0 && errno == ERANGE);
        if (size < 0) {
            if (errno == ENODATA) {
                continue;  // removed meanwhile
            }
            Fail("cannot read its extended attribute " + name + ": " + SystemReason(errno));
        }
        value.resize(static_cast<std::size_t>(size));
        if (::fsetxattr(fd_, name.c_str(), value.data(), value.size(), 0) != 0) {
            const bool privileged = name.starts_with("security.") || name.starts_with("trusted.");
            if (privileged && (errno == EPERM || errno == EACCES || errno == ENOTSUP)) {
                continue;
            }
            Fail("cannot keep its extended attribute " + name + ": " + SystemReason(errno));
        }
    }
    if (!hasAccessAcl) {
        static_cast<void>(::fremovexattr(fd_, "system.posix_acl_access"));
    }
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
      nameless_(std::exchange(other.nameless_, false)),
      fd_(std::exchange(other.fd_, -1)),
      line_end_(other.line_end_),
      committed_(std::exchange(other.committed_, true)),
      buffer_(std::move(other.buffer_)),
      used_(std::exchange(other.used_, 0)),
      direct_(other.direct_),
      owns_fd_(other.owns_fd_),
      failed_(other.failed_),
      open_(std::exchange(other.open_, false)),
      written_(other.written_),
      flushing_(other.flushing_) {}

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
        written_ += static_cast<std::uint64_t>(put);
    }
    if (!direct_ && written_ - flushing_ >= kWritebackStep) {
        // Only a start: it reports nothing, and the sync of Commit still
        // waits for every byte and reports any failure.
        (void)::sync_file_range(fd_, static_cast<off_t>(flushing_),
                                static_cast<off_t>(written_ - flushing_), SYNC_FILE_RANGE_WRITE);
        flushing_ = written_;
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
    const std::string_view end = LineEndBytes(line_end_);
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
    if (nameless_) {
        if (const int error = NameTemporary(); error != 0) {
            failed_ = true;
            Fail(error);
        }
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
    // folder say EINVAL; that is no failure of the output. Any other failure
    // is one, but the output is replaced by now and must be reported so.
    if (folder_syncable_ && ::fsync(folder_fd_) != 0 && errno != EINVAL && errno != EROFS) {
        throw OutputError(path_,
                          "the new output is in place, but its durability is not confirmed: "
                          "syncing its folder failed: " +
                              SystemReason(errno),
                          true);
    }
}

}  // namespace brisk

// modGeneral: FileExists, ReadTextFile and SplitText.
#include "word_input/mod_general.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "word_input/code_page.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace brisk {

ReadError::ReadError(std::string path, std::string reason)
    : std::runtime_error(path + ": " + reason),
      path_(std::move(path)),
      reason_(std::move(reason)) {}

bool FileExists(const std::string& path) noexcept {
    if (path.empty()) {
        return false;
    }
    try {
        std::error_code ec;
        // The path's bytes go to the file system as they are (UTF-8 names).
        return std::filesystem::exists(std::filesystem::path(path), ec) && !ec;
    } catch (...) {  // building the path object can allocate
        return false;
    }
}

namespace {

std::string SystemReason(int error) {
    return std::system_category().message(error);
}

// Closes a descriptor when the read is over, whatever way it ends.
class FileHandle {
public:
    explicit FileHandle(int fd) noexcept : fd_(fd) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

// One read(2) that retries on EINTR; returns the byte count, 0 at the end,
// or throws ReadError.
std::size_t ReadSome(int fd, char* into, std::size_t want, const std::string& name) {
    // A single read(2) never moves more than about 2 GiB on Linux.
    constexpr std::size_t kMaxChunk = std::size_t{1} << 30;
    for (;;) {
        const ssize_t got = ::read(fd, into, std::min(want, kMaxChunk));
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        if (errno != EINTR) {
            throw ReadError(name, SystemReason(errno));
        }
    }
}

// Reads to the end into a growing buffer: for pipes, FIFOs, devices and
// pseudo files, which have no usable size up front.
Text ReadToEnd(int fd, const std::string& name) {
    std::vector<char> buffer;
    std::size_t used = 0;
    buffer.resize(std::size_t{1} << 16);
    for (;;) {
        if (used == buffer.size()) {
            buffer.resize(buffer.size() * 2);
        }
        const std::size_t got = ReadSome(fd, buffer.data() + used, buffer.size() - used, name);
        if (got == 0) {
            break;
        }
        used += got;
    }
    Text text(used);
    if (used != 0) {
        std::memcpy(text.data(), buffer.data(), used);
    }
    return text;
}

Text ReadWhole(const std::string& path) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        throw ReadError(path, SystemReason(errno));
    }
    FileHandle file(fd);

    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        throw ReadError(path, SystemReason(errno));
    }
    if (S_ISDIR(info.st_mode)) {
        throw ReadError(path, SystemReason(EISDIR));
    }
    // A regular file of size 0 may still be a pseudo file with contents
    // (/proc); read that, like every non-regular input, to its end.
    if (!S_ISREG(info.st_mode) || info.st_size == 0) {
        return ReadToEnd(fd, path);
    }

    // The size in 64 bits: a file over 2 GiB loads like any other.
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size > std::numeric_limits<std::size_t>::max() / 2) {
        throw std::bad_alloc();
    }
    Text text(static_cast<std::size_t>(size));
    std::size_t done = 0;
    while (done < text.size()) {
        const std::size_t got = ReadSome(fd, text.data() + done, text.size() - done, path);
        if (got == 0) {
            // The file shrank while it was read: its text is not whole.
            throw ReadError(path, "the file became shorter while it was read");
        }
        done += got;
    }
    return text;
}

}  // namespace

void ReadTextFile(const std::string& path, Text& text) {
    text = ReadWhole(path);  // the caller's text changes only on success
}

std::shared_ptr<const Text> ReadTextFile(const std::string& path) {
    return std::make_shared<const Text>(ReadWhole(path));
}

std::shared_ptr<const Text> ReadTextStream(int fd, const std::string& nameForErrors) {
    return std::make_shared<const Text>(ReadToEnd(fd, nameForErrors));
}

namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// Finds a byte pattern in the text: the smallest position >= from where it
// occurs, or kNone. A pattern of no bytes (a code that the code page lacks)
// never occurs.
class Finder {
public:
    Finder(std::string_view text, std::optional<std::string> pattern)
        : text_(text),
          pattern_(pattern ? std::move(*pattern) : std::string()),
          never_(!pattern || pattern_.empty()) {}

    std::size_t size() const noexcept { return pattern_.size(); }
    bool never() const noexcept { return never_; }

    std::size_t operator()(std::size_t from) const noexcept {
        const std::size_t m = pattern_.size();
        if (never_ || from > text_.size() || text_.size() - from < m) {
            return kNone;
        }
        const char* base = text_.data();
        const void* hit = nullptr;
        if (m == 1) {
            hit = std::memchr(base + from, pattern_[0], text_.size() - from);
        } else {
            hit = ::memmem(base + from, text_.size() - from, pattern_.data(), m);
        }
        return hit == nullptr ? kNone
                              : static_cast<std::size_t>(static_cast<const char*>(hit) - base);
    }

private:
    std::string_view text_;
    std::string pattern_;
    bool never_;
};

// Calls cut(p) for the cuts of a one- or two-byte delimiter without a
// qualifier, in rising order, until cut returns false. A cut occurrence is
// never overlapped by the next one. Sixteen positions per step: this is the
// CR LF split of every load.
template <class Cut>
void ScanShortDelimiter(std::string_view text, std::string_view delimiter, Cut&& cut) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    const std::size_t m = delimiter.size();
    const auto d0 = static_cast<unsigned char>(delimiter[0]);
    const auto d1 = static_cast<unsigned char>(m == 2 ? delimiter[1] : 0);
    if (n < m) {
        return;
    }
    const std::size_t last = n - m;  // last position where the delimiter fits
    std::size_t next = 0;            // first position a new cut may take
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i first = _mm_set1_epi8(static_cast<char>(d0));
    const __m128i second = _mm_set1_epi8(static_cast<char>(d1));
    // Block i covers positions i .. i + 15; it reads bytes up to i + 15 + (m - 1).
    for (; i + 16 <= last + 1; i += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, first)));
        if (m == 2 && mask != 0) {
            const __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 1));
            mask &= static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(after, second)));
        }
        while (mask != 0) {
            const std::size_t p = i + static_cast<std::size_t>(__builtin_ctz(mask));
            mask &= mask - 1;
            if (p >= next) {
                if (!cut(p)) {
                    return;
                }
                next = p + m;
            }
        }
    }
#endif
    for (; i <= last; ++i) {
        if (s[i] == d0 && (m == 1 || s[i + 1] == d1) && i >= next) {
            if (!cut(i)) {
                return;
            }
            next = i + m;
        }
    }
}

// Calls cut(p) for every accepted delimiter occurrence, in rising order,
// until cut returns false (the limit is reached).
template <class Cut>
void FindCuts(std::string_view text, const Finder& delimiter, const Finder& qualifier,
              std::string_view delimiterBytes, Cut&& cut) {
    if (delimiter.never()) {
        return;
    }
    const std::size_t m = delimiter.size();
    if (qualifier.never()) {
        if (m <= 2) {
            ScanShortDelimiter(text, delimiterBytes, cut);
            return;
        }
        for (std::size_t c = delimiter(0); c != kNone; c = delimiter(c + m)) {
            if (!cut(c)) {
                return;
            }
        }
        return;
    }
    // With a qualifier: a qualifier occurrence that begins before the end of
    // the next delimiter occurrence opens a quoted stretch, which its next
    // occurrence closes; delimiters that begin before the end of the closing
    // qualifier are passed over. An opening qualifier without a partner is
    // disregarded, and then so is every later one.
    const std::size_t k = qualifier.size();
    std::size_t c = delimiter(0);
    std::size_t q = qualifier(0);
    while (c != kNone) {
        if (q != kNone && q < c + m) {
            const std::size_t q2 = qualifier(q + k);
            if (q2 == kNone) {
                q = kNone;
                continue;
            }
            c = delimiter(q2 + k);
            if (c == kNone) {
                break;
            }
            q = qualifier(q2 + k);
            continue;
        }
        if (!cut(c)) {
            return;
        }
        c = delimiter(c + m);
    }
}

}  // namespace

void SplitText(const std::shared_ptr<const Text>& source, WordList& result,
               std::u16string_view delimiter, std::int32_t limit, std::int32_t compareMode,
               std::u16string_view qualifier) {
    // Every compare mode matches code for code: the codes are the bytes.
    static_cast<void>(compareMode);
    if (!source || source->empty() || delimiter.empty() || (limit <= 0 && limit != -1)) {
        result = WordList(nullptr, 0);
        return;
    }
    const std::string_view text = source->view();
    std::optional<std::string> delimiterBytes = EncodeCodePage(delimiter);
    const std::string pattern = delimiterBytes.value_or(std::string());
    const Finder findDelimiter(text, std::move(delimiterBytes));
    const Finder findQualifier(text, qualifier.empty() ? std::nullopt : EncodeCodePage(qualifier));
    const std::uint64_t most =
        limit == -1 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(limit);

    // The cuts are found twice, counted and then filled in, rather than kept
    // in a store of their own: for CR LF such a store would take several
    // times the memory of the whole file.
    std::uint64_t cuts = 0;
    FindCuts(text, findDelimiter, findQualifier, pattern, [&](std::size_t) {
        ++cuts;
        return cuts < most;
    });
    if (cuts >= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        throw TooManyLinesError(cuts + 1);
    }

    const auto t = static_cast<std::int32_t>(cuts);
    WordList pieces(source, static_cast<std::size_t>(t) + 1);
    const std::size_t m = pattern.size();
    std::int32_t i = 0;
    std::size_t start = 0;  // where the current piece begins
    if (t > 0) {
        FindCuts(text, findDelimiter, findQualifier, pattern, [&](std::size_t c) {
            pieces.SetPiece(i, start, c - start);
            start = c + m;
            ++i;
            return i < t;
        });
    }
    pieces.SetPiece(t, start, text.size() - start);
    result = std::move(pieces);
}

}  // namespace brisk

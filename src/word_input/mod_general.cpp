// modGeneral: FileExists, ReadTextFile and SplitText.
#include "word_input/mod_general.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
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

// The one- and two-byte delimiters without a qualifier, CR LF among them:
// the split of every load. Sixty-four positions are tested per step, and the
// positions where the delimiter begins are taken from a bit mask.
struct ShortDelimiter {
    unsigned char first;
    unsigned char second;  // two-byte delimiters only
};

#if defined(__SSE2__)
// Sixteen byte counters in one register.
using ByteLanes = unsigned char __attribute__((vector_size(16)));

// Bit j set: the delimiter begins at position i + j, for j from 0 to 63.
// Reads bytes i .. i + 63 (and i + 64 for a pair). No branch: on a word list
// nearly every block holds a line end.
template <bool kPair>
inline std::uint64_t BlockMask(const unsigned char* s, std::size_t i, __m128i first,
                               __m128i second) {
    std::uint64_t mask = 0;
    for (unsigned part = 0; part < 4; ++part) {
        const auto* at = s + i + 16 * part;
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        __m128i hit = _mm_cmpeq_epi8(block, first);
        if constexpr (kPair) {
            const __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1));
            hit = _mm_and_si128(hit, _mm_cmpeq_epi8(after, second));
        }
        mask |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(hit)))
                << (16 * part);
    }
    return mask;
}
#endif

// Calls cut(p) for the cuts in rising order until cut returns false. Only a
// pair of equal bytes (kMayOverlap) can overlap itself; a cut occurrence is
// never overlapped by the next one.
template <bool kPair, bool kMayOverlap, class Cut>
void ScanShort(std::string_view text, ShortDelimiter d, Cut&& cut) {
    constexpr std::size_t m = kPair ? 2 : 1;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    if (n < m) {
        return;
    }
    const std::size_t last = n - m;  // last position where the delimiter fits
    std::size_t next = 0;            // first position a new cut may take
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i first = _mm_set1_epi8(static_cast<char>(d.first));
    const __m128i second = _mm_set1_epi8(static_cast<char>(d.second));
    for (; i + 64 <= last + 1; i += 64) {
        for (std::uint64_t mask = BlockMask<kPair>(s, i, first, second); mask != 0;
             mask &= mask - 1) {
            const std::size_t p = i + static_cast<std::size_t>(__builtin_ctzll(mask));
            if (!kMayOverlap || p >= next) {
                if (!cut(p)) {
                    return;
                }
                next = p + m;
            }
        }
    }
#endif
    for (; i <= last; ++i) {
        if (s[i] == d.first && (!kPair || s[i + 1] == d.second) && (!kMayOverlap || i >= next)) {
            if (!cut(i)) {
                return;
            }
            next = i + m;
        }
    }
}

// The number of occurrences of a delimiter that cannot overlap itself.
template <bool kPair>
std::uint64_t CountShort(std::string_view text, ShortDelimiter d) {
    constexpr std::size_t m = kPair ? 2 : 1;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    if (n < m) {
        return 0;
    }
    const std::size_t last = n - m;
    std::uint64_t count = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i first = _mm_set1_epi8(static_cast<char>(d.first));
    const __m128i second = _mm_set1_epi8(static_cast<char>(d.second));
    // Each byte lane counts its hits (a hit is -1, subtracted) for at most
    // 255 steps; then the lanes are summed into the total.
    const __m128i zero = _mm_setzero_si128();
    while (i + 16 <= last + 1) {
        __m128i lanes = zero;
        for (unsigned step = 0; step < 255 && i + 16 <= last + 1; ++step, i += 16) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
            __m128i hit = _mm_cmpeq_epi8(block, first);
            if constexpr (kPair) {
                const __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 1));
                hit = _mm_and_si128(hit, _mm_cmpeq_epi8(after, second));
            }
            lanes = std::bit_cast<__m128i>(std::bit_cast<ByteLanes>(lanes) -
                                           std::bit_cast<ByteLanes>(hit));
        }
        const __m128i sums = _mm_sad_epu8(lanes, zero);
        count += static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
                 static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    }
#endif
    for (; i <= last; ++i) {
        count += (s[i] == d.first && (!kPair || s[i + 1] == d.second)) ? 1U : 0U;
    }
    return count;
}

// Fills the handles of the first t pieces of a one- or two-byte delimiter
// that cannot overlap itself, and returns where the last piece begins. The
// running values are locals whose address never escapes, so that they stay
// in registers across the stores into the handles.
template <bool kPair>
std::size_t FillShort(std::string_view text, ShortDelimiter d, WordList& pieces, std::int32_t t) {
    constexpr std::size_t m = kPair ? 2 : 1;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t last = text.size() - m;  // t > 0, so the delimiter fits
    std::size_t start = 0;
    std::int32_t piece = 0;
    auto cut = [&pieces](std::int32_t at, std::size_t from, std::size_t to) {
        pieces.SetPiece(at, from, to - from);
    };
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i first = _mm_set1_epi8(static_cast<char>(d.first));
    const __m128i second = _mm_set1_epi8(static_cast<char>(d.second));
    for (; i + 64 <= last + 1; i += 64) {
        for (std::uint64_t mask = BlockMask<kPair>(s, i, first, second); mask != 0;
             mask &= mask - 1) {
            const std::size_t p = i + static_cast<std::size_t>(__builtin_ctzll(mask));
            cut(piece, start, p);
            start = p + m;
            if (++piece == t) {
                return start;
            }
        }
    }
#endif
    for (; i <= last; ++i) {
        if (s[i] == d.first && (!kPair || s[i + 1] == d.second)) {
            cut(piece, start, i);
            start = i + m;
            if (++piece == t) {
                return start;
            }
        }
    }
    return start;
}

template <class Cut>
void ScanShortDelimiter(std::string_view text, std::string_view delimiter, Cut&& cut) {
    const ShortDelimiter d{static_cast<unsigned char>(delimiter[0]),
                           static_cast<unsigned char>(delimiter.size() == 2 ? delimiter[1] : 0)};
    if (delimiter.size() == 1) {
        ScanShort<false, false>(text, d, cut);
    } else if (d.first != d.second) {
        ScanShort<true, false>(text, d, cut);
    } else {
        ScanShort<true, true>(text, d, cut);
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
    const std::size_t m = pattern.size();
    const bool shortAndDistinct = !findDelimiter.never() && findQualifier.never() &&
                                  (m == 1 || (m == 2 && pattern[0] != pattern[1]));
    std::uint64_t cuts = 0;
    if (shortAndDistinct) {
        const ShortDelimiter d{static_cast<unsigned char>(pattern[0]),
                               static_cast<unsigned char>(m == 2 ? pattern[1] : 0)};
        cuts = std::min(m == 1 ? CountShort<false>(text, d) : CountShort<true>(text, d), most);
    } else {
        FindCuts(text, findDelimiter, findQualifier, pattern, [&](std::size_t) {
            ++cuts;
            return cuts < most;
        });
    }
    if (cuts >= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        throw TooManyLinesError(cuts + 1);
    }

    const auto t = static_cast<std::int32_t>(cuts);
    WordList pieces(source, static_cast<std::size_t>(t) + 1);
    auto setPiece = [&pieces](std::int32_t i, std::size_t offset, std::size_t length) {
        pieces.SetPiece(i, offset, length);
    };
    std::int32_t i = 0;
    std::size_t start = 0;  // where the current piece begins
    if (t > 0 && shortAndDistinct) {
        const ShortDelimiter d{static_cast<unsigned char>(pattern[0]),
                               static_cast<unsigned char>(m == 2 ? pattern[1] : 0)};
        start = m == 1 ? FillShort<false>(text, d, pieces, t) : FillShort<true>(text, d, pieces, t);
    } else if (t > 0) {
        FindCuts(text, findDelimiter, findQualifier, pattern, [&](std::size_t c) {
            setPiece(i, start, c - start);
            start = c + m;
            ++i;
            return i < t;
        });
    }
    setPiece(t, start, text.size() - start);
    result = std::move(pieces);
}

}  // namespace brisk

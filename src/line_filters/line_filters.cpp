// utf8proc is loaded with dlopen the first time a line that is not ASCII
// needs it, not linked: its tables would be mapped into every run, and the
// program must start under a small address-space limit (ulimit -v) to say
// "not enough memory" rather than fail in the loader.
#include "line_filters/line_filters.h"

#include <dlfcn.h>
#include <utf8proc.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace brisk::line_filters {

namespace {

// The functions of utf8proc that the filters call.
struct Utf8proc {
    decltype(&::utf8proc_iterate) iterate = nullptr;
    decltype(&::utf8proc_encode_char) encode = nullptr;
    decltype(&::utf8proc_decompose_char) decompose = nullptr;
    decltype(&::utf8proc_tolower) tolower = nullptr;
    decltype(&::utf8proc_toupper) toupper = nullptr;
};

// The library, loaded once; throws std::runtime_error when it cannot be.
const Utf8proc& Library() {
    static constexpr const char* kLibrary = "libutf8proc.so.2";
    static std::once_flag once;
    static Utf8proc library;
    static std::string failure;
    std::call_once(once, [] {
        void* handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* e = ::dlerror();
            failure = e != nullptr ? e : kLibrary;
            return;
        }
        bool all = true;
        const auto get = [&](auto& f, const char* name) {
            f = reinterpret_cast<std::remove_reference_t<decltype(f)>>(::dlsym(handle, name));
            all = all && f != nullptr;
        };
        get(library.iterate, "utf8proc_iterate");
        get(library.encode, "utf8proc_encode_char");
        get(library.decompose, "utf8proc_decompose_char");
        get(library.tolower, "utf8proc_tolower");
        get(library.toupper, "utf8proc_toupper");
        if (!all) {
            library = Utf8proc{};
            failure = std::string(kLibrary) + " lacks a function the case filters need";
        }
    });
    if (library.iterate == nullptr) {
        throw std::runtime_error("Unicode case mapping unavailable: " + failure);
    }
    return library;
}

bool IsAscii(std::string_view line) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(line.data());
    const std::size_t n = line.size();
    std::size_t i = 0;
    // Eight bytes a step: a word has a byte of 0x80 or more when its high bits are set.
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w = 0;
        std::memcpy(&w, p + i, 8);
        if ((w & kHighBits) != 0) {
            return false;
        }
    }
    for (; i < n; ++i) {
        if (p[i] >= 0x80) {
            return false;
        }
    }
    return true;
}

char AsciiLower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
char AsciiUpper(char c) noexcept {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

template <class F>
void AppendAscii(std::string_view line, std::string& out, F&& change) {
    const std::size_t at = out.size();
    out.append(line);
    for (std::size_t i = at; i < out.size(); ++i) {
        out[i] = change(out[i]);
    }
}

// Appends the code points of a valid UTF-8 line, each through `map`; false,
// with `out` as it was, when the line is not valid UTF-8.
bool AppendMapped(std::string_view line, std::string& out,
                  utf8proc_int32_t (*map)(utf8proc_int32_t)) {
    const Utf8proc& u = Library();
    const std::size_t at = out.size();
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(line.data());
    auto left = static_cast<utf8proc_ssize_t>(line.size());
    while (left > 0) {
        utf8proc_int32_t c = 0;
        const utf8proc_ssize_t n = u.iterate(p, left, &c);
        if (n <= 0) {
            out.resize(at);
            return false;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(map(c)));
        } else {
            utf8proc_uint8_t bytes[4];
            const utf8proc_ssize_t m = u.encode(map(c), bytes);
            out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(m));
        }
        p += n;
        left -= n;
    }
    return true;
}

// Simple case folding of one code point. utf8proc folds by the full
// mapping (statuses C and F); where that is one code point it is the simple
// one too. Where it is several (ß to "ss"), the simple folding is the
// status S mapping, which for every such code point is its simple lowercase
// mapping, except U+0130 İ, which has no S mapping and so folds to itself.
utf8proc_int32_t FoldOne(utf8proc_int32_t c) {
    if (c < 0x80) {
        return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
    }
    constexpr utf8proc_int32_t kCapitalIWithDot = 0x130;
    utf8proc_int32_t folded[4];
    int boundclass = UTF8PROC_BOUNDCLASS_START;
    const utf8proc_ssize_t n = Library().decompose(c, folded, 4, UTF8PROC_CASEFOLD, &boundclass);
    if (n == 1) {
        return folded[0];
    }
    return c == kCapitalIWithDot ? c : Library().tolower(c);
}

utf8proc_int32_t LowerOne(utf8proc_int32_t c) {
    return Library().tolower(c);
}
// utf8proc uppers ß to U+1E9E ẞ, where Unicode's simple mapping keeps it
// (its full mapping is "SS"); every other code point is uppered as Unicode
// maps it.
utf8proc_int32_t UpperOne(utf8proc_int32_t c) {
    constexpr utf8proc_int32_t kSharpS = 0xDF;
    return c == kSharpS ? c : Library().toupper(c);
}

void AppendCased(std::string_view line, std::string& out, utf8proc_int32_t (*map)(utf8proc_int32_t),
                 char (*ascii)(char) noexcept) {
    if (IsAscii(line) || !AppendMapped(line, out, map)) {
        AppendAscii(line, out, ascii);
    }
}

int HexValue(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

constexpr std::string_view kHexPrefix = "$HEX[";

}  // namespace

bool IsValidUtf8(std::string_view line) {
    if (IsAscii(line)) {
        return true;
    }
    const Utf8proc& u = Library();
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(line.data());
    auto left = static_cast<utf8proc_ssize_t>(line.size());
    while (left > 0) {
        utf8proc_int32_t c = 0;
        const utf8proc_ssize_t n = u.iterate(p, left, &c);
        if (n <= 0) {
            return false;
        }
        p += n;
        left -= n;
    }
    return true;
}

void AppendFolded(std::string_view line, std::string& out) {
    AppendCased(line, out, FoldOne, AsciiLower);
}

void AppendLower(std::string_view line, std::string& out) {
    AppendCased(line, out, LowerOne, AsciiLower);
}

void AppendUpper(std::string_view line, std::string& out) {
    AppendCased(line, out, UpperOne, AsciiUpper);
}

bool IsHexLine(std::string_view line) noexcept {
    if (line.size() < kHexPrefix.size() + 1 || (line.size() - kHexPrefix.size() - 1) % 2 != 0 ||
        !line.starts_with(kHexPrefix) || line.back() != ']') {
        return false;
    }
    for (std::size_t i = kHexPrefix.size(); i + 1 < line.size(); ++i) {
        if (HexValue(line[i]) < 0) {
            return false;
        }
    }
    return true;
}

bool AppendHexDecoded(std::string_view line, std::string& out) {
    if (!IsHexLine(line)) {
        return false;
    }
    for (std::size_t i = kHexPrefix.size(); i + 1 < line.size(); i += 2) {
        out.push_back(static_cast<char>(HexValue(line[i]) * 16 + HexValue(line[i + 1])));
    }
    return true;
}

std::size_t LengthOf(std::string_view line, bool hex) noexcept {
    return hex && IsHexLine(line) ? (line.size() - kHexPrefix.size() - 1) / 2 : line.size();
}

}  // namespace brisk::line_filters

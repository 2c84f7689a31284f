// Pure functions of one line, for the command line's filters: case folding
// and conversion, hashcat's $HEX[...] notation, and the length hashcat counts.
// No engine, no state: each takes a line (its bytes, without line end) and
// appends what it becomes to `out`, so that a caller reuses one buffer.
//
// Case: a line that is valid UTF-8 (utf8proc's test: no overlong form, no
// surrogate, nothing past U+10FFFF) is changed code point by code point
// through Unicode's simple mappings, one code point for one, so that it
// stays valid UTF-8; its length in bytes may change (the Kelvin sign K,
// three bytes, lowers to k, one; U+0250 ɐ, two bytes, uppers to U+2C6F Ɐ,
// three). A line that is not valid UTF-8 changes its ASCII letters only and
// keeps its length and every other byte.
//
// $HEX[...]: hashcat writes a word with bytes outside printable ASCII as
// "$HEX[" + two hexadecimal digits per byte + "]". A line decodes when it is
// exactly that: the prefix at its start, "]" at its end, an even number of
// digits between, each 0-9, a-f or A-F. "$HEX[]" is the empty word (hashcat
// reads it so). Anything else (an odd count, a non-hex digit, a blank, text
// after "]") is no $HEX[...] line: the line stands for itself. A decoded
// word is not decoded again.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brisk::line_filters {

// The case functions load utf8proc at their first line that is not ASCII,
// and throw std::runtime_error when it cannot be loaded.

// True when `line` is valid UTF-8 (ASCII included).
bool IsValidUtf8(std::string_view line);

// Unicode's simple case folding (CaseFolding.txt, statuses C and S): the
// key under which lines equal up to case meet. ASCII letters only for a line
// that is not valid UTF-8.
void AppendFolded(std::string_view line, std::string& out);

// The simple lowercase and uppercase mappings (UnicodeData.txt), for
// --lower and --upper; ASCII letters only for a line that is not valid UTF-8.
void AppendLower(std::string_view line, std::string& out);
void AppendUpper(std::string_view line, std::string& out);

// The bytes a $HEX[...] line encodes, appended to `out`; false, and `out`
// left as it was, for any other line.
bool AppendHexDecoded(std::string_view line, std::string& out);

// True when `line` is a well-formed $HEX[...] line (AppendHexDecoded would
// decode it).
bool IsHexLine(std::string_view line) noexcept;

// The length of a line in bytes, as hashcat counts a word: with `hex`, a
// $HEX[...] line counts the bytes it encodes.
std::size_t LengthOf(std::string_view line, bool hex) noexcept;

}  // namespace brisk::line_filters

// modGeneral: the existence test of a path, reading a whole file into one
// text, and cutting a text into a word list at a delimiter.
//
// Paths are in the file system's own name encoding (UTF-8 bytes here), never
// squeezed through the content code page. File contents travel as texts
// (text.h): one byte per character of the 8-bit code page.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "word_input/text.h"
#include "word_input/word_list.h"

namespace brisk {

// A file that could not be read; what() names the path and the system's reason.
class ReadError : public std::runtime_error {
  public:
    ReadError(std::string path, std::string reason);
    const std::string& path() const noexcept { return path_; }
    const std::string& reason() const noexcept { return reason_; }

  private:
    std::string path_;
    std::string reason_;
};

// True when the path names an existing file or folder; a path that cannot be
// tested answers false.
bool FileExists(const std::string& path) noexcept;

// Replaces `text` with the whole file, read in one piece. Throws ReadError
// when the file cannot be opened or read, std::bad_alloc when memory runs out.
void ReadTextFile(const std::string& path, Text& text);
std::shared_ptr<const Text> ReadTextFile(const std::string& path);

// Reads an open descriptor (standard input, a pipe) to its end into one text;
// the descriptor stays open. Throws ReadError naming `nameForErrors`,
// std::bad_alloc when memory runs out.
std::shared_ptr<const Text> ReadTextStream(int fd, const std::string& nameForErrors);

// Cuts `source` at every occurrence of `delimiter` into `result` (replaced as
// a whole, lower bound 0). limit -1 cuts everywhere, a positive limit at most
// that many times, any other limit gives the empty list. Delimiters that
// stand between a pair of `qualifier` occurrences are not cut (empty
// qualifier: no quoting). Every compare mode matches code for code. Throws
// TooManyLinesError when the pieces would not fit a signed 32-bit bound.
void SplitText(const std::shared_ptr<const Text>& source, WordList& result,
               std::u16string_view delimiter, std::int32_t limit, std::int32_t compareMode,
               std::u16string_view qualifier);

// The delimiter of the window's own call: CR LF.
inline constexpr std::u16string_view kCrLf = u"\r\n";

}  // namespace brisk

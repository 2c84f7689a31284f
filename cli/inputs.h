// The inputs of a run as the command line sees them: where each is cut into
// lines, and (until every mode runs on the hash engine) the joined word list
// that the window's engine sorts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "word_input/text.h"
#include "word_input/word_list.h"
#include "word_output/line_writer.h"

namespace brisk::cli {

// The line end of an input under --eol=auto: CR LF when its first LF follows
// a CR, LF when it follows anything else, nullopt when it holds no LF at all
// (it is then one line, whichever end it is cut at).
std::optional<LineEnd> DetectLineEnd(std::string_view bytes) noexcept;

// One input's bytes within a joined text, and how they are cut.
struct Segment {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    LineEnd lineEnd = LineEnd::Lf;
    // True in the window's run: a final line end begins an empty last line.
    // Otherwise it ends the last line, and an empty segment has no lines.
    bool finalEndBeginsEmptyLine = false;
};

// The word list of every segment's lines, in order, over `text`. Throws
// TooManyLinesError when they do not fit a signed 32-bit bound.
WordList CutSegments(const std::shared_ptr<const Text>& text, const std::vector<Segment>& segments);

}  // namespace brisk::cli

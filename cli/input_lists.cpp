/*
 * Replaces the names that options give indirectly by plain paths inside the Options. ExpandLists
 * takes the inputs from the names file, appends the paths of the exclude files, puts folders'
 * files in their place and last counts the uses of standard input. The order matters: a folder
 * named in an exclude file is expanded only because those files were read before, and the count
 * needs the final names. The first problem ends the work and is returned, with the Options perhaps
 * already changed in part.
 */
#include "cli/input_lists.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "word_input/mod_general.h"
#include "word_input/text.h"

namespace brisk::cli {

namespace {

// An empty path is shown as '' so that the message does not begin with a bare colon.
std::string Describe(const std::string& path) {
    return path == "-" ? "standard input" : path.empty() ? "''" : path;
}

// The whole of a file of names, or of standard input for "-".
std::shared_ptr<const Text> ReadNames(const std::string& path, bool standardInputClosed,
                                      std::optional<ListProblem>& problem) {
    // A null result always comes with `problem` set, which the callers rely on when they return
    // it. Only ReadError is turned into a problem; other exceptions pass through.
    try {
        if (path == "-") {
            if (standardInputClosed) {
                problem = ListProblem{kExitFailure,
                                      "standard input: " + std::string(std::strerror(EBADF))};
                return nullptr;
            }
            return ReadTextStream(STDIN_FILENO, "-");
        }
        return ReadTextFile(path);
    } catch (const ReadError& e) {
        problem = ListProblem{kExitFailure, Describe(path) + ": " + e.reason()};
    }
    return nullptr;
}

// Splits at every `separator`; a separator at the very end ends the last
// piece rather than beginning an empty one.
std::vector<std::string> Split(std::string_view text, char separator) {
    // "a,b," split at the comma gives a and b, "a,,b" keeps the empty piece in the middle, and
    // empty text gives no piece at all.
    std::vector<std::string> pieces;
    while (!text.empty()) {
        const std::size_t at = text.find(separator);
        pieces.emplace_back(text.substr(0, at));
        // Without the test for npos, at + 1 would wrap to 0, nothing would be removed and the loop
        // would never end.
        text.remove_prefix(at == std::string_view::npos ? text.size() : at + 1);
    }
    return pieces;
}

// The inputs named in the --files0-from file, checked as sort checks them.
std::optional<ListProblem> ReadInputNames(Options& o, bool standardInputClosed) {
    const std::string& from = *o.files0From;
    std::optional<ListProblem> problem;
    const std::shared_ptr<const Text> text = ReadNames(from, standardInputClosed, problem);
    if (!text) {
        return problem;
    }
    std::vector<std::string> names = Split(text->view(), '\0');
    if (names.empty()) {
        return ListProblem{kExitUsage, "no input from '" + from + "'"};
    }
    // A name of "-" is refused wherever the names come from. The position in the message counts
    // from 1.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == "-") {
            return ListProblem{kExitUsage,
                               "when reading file names from stdin, no file name of '-' allowed"};
        }
        if (names[i].empty()) {
            return ListProblem{
                kExitUsage, from + ":" + std::to_string(i + 1) + ": invalid zero-length file name"};
        }
    }
    // Reached only when each name has passed, so a bad name leaves o.inputs as it was. The names
    // replace the inputs rather than join them.
    o.inputs = std::move(names);
    return std::nullopt;
}

// The regular files of a folder, sorted by name; nullopt when it cannot be read.
std::optional<ListProblem> FilesOf(const std::string& folder, std::vector<std::string>& files) {
    namespace fs = std::filesystem;
    // The calls that take an error code report failure without throwing. `ec` belongs to the
    // listing and ends the loop; `kind` belongs to one entry, so a file that cannot be examined is
    // skipped and the listing goes on.
    std::error_code ec;
    std::vector<std::string> names;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        if (it->is_regular_file(kind)) {  // follows a symbolic link; a broken one is left out
            names.push_back(it->path().filename().string());
        }
    }
    // Tells a listing that failed midway from one that reached its end; the names gathered until
    // then are not used.
    if (ec) {
        return ListProblem{kExitFailure, folder + ": " + ec.message()};
    }
    // A folder is listed in no particular order, so the sort makes the result repeatable.
    std::sort(names.begin(), names.end());  // std::string compares bytes as unsigned values
    // Both "lists" and "lists/" give "lists/a.txt", without a doubled slash.
    const std::string prefix = folder.ends_with('/') ? folder : folder + "/";
    for (const std::string& name : names) {
        files.push_back(prefix + name);
    }
    return std::nullopt;
}

}  // namespace

std::optional<ListProblem> ExpandLists(Options& o, bool standardInputClosed) {
    if (o.files0From) {
        if (auto problem = ReadInputNames(o, standardInputClosed)) {
            return problem;
        }
    }
    for (const std::string& from : o.excludeFrom) {
        std::optional<ListProblem> problem;
        const std::shared_ptr<const Text> text = ReadNames(from, standardInputClosed, problem);
        if (!text) {
            return problem;
        }
        for (std::string& path : Split(text->view(), '\n')) {
            if (!path.empty()) {
                o.exclude.push_back(std::move(path));
            }
        }
    }
    // Built as a second vector because o.exclude is being walked. Files take the place of their
    // folder: a, dir, b becomes a, dir/1, dir/2, b.
    std::vector<std::string> lists;
    for (const std::string& path : o.exclude) {
        struct stat info {};
        // "-" is not looked up, so it means standard input even beside a folder of that name. A
        // path that stat cannot reach is kept as it stands, for the code that opens it to deal
        // with.
        if (path != "-" && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            if (auto problem = FilesOf(path, lists)) {
                return problem;
            }
        } else {
            lists.push_back(path);
        }
    }
    o.exclude = std::move(lists);
    // An -X file may name standard input: it is still read once only.
    const auto uses = [](const std::vector<std::string>& paths) {
        return std::count(paths.begin(), paths.end(), "-");
    };
    // A stream can be read only once, so a sum of 2 is refused: "-" as an input and again under
    // --intersect, or twice in one option.
    if (uses(o.inputs) + uses(o.exclude) + uses(o.intersect) + uses(o.excludeFrom) +
            (o.files0From == "-" ? 1 : 0) >
        1) {
        return ListProblem{kExitUsage, "standard input ('-') is given as more than one list"};
    }
    return std::nullopt;
}

}  // namespace brisk::cli

// The lists that the options name indirectly, read before the run:
//
//   --files0-from=F  the inputs are the names in F ("-": standard input),
//                    each ended by a NUL, as GNU sort reads them: no name may
//                    be empty or "-", and F must name at least one;
//   -X F             the lists to exclude are the paths in F, one a line
//                    (cut at LF only, so that a name keeps every other byte;
//                    empty lines are skipped);
//   -x DIR           (or a folder named in an -X file) stands for every
//                    regular file in DIR, symbolic links to one included,
//                    sorted by name in byte order; subfolders are not entered.
//
// Relative paths are taken from the current folder, as sort takes them.
#pragma once

#include <optional>
#include <string>

#include "cli/options.h"

namespace brisk::cli {

struct ListProblem {
    int status;           // kExitUsage for what sort calls a usage error, else kExitFailure
    std::string message;  // without the program's name
};

// Replaces the indirect names of `o` by the files they stand for: fills
// o.inputs from o.files0From, appends the paths of o.excludeFrom to
// o.exclude, and puts every folder of o.exclude in place of its files.
// standardInputClosed: standard input was closed when the program started,
// so a list of names read from it would be empty (an error, EBADF).
std::optional<ListProblem> ExpandLists(Options& o, bool standardInputClosed);

}  // namespace brisk::cli

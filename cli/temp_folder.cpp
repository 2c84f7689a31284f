#include "cli/temp_folder.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace brisk::cli {

namespace {

// How a user chooses another folder, for the end of each message.
constexpr const char* kChoose = "; choose another with -T or TMPDIR";

// 0 when a temporary file can be made in `folder` (nameless, or named and
// removed at once, as the engines make theirs), else the error.
int TryTemporary(const std::string& folder) {
    const int nameless = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (nameless >= 0) {
        ::close(nameless);
        return 0;
    }
    std::string name = folder + "/brisk-dedupe.XXXXXX";
    const int named = ::mkostemp(name.data(), O_CLOEXEC);
    if (named < 0) {
        return errno;
    }
    ::unlink(name.c_str());
    ::close(named);
    return 0;
}

}  // namespace

std::string TempFolderReason(const std::string& folder, const std::string& reason) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) {
        return "there is no such folder for the temporary files (" +
               std::system_category().message(errno) + ")" + kChoose;
    }
    if (!S_ISDIR(info.st_mode)) {
        return "not a folder, so no temporary file can be made in it" + std::string(kChoose);
    }
    const int error = TryTemporary(folder);
    if (error == 0) {
        return reason;
    }
    // A folder that exists and answers "no such file" to a new file is on a
    // file system that holds none (procfs, sysfs).
    const std::string why =
        error == ENOENT ? "its file system holds no files" : std::system_category().message(error);
    return "no temporary file can be made in this folder (" + why + ")" + kChoose;
}

}  // namespace brisk::cli

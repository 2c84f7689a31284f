// The temporary file of an output while a run writes it: a file without any
// name, open in the writing process (O_TMPFILE), or, where the file system
// refuses those, a hidden ".TARGET.brisk-XXXXXXXXXXXX" beside the target.
// Tests that wait for a run to be writing look for either.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace brisk::test_support {

namespace fs = std::filesystem;

// The sizes of the files that process `pid` holds open in `folder` and that
// have no name there (made nameless, or removed since).
inline std::vector<std::uint64_t> NamelessFilesIn(pid_t pid, const fs::path& folder) {
    std::error_code ec;
    const fs::path where = fs::weakly_canonical(folder, ec);
    std::vector<std::uint64_t> sizes;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    constexpr std::string_view kGone = " (deleted)";
    for (fs::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code unreadable;
        const std::string target = fs::read_symlink(it->path(), unreadable).string();
        if (unreadable || !target.ends_with(kGone)) {
            continue;
        }
        struct stat info {};
        if (fs::path(target.substr(0, target.size() - kGone.size())).parent_path() == where &&
            ::stat(it->path().c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            sizes.push_back(static_cast<std::uint64_t>(info.st_size));
        }
    }
    return sizes;
}

// The sizes of the hidden named temporaries in `folder`.
inline std::vector<std::uint64_t> NamedTemporariesIn(const fs::path& folder) {
    std::vector<std::uint64_t> sizes;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code gone;
        const std::uintmax_t size = fs::file_size(it->path(), gone);
        if (name.starts_with('.') && name.find(".brisk-") != std::string::npos && !gone) {
            sizes.push_back(size);
        }
    }
    return sizes;
}

// The temporaries of process `pid` in `folder`, named or not: their sizes.
inline std::vector<std::uint64_t> TemporariesIn(pid_t pid, const fs::path& folder) {
    std::vector<std::uint64_t> sizes = NamelessFilesIn(pid, folder);
    const std::vector<std::uint64_t> named = NamedTemporariesIn(folder);
    sizes.insert(sizes.end(), named.begin(), named.end());
    return sizes;
}

// Whether process `pid` is writing a temporary in `folder` that holds at
// least `bytes` bytes.
inline bool WritingIn(pid_t pid, const fs::path& folder, std::uint64_t bytes = 1) {
    for (const std::uint64_t size : TemporariesIn(pid, folder)) {
        if (size >= bytes) {
            return true;
        }
    }
    return false;
}

}  // namespace brisk::test_support

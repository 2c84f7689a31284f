// What is wrong with the folder of the temporary files (-T, $TMPDIR), said
// so that a user sees it at once: a run that failed there with `reason`
// gets this reason instead when no temporary file can be made in the folder
// at all (it is missing, no folder, read-only, or on a file system such as
// /proc that holds no files); otherwise `reason` stands as it is.
#pragma once

#include <string>

namespace brisk::cli {

std::string TempFolderReason(const std::string& folder, const std::string& reason);

}  // namespace brisk::cli

#pragma once

// A release archive: a POSIX tar (ustar) of the release folder's files, folders and links.
// Extraction refuses, before anything is written, an entry with an absolute path or a ".."
// step, a link that leads out of the folder, and entry kinds other than files, folders and
// symbolic links.

#include <filesystem>
#include <string>
#include <string_view>

namespace trevix {

// Extracts `archive` into `destination`, which must not exist yet. Throws trevix::Error
// "update_archive_invalid" naming the fault; nothing is left behind on failure.
void extractReleaseArchive(std::string_view archive, const std::filesystem::path& destination);

}  // namespace trevix

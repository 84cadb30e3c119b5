/*
 * Unpacks a ustar archive held in memory in two passes. The first parses and checks all the
 * headers into a list of entries; the second writes that list to disk, so a malformed archive is
 * refused before the destination is created. Entry contents are views into the archive's bytes,
 * not copies. A failure while writing removes the whole destination and passes the error on.
 */
#include "updates/release_archive.h"

#include "base/error.h"
#include "base/files.h"

#include <charconv>
#include <fstream>
#include <system_error>
#include <vector>

namespace trevix {

namespace {

constexpr std::size_t kBlock = 512;

[[noreturn]] void refuseArchive(const std::string& why) {
  throw Error("update_archive_invalid", "The update archive is invalid: " + why + ".");
}

// `content` points into the caller's archive, which must outlive the entry.
struct ArchiveEntry {
  std::filesystem::path path;  // relative, normalised
  char kind = '0';
  std::string target;  // of a link
  std::string_view content;
  bool executable = false;
};

// A ustar field may fill its whole width with no closing NUL, so the full width is taken when none
// is found.
std::string_view field(std::string_view header, std::size_t offset, std::size_t length) {
  std::string_view value = header.substr(offset, length);
  const std::size_t end = value.find('\0');
  return end == std::string_view::npos ? value : value.substr(0, end);
}

// Reads a number such as "00000001750" as 1000. Blank text or a stray character refuses the
// archive, because the parse must consume everything left after trimming spaces.
std::uint64_t octal(std::string_view text) {
  while (!text.empty() && (text.front() == ' ')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ')) text.remove_suffix(1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 8);
  if (error != std::errc() || end != text.data() + text.size())
    refuseArchive("a size is not octal");
  return value;
}

// A relative path of plain steps: no root, no "..", no empty name.
std::filesystem::path safeRelative(std::string_view name) {
  const std::filesystem::path path(name);
  if (name.empty() || path.is_absolute() || path.has_root_path()) {
    refuseArchive("an entry has an absolute path");
  }
  std::filesystem::path normal;
  // Rebuilds the path without empty or "." steps: "./bin//app" becomes "bin/app". An entry for the
  // root itself, such as "./", ends up empty and is refused.
  for (const std::filesystem::path& step : path) {
    if (step == "..") refuseArchive("an entry leads out of the release folder");
    if (step == "." || step.empty()) continue;
    normal /= step;
  }
  if (normal.empty()) refuseArchive("an entry has no name");
  return normal;
}

// A link's target stays inside the release folder when resolved from the link's own folder.
void requireInsideLink(const std::filesystem::path& link, std::string_view target) {
  const std::filesystem::path to(target);
  if (target.empty() || to.is_absolute()) refuseArchive("a link leads out of the release folder");
  // Depth counts folders below the release root and may not drop below zero at any step. For the
  // link "bin/tool", "../lib/x" goes 1, 0, 1, 2 and passes; "../../x" goes 1, 0, -1 and is
  // refused.
  int depth = 0;
  for (const std::filesystem::path& step : link.parent_path() / to) {
    if (step == "..") {
      if (--depth < 0) refuseArchive("a link leads out of the release folder");
    } else if (step != "." && !step.empty()) {
      ++depth;
    }
  }
}

std::vector<ArchiveEntry> readEntries(std::string_view archive) {
  std::vector<ArchiveEntry> entries;
  std::size_t offset = 0;
  while (offset + kBlock <= archive.size()) {
    const std::string_view header = archive.substr(offset, kBlock);
    // An all-zero block marks the end of the archive; whatever follows it is ignored.
    if (header.find_first_not_of('\0') == std::string_view::npos) return entries;
    if (field(header, 257, 6) != "ustar") refuseArchive("an entry is not in the ustar form");
    std::string name(field(header, 0, 100));
    // Long names are split in ustar: the prefix holds the leading folders and is joined with a
    // slash.
    const std::string_view prefix = field(header, 345, 155);
    if (!prefix.empty()) name = std::string(prefix) + "/" + name;
    ArchiveEntry entry;
    entry.kind = header[156] == '\0' ? '0' : header[156];
    const std::uint64_t size = octal(field(header, 124, 12));
    entry.executable = (octal(field(header, 100, 8)) & 0111) != 0;
    offset += kBlock;
    // The loop condition keeps offset within the archive, so this subtraction cannot wrap.
    if (size > archive.size() - offset) refuseArchive("an entry is cut short");
    entry.content = archive.substr(offset, size);
    // Contents are padded to whole blocks: 1000 bytes advance the offset by 1024.
    offset += (size + kBlock - 1) / kBlock * kBlock;
    entry.path = safeRelative(name);
    if (entry.kind == '2') {
      entry.target = std::string(field(header, 157, 100));
      requireInsideLink(entry.path, entry.target);
    } else if (entry.kind != '0' && entry.kind != '5') {
      refuseArchive("an entry is neither a file, a folder nor a symbolic link");
    }
    entries.push_back(std::move(entry));
  }
  // Reached when less than a full block remains and no zero block was seen, as in a truncated
  // archive.
  refuseArchive("the archive has no end");
}

void writeEntries(const std::vector<ArchiveEntry>& entries, const std::filesystem::path& root) {
  for (const ArchiveEntry& entry : entries) {
    const std::filesystem::path target = root / entry.path;
    // An earlier link must not carry a later entry out of the folder.
    for (std::filesystem::path up = entry.path.parent_path(); !up.empty(); up = up.parent_path()) {
      if (std::filesystem::is_symlink(root / up))
        refuseArchive("an entry is written through a link");
    }
    std::filesystem::create_directories(target.parent_path());
    if (entry.kind == '5') {
      std::filesystem::create_directories(target);
    } else if (entry.kind == '2') {
      std::filesystem::create_symlink(entry.target, target);
    } else {
      std::ofstream file(target, std::ios::binary | std::ios::trunc);
      file.write(entry.content.data(), static_cast<std::streamsize>(entry.content.size()));
      if (!file) throw Error("update_install_failed", "Could not write " + target.string() + ".");
      file.close();
      // Only the executable bit is carried over from the archive: files become 0755 or 0644
      // whatever other bits were recorded.
      std::filesystem::permissions(
          target,
          entry.executable
              ? std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                    std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                    std::filesystem::perms::others_exec
              : std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                    std::filesystem::perms::group_read | std::filesystem::perms::others_read);
    }
  }
}

}  // namespace

void extractReleaseArchive(std::string_view archive, const std::filesystem::path& destination) {
  const std::vector<ArchiveEntry> entries = readEntries(archive);
  std::error_code error;
  // symlink_status does not follow links, so even a dangling link at the destination counts as
  // existing.
  if (std::filesystem::exists(std::filesystem::symlink_status(destination, error))) {
    throw Error("update_install_failed",
                "The release folder " + destination.string() + " exists already.");
  }
  try {
    std::filesystem::create_directories(destination);
    writeEntries(entries, destination);
  } catch (...) {
    // The error code keeps a failed cleanup from replacing the exception being passed on.
    std::filesystem::remove_all(destination, error);
    throw;
  }
}

}  // namespace trevix

/*
 * Converts folder listings and repository inspections to and from value maps, and reads a
 * directory into one sorted page. listDirectory() builds the page in the order of compareNames(),
 * toMap() turns it into the map that is sent, and fromMap() rebuilds it on the other side. The
 * page's last name doubles as the cursor for the next call, so a change to the order also changes
 * what paging returns.
 */
#include "gateway/source/rivu_host_folder_listing.h"

#include "base/field_reader.h"
#include "base/field_writer.h"
#include "base/text.h"
#include "base/value.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace trevix {

namespace fs = std::filesystem;

RivuHostFolderEntry RivuHostFolderEntry::fromMap(const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  return RivuHostFolderEntry{.name = r.requiredText("name"), .path = r.requiredText("path")};
}

Value RivuHostFolderEntry::toMap() const {
  return FieldWriter(2).text("name", name).text("path", path).take();
}

RivuHostFolderHost RivuHostFolderHost::fromMap(const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  return RivuHostFolderHost{.id = r.requiredText("id"),
                            .displayName = r.requiredText("displayName")};
}

RivuHostFolderListing RivuHostFolderListing::fromMap(const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  std::optional<std::vector<RivuHostFolderEntry>> folders =
      r.optionalRecordList<RivuHostFolderEntry>("folders");
  // An empty list is a valid page, but an absent one is an error.
  if (!folders) throw RecordDecodeError("a list", path.child("folders"));
  return RivuHostFolderListing{
      .path = r.requiredText("path"),
      .parentPath = r.requiredText("parentPath"),
      .nextPageName = r.optionalText("nextPageName"),
      .folders = std::move(*folders),
  };
}

Value RivuHostFolderListing::toMap() const {
  Value entries = Value::array();
  for (const RivuHostFolderEntry& entry : folders) entries.push_back(entry.toMap());
  Value map = FieldWriter(4)
                  .text("path", path)
                  .text("parentPath", parentPath)
                  .optionalText("nextPageName", nextPageName)
                  .take();
  map["folders"] = std::move(entries);
  return map;
}

// "Docs" and "docs" fold to the same text, so the second comparison decides and puts "Docs" first,
// as D is 0x44 and d is 0x64.
int RivuHostFolderListing::compareNames(std::string_view a, std::string_view b) {
  const int folded = text::compareUtf16(text::toLower(a), text::toLower(b));
  return folded != 0 ? folded : text::compareUtf16(a, b);
}

RivuHostFolderListing RivuHostFolderListing::listDirectory(
    const std::string& folder, const std::optional<std::string>& afterName) {
  const auto before = [](const RivuHostFolderEntry& a, const RivuHostFolderEntry& b) {
    return compareNames(a.name, b.name) < 0;
  };
  // One entry beyond the page shows that more exist without holding the whole directory in memory:
  // of 101 matching folders the last in order is dropped, the 100th becomes nextPageName, and the
  // next call returns the remaining one.
  std::vector<RivuHostFolderEntry> held;  // sorted, at most kPageSize + 1
  bool incomplete = false;
  // The walk never follows links; whether an entry is a folder does, so a link to a folder is
  // listed under its own path.
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    // The entry's own name, exactly: a folder named "a%20b" is not "a b".
    std::string name = entry.path().filename().string();
    if (name.empty() || name.front() == '.') continue;
    // An equal name is skipped too, as the previous page ended with it. Names are compared, not
    // looked up, so paging goes on even if that folder has been deleted since.
    if (afterName && compareNames(name, *afterName) <= 0) continue;
    std::error_code error;
    // The error_code form gives false instead of throwing, so a dangling link or an entry that
    // cannot be examined is skipped.
    if (!fs::is_directory(entry.path(), error)) continue;
    RivuHostFolderEntry candidate{std::move(name), entry.path().string()};
    held.insert(std::upper_bound(held.begin(), held.end(), candidate, before),
                std::move(candidate));
    // The entry popped is the one that sorts last, not the one just inserted, so the page keeps
    // the smallest names whatever order the iterator gives.
    if (held.size() > kPageSize) {
      held.pop_back();
      incomplete = true;
    }
  }
  // For "/a/b" this is "/a"; with a trailing slash it would be "/a/b", which is why the folder has
  // to be canonical.
  const fs::path parent = fs::path(folder).parent_path();
  std::optional<std::string> next;
  if (incomplete && !held.empty()) next = held.back().name;
  return RivuHostFolderListing{
      .path = folder,
      .parentPath = folder == "/" ? std::string("/") : parent.string(),
      .nextPageName = std::move(next),
      .folders = std::move(held),
  };
}

// The keys and their types must match what inspectionFromMap() reads.
Value inspectionToMap(const RivuLocalRepositoryInspection& inspection) {
  return FieldWriter(9)
      .text("selectedPath", inspection.selectedPath)
      .text("repositoryPath", inspection.repositoryPath)
      .text("repositoryName", inspection.repositoryName)
      .text("repositoryStorageKey", inspection.repositoryStorageKey)
      .text("projectRootPath", inspection.projectRootPath)
      .text("projectDirectory", inspection.projectDirectory)
      .text("defaultBranch", inspection.defaultBranch)
      .flag("hasGitRepository", inspection.hasGitRepository)
      .optionalText("remoteUrl", inspection.remoteUrl)
      .take();
}

RivuLocalRepositoryInspection inspectionFromMap(const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  // A missing flag is refused rather than read as false, which would pass for a folder without
  // git.
  const std::optional<bool> hasGitRepository = r.optionalFlag("hasGitRepository");
  if (!hasGitRepository) throw RecordDecodeError("a boolean", path.child("hasGitRepository"));
  return RivuLocalRepositoryInspection{
      .selectedPath = r.requiredText("selectedPath"),
      .repositoryPath = r.requiredText("repositoryPath"),
      .repositoryName = r.requiredText("repositoryName"),
      .repositoryStorageKey = r.requiredText("repositoryStorageKey"),
      .projectRootPath = r.requiredText("projectRootPath"),
      .projectDirectory = r.requiredText("projectDirectory"),
      .defaultBranch = r.requiredText("defaultBranch"),
      .hasGitRepository = *hasGitRepository,
      .remoteUrl = r.optionalText("remoteUrl"),
  };
}

}  // namespace trevix

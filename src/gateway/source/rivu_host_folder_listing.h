#pragma once

// The answers of host folder operations as both sides exchange them: a page of a folder's visible
// subfolders, the hosts a client may choose, and the inspection map.

#include "base/value_fwd.h"
#include "base/value_path.h"
#include "models/rivu_local_repository_inspection.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

struct RivuHostFolderEntry {
  std::string name;
  std::string path;

  static RivuHostFolderEntry fromMap(const Value& map, const ValuePath& path);
  Value toMap() const;
  friend bool operator==(const RivuHostFolderEntry&, const RivuHostFolderEntry&) = default;
};

struct RivuHostFolderHost {
  std::string id;
  std::string displayName;

  static RivuHostFolderHost fromMap(const Value& map, const ValuePath& path);
  friend bool operator==(const RivuHostFolderHost&, const RivuHostFolderHost&) = default;
};

struct RivuHostFolderListing {
  static constexpr std::size_t kPageSize = 100;

  std::string path;
  std::string parentPath;
  std::optional<std::string> nextPageName;
  std::vector<RivuHostFolderEntry> folders;

  // Every field but nextPageName is required: a missing or mistyped one fails the decode.
  static RivuHostFolderListing fromMap(const Value& map,
                                       const ValuePath& path = ValuePath("hostFolderListing"));
  Value toMap() const;

  // One page of `folder`'s visible subfolders (links to folders included) that sort after
  // `afterName`, at most kPageSize; synchronous. `folder` is absolute and canonical.
  static RivuHostFolderListing listDirectory(const std::string& folder,
                                             const std::optional<std::string>& afterName);
  // Case-insensitive first, then by code units, so that names differing only in case keep a
  // stable order and paging after one never skips the other.
  static int compareNames(std::string_view a, std::string_view b);
};

Value inspectionToMap(const RivuLocalRepositoryInspection& inspection);
RivuLocalRepositoryInspection inspectionFromMap(
    const Value& map, const ValuePath& path = ValuePath("localRepositoryInspection"));

}  // namespace trevix

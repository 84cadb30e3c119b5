// The prune run of RivuCacheRetentionWorker: root ownership, discovery, inspection and removal.

#include "platform/cache/rivu_cache_retention_worker.h"

#include "base/clock.h"
#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "platform/cache/rivu_cache_control_content.h"
#include "platform/cache/rivu_cache_directory.h"
#include "platform/paths/rivu_path_safety.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <utility>

namespace trevix {

namespace {

using cache_fs::DirectoryHandle;
using cache_fs::ItemStatus;

[[noreturn]] void platformFailure(const char* code, const char* message) {
  throw RivuPlatformFoundationException(code, message);
}

[[noreturn]] void entryRootRejected() {
  platformFailure("symbolic_link_rejected", "The cache entry root is not an owned directory.");
}

std::string relativeTo(const std::string& root, const std::string& path) {
  return root == "/" ? path.substr(1) : path.substr(root.size() + 1);
}

std::string lastSegment(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The parent folder of an entry, reached from the canonical root without following any link.
std::optional<DirectoryHandle> openEntryParent(const std::string& root,
                                               const std::string& relative) {
  // For a/b/c this opens a/b from the root handle. An entry directly under the root has no slash,
  // and the empty path stands for the root itself.
  const std::optional<DirectoryHandle> rootHandle = DirectoryHandle::openPath(root);
  if (!rootHandle) return std::nullopt;
  const std::size_t slash = relative.find_last_of('/');
  return rootHandle->openRelative(slash == std::string::npos
                                      ? std::string_view()
                                      : std::string_view(relative).substr(0, slash));
}

// Totals gathered over one entry's whole tree. The two flags are only raised, not lowered, so one
// bad item at any depth decides for the entire entry.
struct InspectionState {
  Instant now;
  std::int64_t bytes = 0;
  Instant latestFileTime;  // the Unix epoch to start with
  std::optional<Instant> latestMetadataTime;
  bool isActive = false;
  bool isUnsafe = false;
};

// Walks an entry depth first through folder handles and adds what it finds to state. isEntryRoot
// is true just for the top call. Bad items are recorded as flags, while exceptions from the file
// calls go up to the caller.
void inspectItem(const DirectoryHandle& folder, const std::string& name, bool isEntryRoot,
                 InspectionState& state) {
  const ItemStatus item = folder.status(name);
  if (item.kind == EntryKind::Missing) return;
  if (item.kind == EntryKind::Link) {
    // An ordinary link deeper in the entry is ignored: it adds no bytes and no time. A link under
    // a control name could stand in for a marker, so it marks the entry unsafe.
    if (isEntryRoot || RivuCacheRetentionWorker::isReservedCacheControlPath(name)) {
      state.isUnsafe = true;
    }
    return;
  }
  // Reading counts as use as well as writing, and folders count as well as files. These times
  // matter only when the entry has no metadata time.
  state.latestFileTime = std::max({state.latestFileTime, item.accessed, item.modified});
  switch (item.kind) {
    case EntryKind::File: {
      state.bytes += static_cast<std::int64_t>(item.size);
      if (name == RivuCacheRetentionWorker::kEntryMetadataName) {
        const std::optional<Instant> used = cache_fs::entryMetadataOf(
            folder.readSmallFile(name, RivuCacheRetentionWorker::kControlFileLimit));
        // Metadata may appear at any depth, and the latest time wins. A file with this name that
        // does not parse makes the entry unsafe instead of being skipped.
        if (!used) {
          state.isUnsafe = true;
        } else if (!state.latestMetadataTime || *used > *state.latestMetadataTime) {
          state.latestMetadataTime = used;
        }
      } else if (name == RivuCacheRetentionWorker::kLockMarkerName) {
        const CacheActivityState activity = cache_fs::activityStateOf(
            folder.readSmallFile(name, RivuCacheRetentionWorker::kControlFileLimit), state.now);
        if (activity == CacheActivityState::invalid) state.isUnsafe = true;
        if (activity == CacheActivityState::inForce) state.isActive = true;
      }
      return;
    }
    case EntryKind::Folder: {
      const std::optional<DirectoryHandle> child = folder.openChild(name);
      if (!child) {
        // Swapped since the status read: a link or an odd item there now is judged as such.
        const EntryKind now = folder.status(name).kind;
        if (now == EntryKind::Other) state.isUnsafe = true;
        if (now == EntryKind::Link &&
            (isEntryRoot || RivuCacheRetentionWorker::isReservedCacheControlPath(name))) {
          state.isUnsafe = true;
        }
        return;
      }
      // The activity folder is judged by its markers alone; returning here leaves their sizes out
      // of the entry's bytes. The entry root is exempt and is walked as an ordinary folder even
      // under this name.
      if (!isEntryRoot && name == RivuCacheRetentionWorker::kActivityFolderName) {
        const CacheActivityInspection activity = cache_fs::inspectActivityHandle(*child, state.now);
        if (activity.isActive) state.isActive = true;
        if (activity.isUnsafe) state.isUnsafe = true;
        return;
      }
      for (const std::string& grandchild : child->names()) {
        inspectItem(*child, grandchild, false, state);
      }
      return;
    }
    default:
      state.isUnsafe = true;  // pipes, sockets, devices
      return;
  }
}

// Deletes depth first, each item through the handle of its parent folder. A throw stops the work
// at once without undoing anything, so the caller must expect a partly emptied entry.
void deleteContents(const DirectoryHandle& folder) {
  for (const std::string& name : folder.names()) {
    ItemStatus item = folder.status(name);
    std::optional<DirectoryHandle> child;
    if (item.kind == EntryKind::Folder) {
      child = folder.openChild(name);
      // Swapped for a link or a file since the status read: remove that entry as it is now.
      if (!child) item = folder.status(name);
    }
    switch (item.kind) {
      case EntryKind::Missing:
        break;
      case EntryKind::Link:
        if (RivuCacheRetentionWorker::isReservedCacheControlPath(name)) {
          platformFailure("symbolic_link_rejected",
                          "This cache entry contains an unowned symbolic link.");
        }
        folder.removeFile(name);  // the link itself; its target is untouched
        break;
      case EntryKind::File:
        folder.removeFile(name);
        break;
      case EntryKind::Folder:
        if (!child) entryRootRejected();
        deleteContents(*child);
        child.reset();
        folder.removeFolder(name);
        break;
      case EntryKind::Other:
        platformFailure("unsupported_filesystem_entity",
                        "The cache entry contains an unsupported filesystem item.");
    }
  }
}

// Maps an exception to the short code stored in the summary. Platform failures keep their own
// code, file-system failures share one, an Error with invalid_json becomes invalid_cache_metadata,
// and the rest become cache_maintenance_failed. The tests run in that order, and error must not be
// null.
std::string failureCodeOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const RivuPlatformFoundationException& failure) {
    return failure.code();
  } catch (...) {
  }
  if (cache_fs::isFileSystemFailure(error)) return "filesystem_failure";
  try {
    std::rethrow_exception(error);
  } catch (const Error& failure) {
    if (failure.code() == "invalid_json") return "invalid_cache_metadata";
  } catch (...) {
  }
  return "cache_maintenance_failed";
}

}  // namespace

// Looks at the last segment only, so a full path and a bare name give the same answer. The suffix
// tests also cover the staging names of claimPruneMarker, which end in the marker suffix.
bool RivuCacheRetentionWorker::isReservedCacheControlPath(const std::string& path) {
  const std::string name = lastSegment(path);
  return name == kEntryMetadataName || name == kActivityFolderName || name == kLockMarkerName ||
         name.ends_with(kPruneMarkerSuffix) || name.ends_with(kGateSuffix);
}

// Each star matches one folder level, and a folder reached by the last segment is an entry:
// workspaces/w/repositories/r/lanes/l is one, workspaces/w/repositories/r is not.
std::vector<std::string> RivuCacheRetentionWorker::entryPattern(RivuCacheFamily family) {
  switch (family) {
    case RivuCacheFamily::repositoryLaneBuilds:
      return {"workspaces", "*", "repositories", "*", "lanes", "*"};
    case RivuCacheFamily::agentPreviewBuilds:
      return {"agent_previews", "build_cache", "*"};
    case RivuCacheFamily::hostedPreviewDependencies:
      return {"hosted_previews", "*", "*", "*"};
  }
  return {};
}

// A marker that fails a check here ends the run before discovery, so nothing under that root is
// removed. A link or folder at the marker name is refused before it is read.
std::string RivuCacheRetentionWorker::readRootOwnershipMarker(const std::string& markerPath) {
  const EntryInfo info = entryInfo(markerPath);
  if (info.kind != EntryKind::File) {
    platformFailure("unsafe_cache_ownership_marker", "The cache ownership marker is unsafe.");
  }
  const std::optional<std::string> content = cache_fs::readControlFile(markerPath);
  if (!content) {
    platformFailure("invalid_cache_ownership_marker", "The cache ownership marker is invalid.");
  }
  const Value marker = parseJson(*content);  // undecodable JSON surfaces as such
  auto text = [&marker](const char* key) -> std::optional<std::string> {
    const auto it = marker.find(key);
    if (it == marker.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // is_object comes first since the next terms index the marker by key, and the presence test on
  // rootId guards the dereference after it.
  const bool valid =
      marker.is_object() && marker.contains("schemaVersion") &&
      RivuCacheRetentionPolicy::validatedInteger(marker["schemaVersion"], 0, 1, 1) == 1 &&
      text("product") == std::optional<std::string>(kProduct) &&
      text("ownership") == std::optional<std::string>("rebuildable-cache-only") && text("rootId") &&
      cache_fs::isLowerHex(*text("rootId"), 32);
  if (!valid) {
    platformFailure("invalid_cache_ownership_marker", "The cache ownership marker is invalid.");
  }
  return *text("rootId");
}

// Names starting with the marker name do not count, so a staging file left by an interrupted
// prepareCacheRoot does not make an otherwise empty root look used.
bool RivuCacheRetentionWorker::directoryIsEmpty(const std::string& path) {
  for (const FolderEntry& entry : listFolder(path)) {
    if (!entry.name.starts_with(kRootMarkerName)) return false;
  }
  return true;
}

// Creates the root if needed, then either reads its marker or claims it by writing one. Returns
// the canonical path, on which the later descendant checks and relative paths are based.
CachePreparedRoot RivuCacheRetentionWorker::prepareCacheRoot(const Clock& clock,
                                                             const std::string& cacheRootPath,
                                                             bool isManagedDefaultRoot) {
  const std::string path = RivuPathSafety::requireAbsolutePath("cacheDirectory", cacheRootPath);
  if (entryKind(path) == EntryKind::Missing) std::filesystem::create_directories(path);
  if (entryKind(path) != EntryKind::Folder) {
    platformFailure("unsafe_cache_root", "The cache root is not an owned directory.");
  }
  const std::string root = canonicalPath(path).string();
  const std::string marker = root + "/" + kRootMarkerName;
  if (entryKind(marker) != EntryKind::Missing) {
    return CachePreparedRoot{root, readRootOwnershipMarker(marker)};
  }
  // The default root is claimed even if it already holds content without a marker. An explicitly
  // chosen folder with content is refused, because its files may belong to something else.
  if (!isManagedDefaultRoot && !directoryIsEmpty(root)) {
    platformFailure("unowned_explicit_cache_root",
                    "An explicit cache root must be new, empty, or already owned.");
  }
  const std::string rootId = createOpaqueIdentifier();
  Value content = Value::object();
  content["schemaVersion"] = 1;
  content["product"] = kProduct;
  content["ownership"] = "rebuildable-cache-only";
  content["rootId"] = rootId;
  content["createdAt"] = clock.now().toIso8601();
  // Written whole under its own name and then linked into place, so that a marker is never seen
  // half-written; of two processes preparing the root at once, the second adopts the first's.
  const std::string staging = marker + "." + createOpaqueIdentifier().substr(0, 12) + ".writing";
  if (!createFileExclusively(staging, toJson(content, JsonStyle::Compact, TrailingNewline::Yes))) {
    throw Error("filesystem_failure", "Could not stage the cache ownership marker.");
  }
  const int linked = ::link(staging.c_str(), marker.c_str());
  // Saved at once because the unlink below may overwrite errno.
  const int linkError = errno;
  ::unlink(staging.c_str());
  if (linked == 0) return CachePreparedRoot{root, rootId};
  // Another process linked its marker first. Its id is read back so that both use the same rootId
  // and derive equal entry ids.
  if (linkError == EEXIST) return CachePreparedRoot{root, readRootOwnershipMarker(marker)};
  throw Error("filesystem_failure", std::string("Could not write the cache ownership marker: ") +
                                        std::strerror(linkError) + ".");
}

// Follows the pattern one segment per level from the root. Links are counted but not followed, a
// missing literal folder ends its branch quietly, and plain files are passed over.
CacheDiscovery RivuCacheRetentionWorker::discoverEntryDirectories(
    const std::vector<std::string>& pattern, const std::string& root) {
  CacheDiscovery discovery;
  std::function<void(const std::string&, std::size_t)> walk = [&](const std::string& folder,
                                                                  std::size_t index) {
    if (index == pattern.size()) {
      discovery.directories.push_back(folder);
      return;
    }
    if (pattern[index] == "*") {
      if (entryKind(folder) != EntryKind::Folder) return;
      for (const FolderEntry& child : listFolder(folder)) {
        // Gates and prune markers sit beside the entries and match the star as well; a gate is a
        // folder, so without this test it would be taken for an entry.
        if (child.name.ends_with(kPruneMarkerSuffix) || child.name.ends_with(kGateSuffix)) continue;
        if (child.kind == EntryKind::Link) {
          ++discovery.rejectedCount;
        } else if (child.kind == EntryKind::Folder) {
          walk(folder + "/" + child.name, index + 1);
        }
      }
      return;
    }
    const std::string next = folder + "/" + pattern[index];
    const EntryKind kind = entryKind(next);
    if (kind == EntryKind::Link) {
      ++discovery.rejectedCount;
    } else if (kind == EntryKind::Folder) {
      walk(next, index + 1);
    }
  };
  walk(root, 0);
  return discovery;
}

// Builds a snapshot without changing the entry. It is called at discovery and again just before
// removal, with the same now, so both snapshots are judged by one clock reading.
RivuCacheEntrySnapshot RivuCacheRetentionWorker::inspectEntry(const std::string& root,
                                                              const std::string& entry,
                                                              RivuCacheFamily family, Instant now) {
  const std::string path = RivuPathSafety::requireDescendant(entry, "cacheEntry", root);
  RivuCacheEntrySnapshot snapshot;
  snapshot.family = family;
  snapshot.path = path;
  snapshot.relativePath = relativeTo(root, path);
  InspectionState state;
  state.now = now;
  const std::optional<DirectoryHandle> parent = openEntryParent(root, snapshot.relativePath);
  if (!parent) {
    // A folder on the way was swapped for a link or removed since discovery.
    snapshot.isUnsafe = entryKind(cache_fs::splitParent(path).first) != EntryKind::Missing;
  } else {
    inspectItem(*parent, lastSegment(path), true, state);
  }
  snapshot.bytes = state.bytes;
  // Metadata outranks file times even when it is older: a metadata time of Monday stands although
  // files were touched on Wednesday. Only an entry without metadata uses its newest file time.
  snapshot.lastUsedAt = state.latestMetadataTime.value_or(state.latestFileTime);
  snapshot.isActive = state.isActive;
  snapshot.isUnsafe = snapshot.isUnsafe || state.isUnsafe;
  return snapshot;
}

bool RivuCacheRetentionWorker::isEligibleEntry(const RivuCacheEntrySnapshot& snapshot, Instant now,
                                               const RivuCacheRetentionPolicy& policy) {
  return !snapshot.isUnsafe && !snapshot.isActive &&
         snapshot.isOldEnough(policy.minimumEntryAge(), now);
}

// Equal times are ordered by path, which makes the removal order independent of the order in which
// folders were listed.
bool RivuCacheRetentionWorker::compareLeastRecentlyUsed(const RivuCacheEntrySnapshot& a,
                                                        const RivuCacheEntrySnapshot& b) {
  if (a.lastUsedAt != b.lastUsedAt) return a.lastUsedAt < b.lastUsedAt;
  return text::compareUtf16(a.relativePath, b.relativePath) < 0;
}

// Throws unless entry is a real folder below root. It checks neither age nor activity, so the
// caller must hold the gate and have inspected the entry; attemptRemoval does both first.
void RivuCacheRetentionWorker::deleteDirectorySafely(const std::string& root,
                                                     const std::string& entry) {
  const std::string path = RivuPathSafety::requireDescendant(entry, "cacheEntry", root);
  const std::string relative = relativeTo(root, path);
  const std::string name = lastSegment(path);
  const std::optional<DirectoryHandle> parent = openEntryParent(root, relative);
  if (!parent || parent->status(name).kind != EntryKind::Folder) entryRootRejected();
  RivuPathSafety::requireDescendant(canonicalPath(path).string(), "canonicalCacheEntry",
                                    canonicalPath(root).string());
  std::optional<DirectoryHandle> folder = parent->openChild(name);
  if (!folder) entryRootRejected();
  deleteContents(*folder);
  folder.reset();
  parent->removeFolder(name);
}

std::int64_t RivuCacheRetentionWorker::measureDirectoryBytes(const std::string& path) {
  return static_cast<std::int64_t>(cache_fs::measureBytes(path));
}

// Works in three passes: expired entries per family, then each family down to its own limit, then
// the whole root down to the global limit. The snapshots are taken once at the start, and the
// removed set keeps later passes from counting or picking what is gone. Exceptions outside
// attemptRemoval's try block end the run.
RivuCachePruneSummary RivuCacheRetentionWorker::pruneOwnedFamilies(
    const Clock& clock, const RivuCacheRetentionPolicy& policy, const PruneRun& run) {
  const std::string& root = run.root;
  const Instant now = clock.now();  // every age decision of the run uses this
  RivuCachePruneSummary summary;
  summary.runId = run.runId;
  summary.startedAt = run.startedAt;
  summary.policySource = run.policySource;
  summary.totalBytesBefore = measureDirectoryBytes(root);

  std::map<RivuCacheFamily, std::vector<RivuCacheEntrySnapshot>> entries;
  std::int64_t rejectedLinks = 0;
  for (const RivuCacheFamily family : kRivuCacheFamilies) {
    const CacheDiscovery discovery = discoverEntryDirectories(entryPattern(family), root);
    rejectedLinks += discovery.rejectedCount;
    for (const std::string& directory : discovery.directories) {
      entries[family].push_back(inspectEntry(root, directory, family, now));
    }
  }

  std::set<std::string> attempted;
  std::set<std::string> removed;
  auto attemptRemoval = [&](const RivuCacheEntrySnapshot& snapshot, const char* reason) -> bool {
    // One attempt per entry and run: an entry whose gate was busy in the ttl pass is not tried
    // again for a quota.
    if (removed.count(snapshot.path) != 0 || !attempted.insert(snapshot.path).second) return false;
    // A failure to take the gate itself is not caught: it ends the run.
    const std::optional<CacheOperationGate> gate =
        tryAcquireOperationGate(clock, snapshot.path, "prune");
    if (!gate) return false;
    bool claimed = false;
    bool done = false;
    try {
      claimed = claimPruneMarker(snapshot.path, now, gate->token);
      if (claimed) {
        const RivuCacheEntrySnapshot fresh =
            inspectEntry(root, snapshot.path, snapshot.family, now);
        // The entry may have been used between the first inspection and the claim. A newer
        // lastUsedAt, an activity marker now in force or an unsafe item keeps it.
        if (isEligibleEntry(fresh, now, policy) && fresh.lastUsedAt <= snapshot.lastUsedAt) {
          deleteDirectorySafely(root, snapshot.path);
          removed.insert(snapshot.path);
          summary.removedEntries.push_back(
              RivuCacheRemovalRecord{opaqueEntryId(snapshot.relativePath, run.rootId),
                                     snapshot.family, reason, fresh.bytes, fresh.lastUsedAt});
          done = true;
        }
      }
    } catch (...) {
      done = false;  // a half-done deletion leaves the rest for a later run
    }
    // The marker goes before the gate: releasing the gate first would let the next holder find
    // this run's marker still in place.
    if (claimed) releasePruneMarker(snapshot.path, gate->token);
    releaseOperationGate(*gate);
    return done;
  };
  auto leastRecentlyUsed = [](std::vector<RivuCacheEntrySnapshot> list) {
    std::sort(list.begin(), list.end(), compareLeastRecentlyUsed);
    return list;
  };

  for (const RivuCacheFamily family : kRivuCacheFamilies) {
    const RivuCacheFamilyPolicy& familyPolicy = policy.family(family);
    const std::vector<RivuCacheEntrySnapshot>& found = entries[family];
    std::vector<RivuCacheEntrySnapshot> expired;
    for (const RivuCacheEntrySnapshot& snapshot : found) {
      // The minimum age still applies: with a lifetime of 1 hour and a minimum age of 6, an entry
      // idle for 3 hours stays.
      if (isEligibleEntry(snapshot, now, policy) &&
          snapshot.lastUsedAt <= now - familyPolicy.timeToLive) {
        expired.push_back(snapshot);
      }
    }
    for (const RivuCacheEntrySnapshot& snapshot : leastRecentlyUsed(expired)) {
      attemptRemoval(snapshot, "ttl");
    }

    std::int64_t total = 0;
    std::vector<RivuCacheEntrySnapshot> candidates;
    for (const RivuCacheEntrySnapshot& snapshot : found) {
      if (removed.count(snapshot.path) != 0) continue;
      // Unsafe, active and recent entries count toward the size but are not candidates, so a
      // family can stay above its limit when nothing else is left to remove.
      total += snapshot.bytes;
      if (isEligibleEntry(snapshot, now, policy)) candidates.push_back(snapshot);
    }
    for (const RivuCacheEntrySnapshot& snapshot : leastRecentlyUsed(candidates)) {
      // Stops as soon as the limit is met: with 15 GiB against 12, removing entries of 1 and 3 GiB
      // gives 14 and then 11, and the next entry stays. A failed attempt leaves the total as it
      // was.
      if (total <= familyPolicy.maximumBytes) break;
      if (attemptRemoval(snapshot, "familyQuota")) total -= snapshot.bytes;
    }
  }

  // Measured afresh from the disk, not summed from the snapshots, so files under the root that
  // belong to no known entry count too.
  std::int64_t total = measureDirectoryBytes(root);
  std::vector<RivuCacheEntrySnapshot> candidates;
  for (const RivuCacheFamily family : kRivuCacheFamilies) {
    for (const RivuCacheEntrySnapshot& snapshot : entries[family]) {
      if (removed.count(snapshot.path) == 0 && isEligibleEntry(snapshot, now, policy)) {
        candidates.push_back(snapshot);
      }
    }
  }
  for (const RivuCacheEntrySnapshot& snapshot : leastRecentlyUsed(candidates)) {
    if (total <= policy.globalMaximumBytes()) break;
    if (attemptRemoval(snapshot, "globalQuota")) total -= snapshot.bytes;
  }

  summary.totalBytesAfter = measureDirectoryBytes(root);
  // Counted from the first snapshots, so removed entries are included. An entry both unsafe and
  // active raises two counters; recent counts only those held back by age alone.
  for (const RivuCacheFamily family : kRivuCacheFamilies) {
    for (const RivuCacheEntrySnapshot& snapshot : entries[family]) {
      ++summary.knownEntryCount;
      if (snapshot.isUnsafe) ++summary.unsafeEntryCount;
      if (snapshot.isActive) ++summary.activeEntryCount;
      if (!snapshot.isUnsafe && !snapshot.isActive &&
          !snapshot.isOldEnough(policy.minimumEntryAge(), now)) {
        ++summary.recentEntryCount;
      }
    }
  }
  // Links met during discovery have no snapshot, so they are added here and the unsafe count can
  // exceed the known count.
  summary.unsafeEntryCount += rejectedLinks;
  summary.unresolvedGlobalBytes =
      std::max<std::int64_t>(0, summary.totalBytesAfter - policy.globalMaximumBytes());
  summary.status = "completed";
  summary.completedAt = clock.now();
  return summary;
}

// Entry point for the worker thread. A failure while preparing or pruning does not leave as an
// exception but becomes a summary with status failed and a code; either outcome goes to the audit
// and is returned as a map.
Value RivuCacheRetentionWorker::execute(const Clock& clock, std::string applicationSupportPath,
                                        std::string cacheRootPath, bool isManagedDefaultRoot,
                                        Value policyMap, std::string policySource) {
  const Instant startedAt = clock.now();
  const std::string runId = createRunId(startedAt);
  RivuCachePruneSummary summary;
  try {
    const RivuCacheRetentionPolicy policy = RivuCacheRetentionPolicy::fromConfiguration(policyMap);
    const CachePreparedRoot prepared = prepareCacheRoot(clock, cacheRootPath, isManagedDefaultRoot);
    summary = pruneOwnedFamilies(clock, policy,
                                 {.root = prepared.rootDirectory,
                                  .rootId = prepared.rootId,
                                  .runId = runId,
                                  .policySource = policySource,
                                  .startedAt = startedAt});
  } catch (...) {
    summary = RivuCachePruneSummary{};
    summary.runId = runId;
    summary.startedAt = startedAt;
    summary.completedAt = clock.now();
    summary.status = "failed";
    summary.policySource = policySource;
    summary.failureCode = failureCodeOf(std::current_exception());
  }
  try {
    persistAuditSummary(applicationSupportPath, summary);
  } catch (...) {
    // The run's result does not depend on its audit.
  }
  return summary.toMap();
}

}  // namespace trevix

// The gates, markers, identifiers and audit of RivuCacheRetentionWorker.

#include "platform/cache/rivu_cache_retention_worker.h"

#include "base/clock.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "platform/cache/rivu_cache_control_content.h"
#include "platform/cache/rivu_cache_directory.h"
#include "platform/paths/rivu_path_safety.h"
#include "platform/rivu_platform_foundation_exception.h"
#include "platform/paths/rivu_repository_storage_key_hash.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <utility>

namespace trevix {

namespace cache_fs {

// Accepts exactly the given number of characters from 0-9 and a-f; upper case fails. Tokens and
// root ids are checked with length 32, two digits for each of the 16 random bytes from
// createOpaqueIdentifier.
bool isLowerHex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Shared check behind the marker and metadata parsers: the text must be a JSON object with schema
// version 1 and this product. Any other text gives nullopt, so callers see malformed and foreign
// files alike.
std::optional<Value> controlObject(std::string_view content) {
  std::optional<Value> parsed = tryParseJson(content);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto schema = parsed->find("schemaVersion");
  // validatedInteger gets fallback 0 and bounds 1 to 1, so only a numeric 1 passes: 1.0 is
  // accepted, while 2, true or the string "1" come back as 0 and are rejected.
  if (schema == parsed->end() ||
      RivuCacheRetentionPolicy::validatedInteger(*schema, 0, 1, 1) != 1) {
    return std::nullopt;
  }
  const auto product = parsed->find("product");
  if (product == parsed->end() || !product->is_string() ||
      product->get<std::string>() != RivuCacheRetentionWorker::kProduct) {
    return std::nullopt;
  }
  return parsed;
}

// Writes what controlObject later demands, so the two must change together. The caller's fields
// are copied after the fixed ones, hence a field named product or schemaVersion would replace the
// fixed value.
std::string controlFileContent(Value fields) {
  Value object = Value::object();
  object["schemaVersion"] = 1;
  object["product"] = RivuCacheRetentionWorker::kProduct;
  for (auto it = fields.begin(); it != fields.end(); ++it) object[it.key()] = it.value();
  return toJson(object, JsonStyle::Compact, TrailingNewline::Yes);
}

namespace {

std::optional<Instant> timeField(const Value& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return parseIso8601(it->get<std::string>());
}

}  // namespace

// Serves gate owners and prune markers. Token and expiry must both be valid, but an expiry in the
// past still yields a marker: comparing it with the clock is left to the caller.
std::optional<CacheControlMarker> controlMarkerOf(const std::optional<std::string>& content) {
  if (!content) return std::nullopt;
  const std::optional<Value> object = controlObject(*content);
  if (!object) return std::nullopt;
  const auto token = object->find("token");
  if (token == object->end() || !token->is_string() || !isLowerHex(token->get<std::string>(), 32)) {
    return std::nullopt;
  }
  const std::optional<Instant> expiresAt = timeField(*object, "expiresAt");
  if (!expiresAt) return std::nullopt;
  return CacheControlMarker{*expiresAt, token->get<std::string>()};
}

// Keeps a lapsed marker apart from an unusable one because inspection treats them differently:
// notInForce leaves the entry removable, invalid marks it unsafe and so keeps it. Absent content
// counts as invalid too.
CacheActivityState activityStateOf(const std::optional<std::string>& content, Instant now) {
  if (!content) return CacheActivityState::invalid;
  const std::optional<Value> object = controlObject(*content);
  if (!object) return CacheActivityState::invalid;
  const std::optional<Instant> expiresAt = timeField(*object, "expiresAt");
  if (!expiresAt) return CacheActivityState::invalid;
  // A marker may not claim an entry for longer than this.
  if (*expiresAt > now + RivuCacheRetentionWorker::kActivityMarkerHorizon) {
    return CacheActivityState::invalid;
  }
  // An expiry equal to now is no longer in force, one a moment later is. An expiry exactly at the
  // horizon still passes the check above.
  return *expiresAt > now ? CacheActivityState::inForce : CacheActivityState::notInForce;
}

// Demands a literal true for regenerable; false, 1 or a missing key gives nullopt just like a bad
// time. inspectItem then marks the entry unsafe, so an entry whose metadata does not declare it
// regenerable is not pruned.
std::optional<Instant> entryMetadataOf(const std::optional<std::string>& content) {
  if (!content) return std::nullopt;
  const std::optional<Value> object = controlObject(*content);
  if (!object) return std::nullopt;
  const auto regenerable = object->find("regenerable");
  if (regenerable == object->end() || !regenerable->is_boolean() || !regenerable->get<bool>()) {
    return std::nullopt;
  }
  return timeField(*object, "lastAccessedAt");
}

// Reads through a handle on the parent folder. A folder that cannot be opened and any Error become
// nullopt, so callers cannot tell an absent file from an unreadable one and must decide what no
// content means for them.
std::optional<std::string> readControlFile(const std::string& file) {
  const auto [parent, name] = splitParent(file);
  try {
    const std::optional<DirectoryHandle> folder = DirectoryHandle::openPath(parent);
    if (!folder) return std::nullopt;
    return folder->readSmallFile(name, RivuCacheRetentionWorker::kControlFileLimit);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// A single bad child settles the result: anything but a regular file, or a marker judged invalid,
// returns unsafe at once and drops activity found so far. An empty folder is neither active nor
// unsafe.
CacheActivityInspection inspectActivityHandle(const DirectoryHandle& folder, Instant now) {
  bool active = false;
  for (const std::string& child : folder.names()) {
    if (folder.status(child).kind != EntryKind::File) return {false, true};
    const CacheActivityState state = activityStateOf(
        folder.readSmallFile(child, RivuCacheRetentionWorker::kControlFileLimit), now);
    if (state == CacheActivityState::invalid) return {false, true};
    if (state == CacheActivityState::inForce) active = true;
  }
  return {active, false};
}

// Rethrows the exception to find its type, so error must hold one: rethrowing a null exception_ptr
// is undefined. An Error counts only if its code is listed; platform failures answer false
// whatever their code.
bool isFileSystemFailure(const std::exception_ptr& error) {
  static const std::set<std::string> kCodes = {
      "filesystem_failure",  "file_stat_failed",   "path_resolve_failed", "folder_list_failed",
      "remove_failed",       "file_read_failed",   "file_missing",        "not_a_regular_file",
      "atomic_write_failed", "file_create_failed", "file_lock_failed",    "file_system_error"};
  try {
    std::rethrow_exception(error);
  } catch (const RivuPlatformFoundationException&) {
    return false;
  } catch (const Error& failure) {
    return kCodes.count(failure.code()) != 0;
  } catch (const std::filesystem::filesystem_error&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace cache_fs

namespace {

using cache_fs::controlFileContent;
using cache_fs::readControlFile;

// The gate is a sibling of the entry, not a child, so deleting the entry leaves the gate in place
// until it is released.
std::string gatePath(const std::string& entry) {
  return entry + RivuCacheRetentionWorker::kGateSuffix;
}

std::string pruneMarkerPath(const std::string& entry) {
  return entry + RivuCacheRetentionWorker::kPruneMarkerSuffix;
}

std::string ownerPath(const std::string& gate) {
  return gate + "/" + RivuCacheRetentionWorker::kGateOwnerName;
}

// A gate or prune marker left without valid content (its writer ended half-way) lapses once
// its own modification time is older than the validity it would have had.
bool lapsedWithoutContent(const EntryInfo& info, Duration validity, Instant now) {
  return info.modified + validity <= now;
}

// Second half of taking a gate: makeGateFolder must have succeeded just before, as the folder is
// assumed to be the caller's. The returned token is what releaseOperationGate compares to
// recognise the holder.
CacheOperationGate writeGateOwner(const Clock& clock, const std::string& gate,
                                      const std::string& purpose) {
  const std::string token = RivuCacheRetentionWorker::createOpaqueIdentifier();
  const Instant expiresAt = clock.now() + RivuCacheRetentionWorker::kGateValidity;
  try {
    // Complete content or none: a reader never sees a half-written owner file.
    writeFileAtomically(
        ownerPath(gate),
        controlFileContent(
            {{"purpose", purpose}, {"token", token}, {"expiresAt", expiresAt.toIso8601()}}),
        ".writing");
  } catch (...) {
    // Without this cleanup a folder with no owner would block the entry until its modification
    // time lapses. An Error from the cleanup is swallowed so that the original failure is the one
    // rethrown.
    try {
      removeRecursively(gate);
    } catch (const Error&) {
    }
    throw;
  }
  return CacheOperationGate{gate, token};
}

bool makeGateFolder(const std::string& gate) {
  // mkdir() is atomic and fails when anything has the name (a link included): exactly one
  // party takes the gate.
  return ::mkdir(gate.c_str(), 0777) == 0;
}

}  // namespace

std::string RivuCacheRetentionWorker::createOpaqueIdentifier() {
  return toHex(secureRandomBytes(16));
}

std::string RivuCacheRetentionWorker::createRunId(Instant startedAt) {
  return toBase36(startedAt.microsecondsSinceEpoch()) + "-" +
         createOpaqueIdentifier().substr(0, 12);
}

// Mixes in the root id so that the same relative path gets a different id under another root.
// Removal records carry this id instead of the path.
std::string RivuCacheRetentionWorker::opaqueEntryId(const std::string& relativePath,
                                                    const std::string& rootId) {
  return RivuRepositoryStorageKeyHash::digest(rootId + ":" + relativePath);
}

// Makes one attempt. When the name is taken it clears a lapsed gate but still reports nullopt, so
// the clearing helps the next call, not this one.
std::optional<CacheOperationGate> RivuCacheRetentionWorker::tryAcquireOperationGate(
    const Clock& clock, const std::string& entry, const std::string& purpose) {
  const std::string gate = gatePath(entry);
  if (makeGateFolder(gate)) return writeGateOwner(clock, gate, purpose);
  removeExpiredOperationGate(clock, gate);
  return std::nullopt;
}

QCoro::Task<std::optional<CacheOperationGate>> RivuCacheRetentionWorker::acquireOperationGate(
    Clock& clock, std::string entry, std::string purpose, bool wait) {
  const std::string gate = gatePath(entry);
  const Instant deadline = clock.now() + (wait ? Duration(kGateWait) : Duration::zero());
  while (true) {
    if (makeGateFolder(gate)) co_return writeGateOwner(clock, gate, purpose);
    removeExpiredOperationGate(clock, gate);
    // Tested after the attempt, so a call without wait still tries once. A waiting caller whose
    // sleep crosses the deadline gets one last attempt before giving up.
    if (!wait || clock.now() >= deadline) co_return std::nullopt;
    co_await clock.sleep(kGateRetry);
  }
}

void RivuCacheRetentionWorker::releaseOperationGate(const CacheOperationGate& gate) {
  try {
    const std::optional<CacheControlMarker> owner =
        cache_fs::controlMarkerOf(readControlFile(ownerPath(gate.directory)));
    // The gate may have lapsed and been taken by another party with a different token; removing it
    // then would free a gate this caller no longer holds.
    if (!owner || owner->token != gate.token) return;
    // The owner file goes first because remove() deletes a folder only when it is empty. A failure
    // is swallowed below, and a gate left behind is cleared later through its expiry.
    std::filesystem::remove(ownerPath(gate.directory));
    std::filesystem::remove(gate.directory);
  } catch (const std::filesystem::filesystem_error&) {
  } catch (const Error&) {
  }
}

// Clears a gate whose holder did not release it in time. File errors are swallowed, so the caller
// must try to take the gate again to learn whether it is free. Anything but a folder under the
// name is left alone.
void RivuCacheRetentionWorker::removeExpiredOperationGate(const Clock& clock,
                                                          const std::string& gate) {
  try {
    const EntryInfo info = entryInfo(gate);
    if (info.kind != EntryKind::Folder) return;
    const Instant now = clock.now();
    const std::optional<CacheControlMarker> first =
        cache_fs::controlMarkerOf(readControlFile(ownerPath(gate)));
    if (first) {
      if (first->expiresAt > now) return;
      // Read twice: a gate broken and re-taken meanwhile has a new token and stays.
      const std::optional<CacheControlMarker> second =
          cache_fs::controlMarkerOf(readControlFile(ownerPath(gate)));
      if (!second || second->token != first->token) return;
      std::filesystem::remove(ownerPath(gate));
      std::filesystem::remove(gate);
      return;
    }
    if (!lapsedWithoutContent(info, kGateValidity, now)) return;
    // Checked again: a gate re-made meanwhile is fresh or has a valid owner.
    const EntryInfo again = entryInfo(gate);
    if (again.kind != EntryKind::Folder || !lapsedWithoutContent(again, kGateValidity, now)) return;
    // A valid owner that appeared since the first read means a new holder. The removal is
    // recursive because the folder may still contain an unfinished or malformed owner file.
    if (cache_fs::controlMarkerOf(readControlFile(ownerPath(gate)))) return;
    removeRecursively(gate);
  } catch (const std::filesystem::filesystem_error&) {
  } catch (const Error&) {
  }
}

// The caller's now decides both whether an existing marker has lapsed and when the new one
// expires. False covers held, unusable and failed alike; after true, the same token must go to
// releasePruneMarker.
bool RivuCacheRetentionWorker::claimPruneMarker(const std::string& entry, Instant now,
                                                const std::string& token) {
  const std::string marker = pruneMarkerPath(entry);
  try {
    const EntryInfo info = entryInfo(marker);
    if (info.kind != EntryKind::Missing) {
      if (info.kind != EntryKind::File) return false;
      const std::optional<CacheControlMarker> current =
          cache_fs::controlMarkerOf(readControlFile(marker));
      if (current) {
        if (current->expiresAt > now) return false;  // another run holds it
      } else if (!lapsedWithoutContent(info, kPruneMarkerValidity, now)) {
        return false;
      }
      // Reached only for an expired marker or a lapsed one without valid content. It has to go
      // first because link() does not replace an existing name.
      std::filesystem::remove(marker);
    }
    // Written whole under a name of its own, then linked into place: linking fails when the
    // name exists again, so of two claimers only one succeeds, and the marker is never seen
    // half-written.
    const auto [parent, name] = cache_fs::splitParent(entry);
    const std::string staging =
        parent + "/" + name + "." + createOpaqueIdentifier().substr(0, 12) + kPruneMarkerSuffix;
    if (!createFileExclusively(
            staging,
            controlFileContent({{"purpose", "prune"},
                                {"token", token},
                                {"expiresAt", (now + kPruneMarkerValidity).toIso8601()}}))) {
      return false;
    }
    const int linked = ::link(staging.c_str(), marker.c_str());
    ::unlink(staging.c_str());
    return linked == 0;
  } catch (const std::filesystem::filesystem_error&) {
    return false;
  } catch (const Error&) {
    return false;
  }
}

void RivuCacheRetentionWorker::releasePruneMarker(const std::string& entry,
                                                  const std::string& token) {
  const std::string marker = pruneMarkerPath(entry);
  try {
    const std::optional<CacheControlMarker> current =
        cache_fs::controlMarkerOf(readControlFile(marker));
    if (current && current->token == token) std::filesystem::remove(marker);
  } catch (const std::filesystem::filesystem_error&) {
  } catch (const Error&) {
  }
}

// In doubt it answers true: an unreadable status, a link or folder at the name, or a lapsed marker
// that cannot be removed all count as active. A lapsed marker is removed on the way, so this is
// not a plain query.
bool RivuCacheRetentionWorker::hasActivePruneMarker(const std::string& entry, Instant now) {
  const std::string marker = pruneMarkerPath(entry);
  EntryInfo info;
  try {
    info = entryInfo(marker);
  } catch (const Error&) {
    return true;
  }
  if (info.kind == EntryKind::Missing) return false;
  if (info.kind != EntryKind::File) return true;
  const std::optional<CacheControlMarker> current =
      cache_fs::controlMarkerOf(readControlFile(marker));
  const bool lapsed =
      current ? current->expiresAt <= now : lapsedWithoutContent(info, kPruneMarkerValidity, now);
  if (!lapsed) return true;
  try {
    std::filesystem::remove(marker);
    return false;
  } catch (const std::filesystem::filesystem_error&) {
    return true;
  }
}

std::optional<CacheControlMarker> RivuCacheRetentionWorker::readControlMarker(
    const std::string& file) {
  return cache_fs::controlMarkerOf(readControlFile(file));
}

CacheActivityState RivuCacheRetentionWorker::readActivityMarker(const std::string& file,
                                                                    Instant now) {
  return cache_fs::activityStateOf(readControlFile(file), now);
}

std::optional<Instant> RivuCacheRetentionWorker::readEntryMetadata(const std::string& file) {
  return cache_fs::entryMetadataOf(readControlFile(file));
}

CacheActivityInspection RivuCacheRetentionWorker::inspectActivityDirectory(
    const std::string& folder, Instant now) {
  const auto [parent, name] = cache_fs::splitParent(folder);
  std::optional<cache_fs::DirectoryHandle> handle;
  if (std::optional<cache_fs::DirectoryHandle> parentHandle =
          cache_fs::DirectoryHandle::openPath(parent)) {
    handle = parentHandle->openChild(name);
  }
  if (!handle) return {false, true};
  return cache_fs::inspectActivityHandle(*handle, now);
}

// The temporary sibling is checked along with the target, since writeFileAtomically is given the
// same suffix; a link, folder or other item at either name stops the write before it starts.
void RivuCacheRetentionWorker::writeAtomically(const std::string& text, const std::string& file) {
  for (const std::string& path : {file, file + ".writing"}) {
    const EntryKind kind = entryKind(path);
    if (kind != EntryKind::Missing && kind != EntryKind::File) {
      throw RivuPlatformFoundationException("unsafe_audit_file", "The cache audit file is unsafe.");
    }
  }
  writeFileAtomically(file, text, ".writing");
}

// Stores the latest run in last_run.json before it touches the history, so a refused history file
// does not cost the latest summary. Failures are thrown; execute swallows them.
void RivuCacheRetentionWorker::persistAuditSummary(const std::string& applicationSupportPath,
                                                   const RivuCachePruneSummary& summary) {
  constexpr std::uint64_t kAuditLimit = 2'097'152;
  constexpr std::size_t kAuditLines = 100;

  const std::string root =
      RivuPathSafety::requireAbsolutePath("applicationSupportDirectory", applicationSupportPath);
  if (entryKind(root) == EntryKind::Missing) std::filesystem::create_directories(root);
  if (entryKind(root) != EntryKind::Folder) {
    throw RivuPlatformFoundationException("unsafe_audit_root", "The cache audit root is unsafe.");
  }
  const std::string folder = root + "/cache_maintenance";
  if (entryKind(folder) == EntryKind::Missing) std::filesystem::create_directory(folder);
  if (entryKind(folder) != EntryKind::Folder) {
    throw RivuPlatformFoundationException("unsafe_audit_directory",
                                          "The cache audit directory is unsafe.");
  }

  const std::string line = toJson(summary.toMap());
  writeAtomically(line + "\n", folder + "/last_run.json");

  const std::string auditPath = folder + "/audit.jsonl";
  std::vector<std::string> lines;
  const EntryInfo audit = entryInfo(auditPath);
  if (audit.kind == EntryKind::Link) {
    throw RivuPlatformFoundationException("unsafe_audit_file", "The cache audit file is unsafe.");
  }
  // History above 2 MiB (2,097,152 bytes) is not read, so the rewrite starts over with just the
  // current line. A file exactly at the limit is still read.
  if (audit.kind == EntryKind::File && audit.size <= kAuditLimit) {
    for (std::string& previous : text::split(readRegularFile(auditPath), '\n')) {
      if (!text::isBlank(previous)) lines.push_back(std::move(previous));
    }
  }
  lines.push_back(line);
  // Keeps the newest lines: 100 old ones plus the new one make 101, so one is erased at the front.
  if (lines.size() > kAuditLines) {
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(kAuditLines));
  }
  std::string content;
  for (const std::string& kept : lines) content += kept + "\n";
  writeAtomically(content, auditPath);
}

}  // namespace trevix

/*
 * Stores one JSON text per key in an account's folder, with all file work done in blocking jobs on
 * a shared chain. The methods that take a key check it first; each method then copies what its job
 * needs, enqueues the job and awaits its end. A read merges finished and pending files, and a
 * finished entry takes precedence over a pending one of the same key.
 */
#include "gateway/workspace/rivu_proposal_action_store.h"

#include "base/async/blocking.h"
#include "base/async/serial_queue.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/files.h"
#include "base/value.h"
#include "platform/paths/rivu_managed_paths.h"

#include <set>
#include <system_error>
#include <utility>
#include <vector>

namespace trevix {

namespace {

constexpr std::string_view kEntrySuffix = ".json";
constexpr std::string_view kPendingSuffix = ".json.pending";

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

void requireKey(std::string_view key) {
  if (!RivuProposalActionStore::isValidKey(key)) {
    throw Error(std::string(RivuProposalActionStore::kFormatError),
                "Invalid proposal journal identity.");
  }
}

// A missing file counts as removed: remove() then returns false with the error left clear, so only
// a real failure throws.
void removeIfPresent(const std::filesystem::path& path) {
  std::error_code error;
  // remove() unlinks a link itself, never what it points to.
  std::filesystem::remove(path, error);
  if (error) {
    throw Error("remove_failed",
                "Could not remove " + path.string() + ": " + error.message() + ".");
  }
}

void writeEntry(const std::filesystem::path& folder, const std::string& key,
                const std::string& json) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    throw Error("folder_create_failed",
                "Could not create " + folder.string() + ": " + error.message() + ".");
  }
  const std::filesystem::path pending = folder / (key + std::string(kPendingSuffix));
  // The pending name is fixed (start-up recovers it), so whatever holds it is unlinked first and
  // the file is created exclusively: nothing planted there is ever written through.
  removeIfPresent(pending);
  if (!createFileExclusively(pending, json)) {
    throw Error("file_create_failed", "Could not create " + pending.string() + ".");
  }
  // Both names lie in one folder, so the rename swaps in the whole text at once. If it fails, the
  // pending file stays, and readEntries takes it up only while the key has no entry.
  std::filesystem::rename(pending, folder / (key + std::string(kEntrySuffix)), error);
  if (error) {
    throw Error("atomic_write_failed",
                "Could not replace the journal entry " + key + ": " + error.message() + ".");
  }
}

struct Listing {
  std::map<std::string, std::string> texts;
  std::vector<std::string> skipped;
};

Listing readEntries(const std::filesystem::path& folder) {
  Listing listing;
  if (entryKind(folder) == EntryKind::Missing) return listing;
  std::set<std::string> entries;
  std::vector<std::string> pendings;
  for (const FolderEntry& entry : listFolder(folder)) {
    if (entry.kind != EntryKind::File) continue;
    std::string_view name = entry.name;
    if (endsWith(name, kPendingSuffix)) {
      name.remove_suffix(kPendingSuffix.size());
    } else if (endsWith(name, kEntrySuffix)) {
      name.remove_suffix(kEntrySuffix.size());
    } else {
      continue;
    }
    // From here name is the bare key, while entry.name keeps the suffix that the next test needs.
    if (!RivuProposalActionStore::isValidKey(name)) {
      listing.skipped.push_back(entry.name);
      continue;
    }
    if (endsWith(entry.name, kPendingSuffix)) {
      pendings.emplace_back(name);
    } else {
      entries.emplace(name);
      listing.texts[std::string(name)] = readRegularFile(folder / entry.name);
    }
  }
  // Pending files wait until the whole folder is listed, because a key's pending file may be
  // listed before its entry. When both exist, the pending one is not even read.
  for (const std::string& key : pendings) {
    if (entries.contains(key)) continue;
    std::string text = readRegularFile(folder / (key + std::string(kPendingSuffix)));
    // A write torn by a crash before its flush is no action.
    if (Value::accept(text)) listing.texts[key] = std::move(text);
  }
  return listing;
}

}  // namespace

// The uid is hashed, so whatever characters it holds, the folder name is hexadecimal digits and
// cannot add path parts.
RivuProposalActionStore::RivuProposalActionStore(std::string accountUid, std::filesystem::path root,
                                                 std::shared_ptr<SerialQueue> chain, Log log)
    : m_folder(std::move(root) / std::string(kFolderName) / sha256Hex(accountUid)),
      m_chain(std::move(chain)),
      m_log(std::move(log)) {}

std::filesystem::path RivuProposalActionStore::defaultRoot() {
  return RivuManagedPathPolicy::resolveRoots().applicationSupportDirectory;
}

// The key becomes part of a file name as it stands, and this alphabet leaves no room for a dot or
// a separator.
bool RivuProposalActionStore::isValidKey(std::string_view key) {
  if (key.size() != 64) return false;
  for (const char c : key) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The check runs in the coroutine's body, so a bad key fails the awaited task and nothing is
// queued.
QCoro::Task<void> RivuProposalActionStore::write(std::string key, std::string json) const {
  requireKey(key);
  auto job = [folder = m_folder, key = std::move(key), json = std::move(json)]() {
    auto work = [folder, key, json] { writeEntry(folder, key, json); };
    return runBlocking(std::move(work));
  };
  Future<void> written = m_chain->enqueue(std::move(job));
  co_await written;
}

QCoro::Task<std::map<std::string, std::string>> RivuProposalActionStore::readAll() const {
  // On the chain itself, so that no write renames a pending file while it is being read.
  auto job = [folder = m_folder]() {
    auto work = [folder] { return readEntries(folder); };
    return runBlocking(std::move(work));
  };
  Future<Listing> reading = m_chain->enqueue(std::move(job));
  Listing listing = co_await reading;
  // The log is called here, after the wait, and not inside the blocking job. This reads m_log, so
  // the store has to live until the task ends; write and remove touch no member after their wait.
  for (const std::string& name : listing.skipped) {
    if (m_log) m_log("Proposal action journal skipped a file with an invalid name: " + name);
  }
  co_return std::move(listing.texts);
}

QCoro::Task<void> RivuProposalActionStore::remove(std::string key) const {
  requireKey(key);
  auto job = [folder = m_folder, key = std::move(key)]() {
    auto work = [folder, key] {
      // The pending file goes first: a failure between the two steps then leaves the entry itself,
      // not a lone pending text that readEntries would take up in its place.
      removeIfPresent(folder / (key + std::string(kPendingSuffix)));
      removeIfPresent(folder / (key + std::string(kEntrySuffix)));
    };
    return runBlocking(std::move(work));
  };
  Future<void> removed = m_chain->enqueue(std::move(job));
  co_await removed;
}

}  // namespace trevix

/*
 * Keeps one JSON file per organization and run under Application Support, and refuses changes that
 * would replace what a stored record stands for. Files are read through decode, which also
 * validates them, and write and remove compare with the stored record before they touch it. The
 * scans also look into each workspace's folder, so a run can turn up more than once: equal copies
 * count as one and differing copies are an error. One scan throws at the first bad file, another
 * holds back only the runs concerned. The files are the only state between calls.
 */
#include "agents/runs/foundation_pending_local_integration_store_impl.h"

#include "agents/runs/foundation_delivery_actions.h"
#include "base/error.h"
#include "base/field_reader.h"
#include "base/files.h"
#include "base/text.h"
#include "base/time.h"
#include "base/value.h"
#include "platform/host/rivu_host_launch_identity.h"
#include "platform/paths/rivu_managed_paths.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

namespace trevix {

namespace {

constexpr const char* kPendingRootInvalid = "The Application Support recovery root is invalid.";
constexpr const char* kPendingRecordIncomplete =
    "The local integration recovery record is incomplete.";
constexpr const char* kPendingReceiptMismatch =
    "A local delivery receipt does not match this integration.";

// Letters, digits, underscore and hyphen, 1 to 160 of them. Neither "a/b" nor ".." matches, so an
// identifier stays a single name within the record's path.
const text::Regex& pendingIdentifierPattern() {
  static const text::Regex pattern("^[A-Za-z0-9_-]{1,160}$");
  return pattern;
}

// Either 40 or 64 lowercase hexadecimal digits, the two lengths of full Git object names;
// abbreviated revisions fail.
const text::Regex& pendingRevisionPattern() {
  static const text::Regex pattern("^(?:[0-9a-f]{40}|[0-9a-f]{64})$");
  return pattern;
}

// The root must be absolute, as a relative one would depend on the working directory. A NUL is
// refused because system calls would end the path there.
std::string pendingTrimmedRoot(std::string_view root) {
  std::string trimmed = text::trim(root);
  if (trimmed.empty() || trimmed.front() != '/' || trimmed.find('\0') != std::string::npos) {
    throw PlatformStateError(kPendingRootInvalid);
  }
  return trimmed;
}

// Whatever is not missing counts as existing, so an entry of another kind leads on to decode
// instead of passing for "no record".
bool pendingEntryExists(const std::filesystem::path& path) {
  return entryKind(path) != EntryKind::Missing;
}

// Must accept the same form as the digest check behind hasVerifiedRequiredDeliveries, or a receipt
// could pass one and fail the other.
bool pendingDigestText(const Value& value) {
  if (!value.is_string()) return false;
  const std::string& digest = value.get_ref<const std::string&>();
  return digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A missing key reads as null, which then fails the type and equality tests of the callers. The
// reference may point into `map`, so the map must outlive it.
const Value& pendingField(const Value& map, const char* key) {
  const auto found = map.find(key);
  return found == map.end() ? fields::nullValue() : *found;
}

void validatePendingReceipts(const FoundationPendingLocalIntegration& record) {
  if (!record.deliveryReceipts) return;
  // Receipts belong to the revision the actions ran from, or to the integrated one when that is
  // absent. With neither, a receipt has nothing to match and fails.
  const std::optional<std::string>& receiptRevision =
      record.deliveryExecutedRevision ? record.deliveryExecutedRevision : record.integratedRevision;
  std::set<std::string> seen;
  for (const Value& receipt : *record.deliveryReceipts) {
    const Value& actionId = pendingField(receipt, "actionId");
    const Value& runId = pendingField(receipt, "runId");
    const Value& revision = pendingField(receipt, "revision");
    const Value& verified = pendingField(receipt, "verified");
    const Value& digest = pendingField(receipt, "manifestActionDigest");
    // The type test comes before the text is taken out. The insertion into `seen` is part of the
    // condition, so a second receipt for the same action is refused.
    const bool valid = actionId.is_string() &&
                       FoundationDeliveryActions::isActionId(actionId.get<std::string>()) &&
                       seen.insert(actionId.get<std::string>()).second &&
                       runId == Value(record.runId) && receiptRevision &&
                       revision == Value(*receiptRevision) && verified == Value(true) &&
                       pendingDigestText(digest);
    if (!valid) throw PlatformStateError(kPendingReceiptMismatch);
    // Without a frozen catalog there is nothing to compare the digest with, so its form is enough.
    if (!record.configuredDeliveryActions) continue;
    const Value& catalog = *record.configuredDeliveryActions;
    // The digest is computed from the catalog entry itself. A receipt for an action whose
    // definition differs is refused even though the id is the same.
    const bool configured = std::any_of(catalog.begin(), catalog.end(), [&](const Value& action) {
      return pendingField(action, "id") == actionId &&
             FoundationDeliveryActions::manifestActionDigest(action) ==
                 digest.get_ref<const std::string&>();
    });
    if (!configured) throw PlatformStateError(kPendingReceiptMismatch);
  }
}

// A record may lack the context, but one that is present must repeat the record's own identifiers,
// branch and candidate; otherwise the file would describe two different runs.
void validatePendingCleanupContext(const FoundationPendingLocalIntegration& record) {
  if (!record.completionCleanupContext) return;
  const RivuCompletedTicketLaneCleanupContext& context = *record.completionCleanupContext;
  if (!context.isValid() || context.organizationId != record.organizationId ||
      context.projectId != record.projectId || context.repositoryId != record.repositoryId ||
      context.ticketId != record.ticketId || context.runId != record.runId ||
      context.sourceControlProvider != "local" || context.defaultBranch != record.defaultBranch ||
      context.candidateRevision != record.candidateRevision) {
    throw PlatformStateError("The local integration cleanup context does not match its intent.");
  }
}

// The map of a record without the keys that may legitimately change on a rewrite.
Value pendingIntentMap(const FoundationPendingLocalIntegration& record) {
  Value map = record.toMap();
  for (const char* key : {"integratedRevision", "deliveryCompletedRevision", "deliveryReceipts",
                          "deliveryExecutedRevision", "validationStepKeys"}) {
    map.erase(key);
  }
  return map;
}

// A missing key and a null read alike, so that difference is not named in the error message.
std::string pendingJsonOf(const Value& map, const std::string& key) {
  const auto found = map.find(key);
  return found == map.end() ? "null" : found->dump();
}

// Valid identifiers contain no slash, so the key is unambiguous and can be split again at its
// first slash.
std::string pendingKeyOf(const FoundationPendingLocalIntegration& record) {
  return record.organizationId + "/" + record.runId;
}

}  // namespace

// The test is made on the trimmed text, and that text is returned; recordFile builds its path from
// it.
std::string FoundationPendingLocalIntegrationStoreImpl::safeIdentifier(std::string_view value,
                                                                       std::string_view key) {
  std::string trimmed = text::trim(value);
  if (!pendingIdentifierPattern().fullMatch(trimmed)) {
    throw PlatformStateError(std::string(key) + " is invalid for local integration recovery.");
  }
  return trimmed;
}

// For the root /S, organization o1 and run r1 this gives o1/r1.json in the record folder below /S.
// pendingRecordListing relies on this layout to name the run of a file it cannot decode.
std::filesystem::path FoundationPendingLocalIntegrationStoreImpl::recordFile(
    std::string_view root, std::string_view organizationId, std::string_view runId) {
  const std::string trimmedRoot = pendingTrimmedRoot(root);
  const std::string organization = safeIdentifier(organizationId, "organizationId");
  const std::string run = safeIdentifier(runId, "runId");
  return std::filesystem::path(trimmedRoot) / std::string(kRecordFolder) / organization /
         (run + ".json");
}

std::string FoundationPendingLocalIntegrationStoreImpl::applicationSupportDirectory() {
  try {
    return RivuManagedPathPolicy::resolveRoots().applicationSupportDirectory;
  } catch (const Error&) {
    throw PlatformStateError("Trevix Rivu cannot resolve Application Support.");
  }
}

// Throws at the first broken rule. It runs before a write and after each decode, so a bad record
// is not stored and a damaged file is not taken as evidence.
void FoundationPendingLocalIntegrationStoreImpl::validate(
    const FoundationPendingLocalIntegration& record) {
  const std::pair<const char*, const std::string*> identifiers[] = {
      {"organizationId", &record.organizationId},
      {"projectId", &record.projectId},
      {"repositoryId", &record.repositoryId},
      {"runId", &record.runId},
      {"ticketId", &record.ticketId},
      {"hostId", &record.hostId},
      {"authorizationId", &record.authorizationId},
      {"validationId", &record.validationId},
      {"checkpointId", &record.checkpointId},
  };
  for (const auto& [key, value] : identifiers) safeIdentifier(*value, key);

  // Revisions are compared byte for byte later on, so they are taken exactly as written.
  const auto revisionValid = [](const std::optional<std::string>& revision) {
    return !revision || pendingRevisionPattern().fullMatch(*revision);
  };
  // The last two may be absent, as they are before the integration and the delivery. The first
  // three are plain texts and become present values here, so an empty one fails the pattern.
  if (!revisionValid(record.candidateRevision) || !revisionValid(record.candidateBaseRevision) ||
      !revisionValid(record.currentDefaultBranchRevision) ||
      !revisionValid(record.integratedRevision) ||
      !revisionValid(record.deliveryExecutedRevision)) {
    throw PlatformStateError("A local integration revision is invalid.");
  }

  // An absent fence is allowed, but one that is present must be at least 1. Texts of blanks alone
  // count as missing.
  if (text::trim(record.validationDigest).empty() ||
      (record.authorizationFence && *record.authorizationFence <= 0) ||
      !parseIso8601(record.validatedAtIso8601) || !parseIso8601(record.commitTimestampIso8601) ||
      !parseIso8601(record.createdAtIso8601) || text::trim(record.defaultBranch).empty() ||
      text::trim(record.commitMessage).empty() || text::trim(record.recordIdempotencyKey).empty()) {
    throw PlatformStateError(kPendingRecordIncomplete);
  }

  // This also refuses a completed revision without an integrated one, since a present value never
  // equals an absent one.
  if (record.deliveryCompletedRevision &&
      record.deliveryCompletedRevision != record.integratedRevision) {
    throw PlatformStateError("Delivery must confirm this exact local integration.");
  }

  // An absent list is checked as an empty one and passes.
  const std::vector<std::string> required =
      record.requiredDeliveryActionIds.value_or(std::vector<std::string>{});
  if (required.size() > FoundationDeliveryActions::kMaxRequiredActions ||
      !std::all_of(required.begin(), required.end(), [](const std::string& id) {
        return FoundationDeliveryActions::isActionId(id);
      })) {
    throw PlatformStateError("The required local delivery action identifiers are invalid.");
  }

  // The catalog is validated first, because the required ids are then checked against the result.
  // Without a catalog, the ids are checked for number and form alone.
  if (record.configuredDeliveryActions) {
    const Value catalog =
        FoundationDeliveryActions::validateCatalog(*record.configuredDeliveryActions);
    FoundationDeliveryActions::validateRequiredActionIds(catalog, required);
  }

  validatePendingReceipts(record);

  // A delivery counts as completed only with its receipts. If A was integrated and completed but
  // the actions ran from B, the receipts must name B.
  if (record.deliveryCompletedRevision) {
    const std::string revision = record.deliveryExecutedRevision.value_or(
        record.integratedRevision.value_or(*record.deliveryCompletedRevision));
    if (!record.hasVerifiedRequiredDeliveries(revision)) {
      throw PlatformStateError("Required local delivery actions are not yet verified.");
    }
  }

  validatePendingCleanupContext(record);
}

// The version is checked before the fields are read, so a file with schema version 2 is refused
// instead of being read as version 1. Whatever this returns has passed validate.
FoundationPendingLocalIntegration FoundationPendingLocalIntegrationStoreImpl::decode(
    const std::filesystem::path& file) {
  const Value map = parseJson(readRegularFile(file));
  const auto version = map.is_object() ? map.find("schemaVersion") : map.end();
  if (!map.is_object() || version == map.end() || !version->is_number() ||
      *version != Value(FoundationPendingLocalIntegration::kSchemaVersion)) {
    throw PlatformStateError("The local integration recovery record is invalid.");
  }
  FoundationPendingLocalIntegration record = FoundationPendingLocalIntegration::fromMap(map);
  validate(record);
  return record;
}

// Lets a rewrite add to a record but not turn it into another one: fixed fields must match, some
// absent fields may appear, known revisions must stay, and receipts must be kept. The arguments
// are not interchangeable; the stored record comes first.
void FoundationPendingLocalIntegrationStoreImpl::assertSameIntent(
    const FoundationPendingLocalIntegration& existing,
    const FoundationPendingLocalIntegration& next) {
  Value before = pendingIntentMap(existing);
  Value after = pendingIntentMap(next);
  // A key the stored record lacks is taken out of both sides, so the rewrite may add it. A fence
  // may thus go from absent to 7, but not from 7 to 8 or back to absent.
  const auto dropUnlessExisting = [&](const char* key) {
    if (!before.contains(key)) {
      before.erase(key);
      after.erase(key);
    }
  };
  dropUnlessExisting("requiredDeliveryActionIds");
  dropUnlessExisting("configuredDeliveryActions");

  const std::optional<std::string>& deliveredBefore = existing.deliveryExecutedRevision
                                                          ? existing.deliveryExecutedRevision
                                                          : existing.integratedRevision;
  const std::optional<std::string>& deliveredAfter =
      next.deliveryExecutedRevision ? next.deliveryExecutedRevision : next.integratedRevision;
  // Receipts are protected while both records speak of the same delivered revision. When it moves
  // from A to B, the receipts for A prove nothing about B and may go. They are compared as text,
  // so an altered receipt counts as a removed one.
  if (deliveredBefore == deliveredAfter && existing.deliveryReceipts) {
    std::set<std::string> kept;
    for (const Value& receipt : next.deliveryReceipts.value_or(Value::array())) {
      kept.insert(receipt.dump());
    }
    for (const Value& receipt : *existing.deliveryReceipts) {
      if (!kept.contains(receipt.dump())) {
        throw PlatformStateError("Verified local delivery receipts cannot be removed.");
      }
    }
  }

  dropUnlessExisting("authorizationFence");
  dropUnlessExisting("completionCleanupContext");

  // An absent revision may be filled in, but a known one may neither change nor vanish.
  const bool revisionsKept =
      (!existing.integratedRevision || existing.integratedRevision == next.integratedRevision) &&
      (!existing.deliveryCompletedRevision ||
       existing.deliveryCompletedRevision == next.deliveryCompletedRevision);
  if (before.dump() == after.dump() && revisionsKept) return;

  // The keys of both sides are gathered, so that one found only in the new record is named too.
  std::vector<std::string> keys;
  for (const auto& [key, value] : before.items()) keys.push_back(key);
  for (const auto& [key, value] : after.items()) {
    if (!before.contains(key)) keys.push_back(key);
  }
  std::string differing;
  for (const std::string& key : keys) {
    if (pendingJsonOf(before, key) == pendingJsonOf(after, key)) continue;
    differing += (differing.empty() ? "" : ", ") + key;
  }
  throw PlatformStateError("A different local integration recovery intent already exists (" +
                           differing + ").");
}

// Copies for one run must agree in full, even in the keys that a rewrite may change, because no
// rule here picks one of two versions.
void FoundationPendingLocalIntegrationStoreImpl::assertDuplicateRecord(
    const FoundationPendingLocalIntegration& first,
    const FoundationPendingLocalIntegration& second) {
  if (first.toMap().dump() != second.toMap().dump()) {
    throw PlatformStateError("Conflicting local integration recovery records were found for " +
                             pendingKeyOf(first) + ".");
  }
}

// A missing file is a normal answer; one that is present but invalid throws, so that damage is not
// taken for "nothing pending".
std::optional<FoundationPendingLocalIntegration> FoundationPendingLocalIntegrationStoreImpl::read(
    const std::string& root, const std::string& organizationId, const std::string& runId) const {
  const std::filesystem::path file = recordFile(root, organizationId, runId);
  if (!pendingEntryExists(file)) return std::nullopt;
  FoundationPendingLocalIntegration record = decode(file);
  // The content must agree with the path it was found under, so a file copied to another run's
  // place is not taken for that run's record. The arguments are trimmed as they were for the path.
  if (record.organizationId != text::trim(organizationId) || record.runId != text::trim(runId)) {
    throw PlatformStateError("The local integration recovery identity is invalid.");
  }
  return record;
}

void FoundationPendingLocalIntegrationStoreImpl::write(
    const std::string& root, const FoundationPendingLocalIntegration& record) const {
  // Comes before the disk is touched, so an invalid record leaves the stored file as it was.
  validate(record);
  const std::filesystem::path file = recordFile(root, record.organizationId, record.runId);
  // A stored file that cannot be decoded stops the write as well, instead of being overwritten and
  // lost.
  if (pendingEntryExists(file)) assertSameIntent(decode(file), record);
  std::filesystem::create_directories(file.parent_path());
  const std::string content = record.encode();
  // The branch moves right after this returns, so the file and the rename must both be durable.
  // A failed attempt leaves the old record whole; the retry writes a fresh temporary file
  // instead of copying over the record in place, which a crash could tear.
  try {
    writeFileAtomically(file, content, ".writing", FolderSync::Yes);
  } catch (const Error&) {
    // A second failure goes to the caller, so a normal return means that one of the attempts
    // succeeded.
    writeFileAtomically(file, content, ".writing", FolderSync::Yes);
  }
}

// A record that is already gone counts as removed, so the call can be repeated.
void FoundationPendingLocalIntegrationStoreImpl::remove(
    const std::string& root, const FoundationPendingLocalIntegration& record) const {
  const std::filesystem::path file = recordFile(root, record.organizationId, record.runId);
  if (!pendingEntryExists(file)) return;
  // The caller's record must include what the stored one knows. A copy from before the squash,
  // without the integrated revision, therefore cannot delete a file that has it.
  assertSameIntent(decode(file), record);
  std::filesystem::remove(file);
}

// Looks in the record folder directly below the root and in the one of each folder under
// "workspaces". Folders that do not exist are passed over, so an empty result means that no record
// files were found.
std::vector<std::filesystem::path> FoundationPendingLocalIntegrationStoreImpl::pendingRecordFiles(
    std::string_view applicationSupportDirectory) {
  const std::filesystem::path support(pendingTrimmedRoot(applicationSupportDirectory));
  std::vector<std::filesystem::path> folders{support / std::string(kRecordFolder)};
  const std::filesystem::path workspaces = support / "workspaces";
  if (entryKind(workspaces) == EntryKind::Folder) {
    for (const FolderEntry& entry : listFolder(workspaces)) {
      if (entry.kind == EntryKind::Folder) {
        folders.push_back(workspaces / entry.name / std::string(kRecordFolder));
      }
    }
  }

  std::vector<std::filesystem::path> files;
  std::set<std::string> seen;
  std::vector<std::filesystem::path> pending;
  for (const std::filesystem::path& folder : folders) {
    if (entryKind(folder) != EntryKind::Folder) continue;
    pending.push_back(folder);
    while (!pending.empty()) {
      const std::filesystem::path current = pending.back();
      pending.pop_back();
      const std::vector<FolderEntry> entries = listFolder(current);
      // Walked depth first in name order; the stack takes the folders in reverse.
      for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        if (entry->kind == EntryKind::Folder) pending.push_back(current / entry->name);
      }
      for (const FolderEntry& entry : entries) {
        const std::filesystem::path path = current / entry.name;
        if (entry.kind == EntryKind::File && entry.name.ends_with(".json") &&
            seen.insert(path.string()).second) {
          files.push_back(path);
        }
      }
    }
  }
  return files;
}

// All or nothing: the first file that is invalid, from another host or in conflict with its copy
// throws, and no records are returned. pendingRecordListing is the tolerant counterpart.
std::vector<FoundationPendingLocalIntegration>
FoundationPendingLocalIntegrationStoreImpl::pendingRecords(
    const RivuHostLaunchIdentity& identity) const {
  std::vector<FoundationPendingLocalIntegration> records;
  // Holds positions instead of references, because a growing vector may move its elements.
  std::map<std::string, std::size_t> byKey;
  for (const std::filesystem::path& file : pendingRecordFiles(applicationSupportDirectory())) {
    FoundationPendingLocalIntegration record = decode(file);
    if (record.hostId != identity.hostId()) {
      throw PlatformStateError("A local integration recovery record belongs to another Mac.");
    }
    // The size before the insertion is the position the new record will take, so the first one
    // gets 0. The key is built before the record is moved away.
    const auto [known, added] = byKey.emplace(pendingKeyOf(record), records.size());
    if (added) {
      records.push_back(std::move(record));
    } else {
      assertDuplicateRecord(records[known->second], record);
    }
  }
  return records;
}

// Runs the same scan, but a bad file holds back just its own run. One bad copy is enough to
// withhold the run's record, even when another copy is intact.
FoundationPendingLocalIntegrationListing
FoundationPendingLocalIntegrationStoreImpl::pendingRecordListing(
    const RivuHostLaunchIdentity& identity) const {
  struct Taken {
    std::optional<FoundationPendingLocalIntegration> record;  // absent once the run is held back
  };
  // Keeps the order in which the runs were first found, which the map would replace by the order
  // of the keys.
  std::vector<std::string> order;
  std::map<std::string, Taken> byKey;
  FoundationPendingLocalIntegrationListing listing;
  for (const std::filesystem::path& file : pendingRecordFiles(applicationSupportDirectory())) {
    // A file is named after its run, so a broken one still says which run to hold back.
    std::string key = file.parent_path().filename().string() + "/" + file.stem().string();
    try {
      FoundationPendingLocalIntegration record = decode(file);
      if (record.hostId != identity.hostId()) {
        throw PlatformStateError("A local integration recovery record belongs to another Mac.");
      }
      // From here on a failure is charged to the run named in the record, no longer to the one
      // named by the path.
      key = pendingKeyOf(record);
      // A run that is already held back has an entry without a record, so a later good copy is
      // neither taken nor compared.
      const auto known = byKey.find(key);
      if (known == byKey.end()) {
        order.push_back(key);
        byKey.emplace(key, Taken{std::move(record)});
      } else if (known->second.record) {
        assertDuplicateRecord(*known->second.record, record);
      }
    } catch (...) {
      // Serves both a run not seen before and one already accepted, whose record is withdrawn. A
      // good copy followed by a damaged one leaves no record and one failure; two damaged ones
      // leave two failures.
      const auto [known, added] = byKey.try_emplace(key);
      if (added) order.push_back(key);
      known->second.record.reset();
      // Splits the key again: "o1/r1" gives organization o1 and run r1.
      const std::size_t slash = key.find('/');
      listing.failures.push_back(
          FoundationPendingLocalIntegrationFailure{.file = file,
                                                   .organizationId = key.substr(0, slash),
                                                   .runId = key.substr(slash + 1),
                                                   .error = std::current_exception()});
    }
  }
  // Records are handed over after the whole scan, because a later file could still have withdrawn
  // one.
  for (const std::string& key : order) {
    if (byKey[key].record) listing.records.push_back(std::move(*byKey[key].record));
  }
  return listing;
}

// Finds the run's files by their content, so copies in workspace folders go too. Matching files
// are first collected and checked, then deleted, so an error during the scan leaves them all in
// place.
void FoundationPendingLocalIntegrationStoreImpl::deleteResolved(
    const RivuHostLaunchIdentity& identity, const std::string& organizationId,
    const std::string& runId) const {
  std::vector<std::filesystem::path> matching;
  std::optional<FoundationPendingLocalIntegration> first;
  for (const std::filesystem::path& file : pendingRecordFiles(applicationSupportDirectory())) {
    std::optional<FoundationPendingLocalIntegration> decoded;
    try {
      decoded = decode(file);
    } catch (...) {
      // Another run's broken file is that run's to resolve; one named for this run is not
      // passed over.
      if (file.parent_path().filename() == organizationId && file.stem() == runId) throw;
      continue;
    }
    FoundationPendingLocalIntegration record = std::move(*decoded);
    if (record.organizationId != organizationId || record.runId != runId) continue;
    // Tested after the run has matched, so another run's record from a different host does not
    // stop this deletion.
    if (record.hostId != identity.hostId()) {
      throw PlatformStateError("The resolved local integration identity is invalid.");
    }
    if (first) {
      assertDuplicateRecord(*first, record);
    } else {
      first = std::move(record);
    }
    matching.push_back(file);
  }
  // If a removal throws, the copies that remain are found again by the next call.
  for (const std::filesystem::path& file : matching) std::filesystem::remove(file);
}

}  // namespace trevix

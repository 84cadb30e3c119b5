/*
 * Keeps the recovery records of local integrations on disk, so that a host that stopped midway can
 * pick them up again. The callers' write, read and remove build their path through recordFile,
 * which admits only checked identifiers, and a record passes validate both before it is encoded
 * and after it is decoded. Before replacing or deleting a file, write and remove decode the one
 * already there and compare the two intents, so a record of another intent is never overwritten.
 * pendingRecords walks the whole folder instead and sets aside what it cannot use, where the other
 * calls throw.
 */
#include "agents/host/main_chat/foundation_main_chat_local_integration_store_impl.h"

#include "agents/runtimes/agent_exceptions.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "platform/host/rivu_host_launch_identity.h"
#include "platform/paths/rivu_managed_paths.h"

#include <algorithm>
#include <system_error>

namespace trevix {

namespace {

// recordFile and pendingRecords both build on this folder. They must agree, or the listing would
// not find what write stored; changing it leaves existing records behind.
constexpr std::string_view kLocalIntegrationFolder = "main_chat_recovery/local_integrations";
constexpr const char* kIntegrationRecordInvalid =
    "The Main Chat local integration recovery record is invalid.";
constexpr const char* kIntegrationRecordIncomplete =
    "The Main Chat local integration recovery record is incomplete.";
constexpr const char* kIntegrationContextInvalid =
    "The Main Chat local integration recovery context is invalid.";
constexpr const char* kIntegrationDifferentIntent =
    "A different Main Chat local integration intent already exists.";

// Dots and slashes are not in the set, so an identifier cannot be ".." or add a folder level when
// it becomes part of a path.
const text::Regex& integrationIdentifierPattern() {
  static const text::Regex pattern("^[A-Za-z0-9_-]{1,200}$");
  return pattern;
}

// Full Git object names only, 40 or 64 hex digits. Upper case and shortened names fail.
const text::Regex& integrationRevisionPattern() {
  static const text::Regex pattern("^(?:[0-9a-f]{40}|[0-9a-f]{64})$");
  return pattern;
}

bool isIntegrationState(std::string_view state) {
  return state == "authorized" || state == "integratedLocally" || state == "rolledBackLocally";
}

// The map without what may change while the intent stays the same.
std::string integrationIntentText(const FoundationPendingMainChatLocalIntegration& record) {
  // Both sides of a comparison are rebuilt by toMap, so the layout of the stored file, such as its
  // indentation, plays no part in whether two intents are equal.
  Value map = record.toMap();
  map.erase("state");
  map.erase("integratedRevision");
  map.erase("integrationStepKeys");
  return map.dump();
}

}  // namespace

FoundationMainChatLocalIntegrationStoreImpl::FoundationMainChatLocalIntegrationStoreImpl(
    DebugLog* log)
    : m_log(log) {}

// Returns the trimmed text, and that is what belongs in a path: " p1 " gives "p1", while "a/b" and
// an empty value throw with the field's name in the message.
std::string FoundationMainChatLocalIntegrationStoreImpl::safeIdentifier(std::string_view value,
                                                                        std::string_view name) {
  std::string trimmed = text::trim(value);
  if (!integrationIdentifierPattern().fullMatch(trimmed)) {
    throw AgentStateError(std::string(name) +
                          " is invalid for Main Chat local integration recovery.");
  }
  return trimmed;
}

// The generation comes first among the arguments but last in the path: root "/data", generation
// "g1", organization "o1" and project "p1" give
// "/data/main_chat_recovery/local_integrations/o1/p1/g1.json". All four are plain text, so swapped
// arguments compile without a warning.
std::filesystem::path FoundationMainChatLocalIntegrationStoreImpl::recordFile(
    std::string_view root, std::string_view generationId, std::string_view organizationId,
    std::string_view projectId) {
  const std::string trimmedRoot = text::trim(root);
  // The root must be absolute, or the record's place would depend on the working directory. An
  // embedded null character would cut the path short in system calls.
  if (trimmedRoot.empty() || trimmedRoot.front() != '/' ||
      trimmedRoot.find('\0') != std::string::npos) {
    throw AgentStateError("The Application Support recovery root is invalid.");
  }
  const std::string organization = safeIdentifier(organizationId, "organizationId");
  const std::string project = safeIdentifier(projectId, "projectId");
  const std::string generation = safeIdentifier(generationId, "generationId");
  return std::filesystem::path(trimmedRoot + "/" + std::string(kLocalIntegrationFolder) + "/" +
                               organization + "/" + project + "/" + generation + ".json");
}

// pendingRecords finds its root here, while write, read and remove take theirs from the caller. A
// failure of the path policy becomes an AgentStateError like the other errors of this store.
std::string FoundationMainChatLocalIntegrationStoreImpl::applicationSupportRoot() {
  try {
    return RivuManagedPathPolicy::resolveRoots().applicationSupportDirectory;
  } catch (const Error&) {
    throw AgentStateError("Trevix Rivu cannot resolve Application Support.");
  }
}

// Throws at the first broken rule and never corrects the record.
void FoundationMainChatLocalIntegrationStoreImpl::validate(
    const FoundationPendingMainChatLocalIntegration& record) {
  const std::pair<const char*, const std::string*> identifiers[] = {
      {"organizationId", &record.organizationId},   {"projectId", &record.projectId},
      {"repositoryId", &record.repositoryId},       {"laneId", &record.laneId},
      {"generationId", &record.generationId},       {"hostId", &record.hostId},
      {"authorizationId", &record.authorizationId}, {"candidateReadyId", &record.candidateReadyId},
      {"checkpointId", &record.checkpointId},
  };
  for (const auto& [name, value] : identifiers) safeIdentifier(*value, name);

  // Revisions are compared byte for byte later on, so they are taken exactly as written.
  const auto revisionValid = [](const std::string& revision) {
    return integrationRevisionPattern().fullMatch(revision);
  };
  if (!revisionValid(record.candidateRevision) || !revisionValid(record.candidateBaseRevision) ||
      !revisionValid(record.currentDefaultBranchRevision) ||
      (record.integratedRevision && !revisionValid(*record.integratedRevision))) {
    throw AgentStateError("A Main Chat local integration revision is invalid.");
  }

  // Scope revisions count from 1 here, so 0 or a negative value marks the record as incomplete, as
  // does a timestamp that does not parse or a blank commit message.
  if (record.scopeRevision <= 0 || !parseIso8601(record.commitTimestampIso8601) ||
      !parseIso8601(record.createdAtIso8601) || text::trim(record.commitMessage).empty() ||
      !isIntegrationState(record.state)) {
    throw AgentStateError(kIntegrationRecordIncomplete);
  }
  // Without its revision, an integrated record could not say what was integrated. The other two
  // states may have one or not.
  if (record.state == "integratedLocally" && !record.integratedRevision) {
    throw AgentStateError(kIntegrationRecordIncomplete);
  }

  // The project and repository are stored together or not at all; one without the other cannot
  // form a context.
  if (record.project.has_value() != record.repository.has_value()) {
    throw AgentStateError(kIntegrationContextInvalid);
  }
  if (record.project) {
    const RivuFoundationProject& project = *record.project;
    const RivuRepository& repository = *record.repository;
    // The embedded context must name the same project, organization and repository as the record's
    // own ids, and the repository must be a local one.
    if (project.id != record.projectId || project.organizationId != record.organizationId ||
        project.repositoryId != record.repositoryId || repository.id != record.repositoryId ||
        repository.organizationId != record.organizationId ||
        repository.sourceControlProvider != "local") {
      throw AgentStateError(kIntegrationContextInvalid);
    }
  }
}

// Only parse errors are translated here. Another Value exception leaves as it is, which is why
// pendingRecords catches that kind as well.
FoundationPendingMainChatLocalIntegration FoundationMainChatLocalIntegrationStoreImpl::decode(
    const std::filesystem::path& file) {
  const std::string content = readRegularFile(file);
  Value map;
  try {
    map = Value::parse(content);
  } catch (const Value::parse_error&) {
    throw AgentStateError(kIntegrationRecordInvalid);
  }
  const auto version = map.is_object() ? map.find("schemaVersion") : map.end();
  // The order of the tests matters: the version is dereferenced only once it is known to exist. A
  // version written as text or as a fraction is refused.
  if (!map.is_object() || version == map.end() || !version->is_number_integer() ||
      version->get<std::int64_t>() != FoundationPendingMainChatLocalIntegration::kSchemaVersion) {
    throw AgentStateError(kIntegrationRecordInvalid);
  }
  FoundationPendingMainChatLocalIntegration record =
      FoundationPendingMainChatLocalIntegration::fromMap(map);
  validate(record);
  return record;
}

// The integrated revision may be filled in later but not changed: none to A passes, A to A passes,
// A to B throws. The state and the step keys may differ freely.
void FoundationMainChatLocalIntegrationStoreImpl::assertSameIntent(
    const FoundationPendingMainChatLocalIntegration& stored,
    const FoundationPendingMainChatLocalIntegration& next) {
  const bool sameIntent = integrationIntentText(stored) == integrationIntentText(next);
  const bool revisionsAgree = !stored.integratedRevision || !next.integratedRevision ||
                              *stored.integratedRevision == *next.integratedRevision;
  if (!sameIntent || !revisionsAgree) throw AgentStateError(kIntegrationDifferentIntent);
}

std::string FoundationMainChatLocalIntegrationStoreImpl::encode(
    const FoundationPendingMainChatLocalIntegration& record) {
  return record.toMap().dump(2);
}

void FoundationMainChatLocalIntegrationStoreImpl::write(
    const std::string& applicationSupportRoot,
    const FoundationPendingMainChatLocalIntegration& record) const {
  validate(record);
  const std::filesystem::path file = recordFile(applicationSupportRoot, record.generationId,
                                                record.organizationId, record.projectId);
  std::error_code missing;
  // symlink_status does not follow links, so a link counts as an existing entry even when its
  // target is gone. The error code keeps a missing file, the normal first write, from throwing.
  if (std::filesystem::exists(std::filesystem::symlink_status(file, missing))) {
    // If the stored file does not decode, this throws and the file stays as it was.
    assertSameIntent(decode(file), record);
  }
  std::filesystem::create_directories(file.parent_path());
  writeFileAtomically(file, encode(record), ".writing", FolderSync::Yes);
}

// Gives nothing when there is no file, and throws when there is one that does not decode or
// belongs elsewhere, so the caller can tell "no journal" from "broken journal".
std::optional<FoundationPendingMainChatLocalIntegration>
FoundationMainChatLocalIntegrationStoreImpl::read(const std::string& applicationSupportRoot,
                                                  const std::string& generationId,
                                                  const std::string& organizationId,
                                                  const std::string& projectId) const {
  const std::filesystem::path file =
      recordFile(applicationSupportRoot, generationId, organizationId, projectId);
  std::error_code missing;
  if (!std::filesystem::exists(std::filesystem::symlink_status(file, missing))) {
    return std::nullopt;
  }
  FoundationPendingMainChatLocalIntegration record = decode(file);
  // The ids inside the file must match the ones that formed its path, so a file copied under
  // another generation's name is refused.
  if (record.organizationId != text::trim(organizationId) ||
      record.projectId != text::trim(projectId) ||
      record.generationId != text::trim(generationId)) {
    throw AgentStateError("The Main Chat local integration recovery identity is invalid.");
  }
  return record;
}

void FoundationMainChatLocalIntegrationStoreImpl::remove(
    const std::string& applicationSupportRoot,
    const FoundationPendingMainChatLocalIntegration& record) const {
  const std::filesystem::path file = recordFile(applicationSupportRoot, record.generationId,
                                                record.organizationId, record.projectId);
  std::error_code missing;
  // Removing a record that is already gone counts as done, so the call can be repeated after an
  // interruption.
  if (!std::filesystem::exists(std::filesystem::symlink_status(file, missing))) return;
  // The stored record may be in another state than the given one, but a different intent throws
  // and keeps the file.
  assertSameIntent(decode(file), record);
  std::filesystem::remove(file);
}

std::vector<FoundationPendingMainChatLocalIntegration>
FoundationMainChatLocalIntegrationStoreImpl::pendingRecords(
    const RivuHostLaunchIdentity& identity) const {
  const std::filesystem::path folder =
      std::filesystem::path(applicationSupportRoot()) / std::string(kLocalIntegrationFolder);
  std::error_code missing;
  // No folder simply means nothing is pending. A folder that is itself a link is not walked.
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(folder, missing))) return {};

  // The paths are collected before any record is decoded, because quarantine renames files and
  // would otherwise change the tree during the walk.
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    // is_regular_file follows links, so links are ruled out first.
    if (entry.is_symlink() || !entry.is_regular_file()) continue;
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());

  std::vector<FoundationPendingMainChatLocalIntegration> records;
  for (const std::filesystem::path& file : files) {
    try {
      FoundationPendingMainChatLocalIntegration record = decode(file);
      // The throw goes to the handler below, so a record of another host is set aside in the same
      // way as a damaged one.
      if (record.hostId != identity.hostId()) {
        throw AgentStateError("A Main Chat local integration belongs to another Mac.");
      }
      records.push_back(std::move(record));
    } catch (const Error&) {
      quarantine(file, std::current_exception());
    } catch (const Value::exception&) {
      quarantine(file, std::current_exception());
    }
  }
  // The timestamps are compared as text, which is time order for values of one format and offset.
  // Equal ones keep the path order of the sort above, so the result does not depend on how the
  // file system lists files.
  std::stable_sort(records.begin(), records.end(), [](const auto& left, const auto& right) {
    return left.createdAtIso8601 < right.createdAtIso8601;
  });
  return records;
}

void FoundationMainChatLocalIntegrationStoreImpl::quarantine(
    const std::filesystem::path& file, const std::exception_ptr& error) const {
  // Throttled per file, so that one bad record cannot hide another.
  if (m_log) m_log->couldNot("resume a Main Chat local integration record", error, file.string());
  std::filesystem::path aside = file;
  // += appends to the name without a separator: "g1.json" becomes "g1.json.quarantined", then
  // "g1.json.quarantined-2" if that is taken. Neither has the extension ".json", so later listings
  // pass over them, and the original path is free for a new record.
  aside += std::string(kQuarantineSuffix);
  std::error_code failed;
  // An earlier record set aside under the same name is kept; this one gets a numbered name.
  for (int attempt = 2; std::filesystem::exists(std::filesystem::symlink_status(aside, failed));
       ++attempt) {
    aside = file;
    aside += std::string(kQuarantineSuffix) + "-" + std::to_string(attempt);
  }
  // A failed rename is logged and not thrown, so the listing goes on. The file then keeps its name
  // and is tried again by the next listing.
  std::filesystem::rename(file, aside, failed);
  if (failed && m_log) {
    m_log->write("Trevix Rivu could not set aside a Main Chat local integration record: " +
                 failed.message());
  }
}

}  // namespace trevix

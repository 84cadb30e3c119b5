/*
 * Moves the backend's record of a managed local repository's default branch forward to the commit
 * that the branch names on this host. A call passes through the integration lock into
 * reconcileOwned, which finds the tip, reads the repository and project documents, has git confirm
 * that each revision recorded there is an ancestor of the tip, and sends the tip together with the
 * values it read. When both documents already hold the tip, it returns early, with no ancestry
 * check, host proof or backend call. The returned text is the verified tip; every other outcome is
 * an exception.
 */
#include "gateway/source/rivu_local_managed_repository_tip_gateway_impl.h"

#include "backend/api/backend_error.h"
#include "backend/api/backend_value_conversion.h"
#include "backend/api/callable_functions.h"
#include "backend/api/document_store.h"
#include "backend/contract/managed_repository_callables.h"
#include "base/field_reader.h"
#include "base/async/timeout.h"
#include "base/text.h"
#include "gateway/core/call_callable.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/core/rivu_foundation_paths.h"
#include "platform/git/rivu_git_command_builder.h"
#include "platform/git/rivu_git_repository_orchestrator.h"
#include "platform/paths/rivu_path_safety.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace trevix {

namespace {

constexpr const char* kAborted =
    "Managed main changed before its committed revision could be verified.";
constexpr const char* kRewritten =
    "Managed main does not contain the previously published source. Its authority was preserved.";

// Takes 40 to 64 lowercase hex digits, so full SHA-1 (40) and SHA-256 (64) names pass. Abbreviated
// or uppercase names fail, and so does empty or explanatory text printed by git.
bool isObjectId(const std::string& value) {
  if (value.size() < 40 || value.size() > 64) return false;
  for (const char c : value) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A missing document, a missing key and a value that is not a string all give nullopt, so a
// revision that was never recorded reads the same as an absent field.
std::optional<std::string> textOf(const DocumentSnapshot& snapshot, const char* key) {
  if (!snapshot.exists()) return std::nullopt;
  const Value data = toValue(snapshot.data());
  const auto it = data.find(key);
  return it != data.end() && it->is_string() ? std::optional<std::string>(it->get<std::string>())
                                             : std::nullopt;
}

// Both parameters are taken by value, so the coroutine owns them while the read is pending. The
// server is asked for its own state because these values later become the expected revisions of
// the request.
QCoro::Task<DocumentSnapshot> readServer(std::shared_ptr<DocumentStore> documents,
                                         DocumentReference reference) {
  co_return co_await documents->get(std::move(reference), Source::Server);
}

}  // namespace

RivuLocalManagedRepositoryTipGatewayImpl::RivuLocalManagedRepositoryTipGatewayImpl(
    Services services)
    : m_services(std::move(services)) {}

QCoro::Task<std::string> RivuLocalManagedRepositoryTipGatewayImpl::reconcile(
    RivuRepositoryMaterializationDescriptor descriptor, std::optional<std::string> expectedRevision,
    RivuHostLaunchIdentity identity, std::string projectId, IntegrationLockContext context) {
  // Refused before waiting for the lock. reconcileOwned repeats the check because a caller already
  // holding the lock enters there directly.
  if (!descriptor.usesLocalDefaultBranch()) {
    throw PlatformStateError("Only a managed local repository can publish its tip.");
  }
  // The work captures copies and builds its own gateway from them, so nothing that runs once the
  // lock is granted reaches back through `this`.
  Services services = m_services;
  std::string root = descriptor.repositoryRootDirectory();
  std::function<QCoro::Task<std::string>(IntegrationLockContext)> work =
      [services, descriptor, expectedRevision, identity,
       projectId](IntegrationLockContext) -> QCoro::Task<std::string> {
    RivuLocalManagedRepositoryTipGatewayImpl owned(services);
    co_return co_await owned.reconcileOwned(descriptor, expectedRevision, identity, projectId);
  };
  RivuRepositoryIntegrationLock lock = services.lock;
  co_return co_await lock.run<std::string>(std::move(context), std::move(root), std::move(work));
}

QCoro::Task<std::string> RivuLocalManagedRepositoryTipGatewayImpl::reconcileOwned(
    RivuRepositoryMaterializationDescriptor descriptor, std::optional<std::string> expectedRevision,
    RivuHostLaunchIdentity identity, std::string projectId) {
  if (!descriptor.usesLocalDefaultBranch()) {
    throw PlatformStateError("Only a managed local repository can publish its tip.");
  }
  const Services services = m_services;
  const std::string operation(kOperation);

  // The branch's ref file names its commit (read under the lock, which holds every writer of ours
  // off it); git is asked when the files do not plainly say.
  std::string tip = RivuGitRepositoryOrchestrator::readMainLineFromFiles(descriptor).value_or("");
  if (tip.empty()) {
    RivuPlatformCommand resolve =
        RivuGitCommandBuilder::resolveRevision(descriptor, descriptor.mainLane().revisionRef());
    const RivuPlatformCommandResult resolved = co_await services.runner->run(std::move(resolve));
    if (!resolved.succeeded()) throw RivuFoundationException("aborted", operation, kAborted);
    tip = text::trim(resolved.standardOutput);
  }
  // When the caller named a revision, the tip must be exactly that one. A branch that has moved on
  // since ends as "aborted" before any document is read.
  if (!isObjectId(tip) || (expectedRevision && *expectedRevision != tip)) {
    throw RivuFoundationException("aborted", operation, kAborted);
  }

  const std::string organizationId = descriptor.workspaceId();
  const std::string repositoryPath = std::string(RivuFoundationPaths::kRoot) + "/organizations/" +
                                     organizationId + "/repositories/" + descriptor.repositoryId();
  const std::string projectPath = std::string(RivuFoundationPaths::kRoot) + "/organizations/" +
                                  organizationId + "/projects/" + projectId;
  std::vector<QCoro::Task<DocumentSnapshot>> reads;
  reads.push_back(readServer(services.documents, DocumentReference(repositoryPath)));
  reads.push_back(readServer(services.documents, DocumentReference(projectPath)));
  // Both reads are pending together. The results are used by position, so the repository must stay
  // the first push and the project the second.
  const std::vector<DocumentSnapshot> documents = co_await whenAll(std::move(reads));
  const DocumentSnapshot& repository = documents[0];
  const DocumentSnapshot& project = documents[1];
  // An empty optional is unequal to any text, so a missing document or field is refused here just
  // like a differing one.
  if (textOf(repository, "sourceControlProvider") != "local" ||
      textOf(repository, "defaultBranch") != descriptor.defaultBranchName() ||
      textOf(project, "repositoryId") != descriptor.repositoryId()) {
    throw PlatformStateError("The local repository source identity changed.");
  }
  const std::optional<std::string> repositoryTip =
      textOf(repository, "localManagedDefaultBranchRevision");
  const std::optional<std::string> projectTip = textOf(project, "defaultBranchRevision");
  // Both must match. If the repository holds the tip but the project holds nothing or an older
  // commit, the publish goes on.
  if (repositoryTip == tip && projectTip == tip) co_return tip;

  // Absent values are skipped and equal ones kept once: with A recorded in both documents, git is
  // asked about A a single time.
  std::vector<std::string> recorded;
  for (const auto& value : {repositoryTip, projectTip}) {
    if (value && std::find(recorded.begin(), recorded.end(), *value) == recorded.end()) {
      recorded.push_back(*value);
    }
  }
  for (const std::string& ancestor : recorded) {
    // The value comes from a document, so its shape is checked before it becomes a git argument.
    RivuPathSafety::requireGitObjectId("recordedRevision", ancestor);
    RivuPlatformCommand verify =
        RivuGitCommandBuilder::verifyRevisionAncestor(ancestor, tip, descriptor);
    const RivuPlatformCommandResult verified = co_await services.runner->run(std::move(verify));
    // An exit that the runner accepts is not enough: only code 0 counts as proof. One recorded
    // revision that fails stops the publish, so the recorded history is not replaced by a
    // rewritten one.
    if (!verified.exitAccepted() || verified.exitCode != 0) {
      throw RivuFoundationException("failed-precondition", operation, kRewritten);
    }
  }

  std::string proof;
  // Asked for only now, so a call that returned early needs no proof. The exception is replaced by
  // one that tells the user what to do.
  try {
    proof = identity.hostProof();
  } catch (const PlatformStateError&) {
    throw PlatformStateError("This Mac launch predates host-proof enrollment and must restart.");
  }
  // The expected revisions are the values read above, nullopt where none was recorded. With the
  // repository at A, the project at B and the tip at C, the request carries A and B as expected
  // and C as the new revision. ancestryVerified can be set outright because the loop above throws
  // on the first failure.
  contract::ReconcileLocalManagedRepositoryTip::Request request{
      .organizationId = organizationId,
      .projectId = projectId,
      .repositoryId = descriptor.repositoryId(),
      .launch = {.hostId = identity.hostId(), .sessionId = identity.sessionId(), .hostProof = proof},
      .defaultBranch = descriptor.defaultBranchName(),
      .revision = tip,
      .expectedRepositoryRevision = repositoryTip,
      .expectedProjectRevision = projectTip,
      .managedRevisionRef = descriptor.mainLane().revisionRef(),
      .ancestryVerified = true};
  // Stays empty when the answer cannot be read. The tip passed isObjectId and so is not empty,
  // which makes the comparison below fail in that case too.
  std::string recordedRevision;
  try {
    const auto answer = co_await callCallable<contract::ReconcileLocalManagedRepositoryTip>(
        services.functions, std::move(request));
    recordedRevision = answer.revision;
  } catch (const FieldReadError&) {
    // An answer that is no map records nothing the host can trust.
  } catch (const BackendError& e) {
    // The backend's code is kept so that callers can still tell failures apart, and the original
    // exception travels along as the cause.
    throw RivuFoundationException(
        e.code(), operation,
        e.message().empty() ? "The managed default branch could not be reconciled." : e.message(),
        std::current_exception());
  }
  if (recordedRevision != tip) {
    throw PlatformStateError("The Mac received a different default-branch revision.");
  }
  co_return tip;
}

}  // namespace trevix

/*
 * Turns a claimed lease into a recovered worktree that a change can run in. prepare checks the
 * backend's names, resolves where the source lives, materializes the repository and recovers the
 * lane; if that fails, it tries two realignments for a host that stopped while the lane moved from
 * one generation to the next. The backend's view of a generation is translated to the Git side by
 * deliveryGenerationAt and, for a prepared discard, by discardDeliveryGeneration. After a merge,
 * advanceManagedMain refreshes the default branch and brings the managed main lane up to it. For a
 * connected repository a new token is minted for each step that needs one, and the descriptor kept
 * in the prepared change has no authorization header.
 */
#include "agents/host/main_chat/foundation_main_chat_repository_service.h"

#include "agents/runtimes/agent_exceptions.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/text.h"
#include "gateway/foundation/rivu_foundation_gateway.h"
#include "gateway/source/rivu_local_managed_repository_tip_gateway_impl.h"
#include "gateway/source/rivu_project_source_resolver.h"
#include "gateway/source/rivu_repository_attachments_impl.h"
#include "gateway/source/rivu_repository_workspace_storage_impl.h"
#include "gateway/source/rivu_source_readiness_exception.h"
#include "platform/git/rivu_git_command_builder.h"
#include "platform/git/rivu_git_repository_orchestrator.h"
#include "platform/git/rivu_repository_descriptor_safety.h"
#include "platform/paths/rivu_path_safety.h"
#include "platform/process/rivu_platform_command_runner.h"

#include <algorithm>
#include <utility>

namespace trevix {

namespace {

constexpr std::string_view kHeadsPrefix = "refs/heads/";
constexpr const char* kInvalidDiscardGeneration =
    "The server returned an invalid next Main Chat discard generation.";

bool mainChatHasText(const std::optional<std::string>& text) {
  return text && !text::trim(*text).empty();
}

// Expects text that went through normalizedRevision; upper case does not match on its own.
const text::Regex& mainChatRevisionPattern() {
  static const text::Regex pattern("^(?:[0-9a-f]{40}|[0-9a-f]{64})$");
  return pattern;
}

// validRevision tests this form but hands back only a yes or no, so whoever keeps a revision
// afterwards has to normalize it again. Otherwise an upper-case spelling would later compare as a
// different revision.
std::string normalizedRevision(const std::string& revision) {
  std::string lowered = text::trim(revision);
  // The lambda takes an unsigned char because tolower is undefined for negative values, which a
  // plain char can hold.
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered;
}

[[noreturn]] void mainChatSourceNotReady(std::string_view code, std::string message) {
  throw RivuSourceReadinessException(code, std::move(message));
}

// The platform's own checks raise its exception; here a broken name is a state error of the
// change, reported before any git command.
template <typename Build>
auto asMainChatStateError(Build build) -> decltype(build()) {
  // An AgentStateError passes through unchanged; another Error keeps its message but not its type.
  // The build function has to finish its work before it returns: a coroutine would carry its
  // exception inside the task, past this try.
  try {
    return build();
  } catch (const AgentStateError&) {
    throw;
  } catch (const Error& error) {
    throw AgentStateError(error.message());
  }
}

// The pull request fields are used only together and only when complete.
struct MainChatPullRequestFields {
  std::optional<std::string> providerRepositoryId;
  std::optional<std::int64_t> pullRequestNumber;
  std::optional<std::string> pullRequestUrl;
};

// Returns all three fields or none, so a caller that sees one of them may read the others. A
// number of zero or less, or a blank id or address, drops the whole set.
MainChatPullRequestFields pullRequestFieldsOf(const RivuMainChatGeneration& generation) {
  const std::shared_ptr<const RivuMainChatPullRequest>& pull = generation.currentPullRequest;
  if (!pull || pull->pullRequestNumber <= 0 || text::trim(pull->providerRepositoryId).empty() ||
      text::trim(pull->pullRequestUrl).empty()) {
    return {};
  }
  return {text::trim(pull->providerRepositoryId), pull->pullRequestNumber,
          text::trim(pull->pullRequestUrl)};
}

Instant mainChatTimeOr(const std::string& text, Instant fallback) {
  return parseIso8601(text).value_or(fallback);
}

// A branch from the backend passes the reference rules both as written and in full, so that
// neither form can read as an option ("-x" is a valid reference below refs/heads/).
void requireSafeMainChatBranch(const std::string& branch, const std::string& full) {
  // A blank branch is passed over here because branchReferenceOf supplies a default, which is
  // checked in full below. For "refs/heads/-x" the prefix is cut off, so "-x" is also tested
  // alone.
  const std::string bare = text::trim(branch);
  if (!bare.empty()) {
    RivuPathSafety::requireGitReference(
        "mainChatBranch", bare.starts_with(kHeadsPrefix) ? bare.substr(kHeadsPrefix.size()) : bare);
  }
  RivuPathSafety::requireGitReference("mainChatBranchRef", full);
}

std::string failureTextOf(const RivuMainChatLaneResult& result, const char* fallback) {
  return result.result().failureMessage().value_or(fallback);
}

}  // namespace

FoundationPreparedMainChatChange FoundationPreparedMainChatChange::copyWith(
    RivuMainChatLaneState nextState,
    std::optional<RivuMainChatLaneDescriptor> nextLaneDescriptor) const {
  // The state is replaced in every case, the lane descriptor only when a new one is given. Pass
  // both when the generation changes, or the copy pairs the new state with the old lane.
  FoundationPreparedMainChatChange copy = *this;
  copy.laneState = std::move(nextState);
  if (nextLaneDescriptor) copy.laneDescriptor = std::move(*nextLaneDescriptor);
  return copy;
}

FoundationMainChatRepositoryService::FoundationMainChatRepositoryService(
    Services services, RivuHostLaunchIdentity identity, Clock& clock)
    : m_services(std::move(services)), m_identity(std::move(identity)), m_clock(clock) {}

FoundationMainChatRepositoryService::MintToken FoundationMainChatRepositoryService::mintThrough(
    std::shared_ptr<RivuFoundationGateway> foundation) {
  // The lambda is not a coroutine itself: it passes on the gateway's task. With a co_await in it,
  // the frame would refer to captures of a closure that may be gone by the time it resumes.
  return
      [foundation = std::move(foundation)](
          RivuGitHubInstallationTokenRequest request) -> QCoro::Task<RivuGitHubInstallationToken> {
        return foundation->mintGitHubInstallationToken(std::move(request));
      };
}

// A "github" repository that lacks its address or one of its provider ids gives false as well.
// False therefore does not mean local; resolveDescriptor tells the two cases apart.
bool FoundationMainChatRepositoryService::isRemoteConnected(const RivuRepository& repository) {
  return repository.sourceControlProvider == "github" &&
         !text::trim(repository.remoteUrl).empty() &&
         mainChatHasText(repository.providerRepositoryId) &&
         mainChatHasText(repository.providerInstallationId);
}

bool FoundationMainChatRepositoryService::validRevision(
    const std::optional<std::string>& revision) {
  return revision && mainChatRevisionPattern().fullMatch(normalizedRevision(*revision));
}

// The ids serve only the default name. A blank branch with project "p1" and generation "g1" gives
// "refs/heads/trevix/main-chat/p1/g1", "topic" gives "refs/heads/topic", and a name that already
// has the prefix stays as it is.
std::string FoundationMainChatRepositoryService::branchReferenceOf(
    const std::string& branch, const std::string& projectId, const std::string& generationId) {
  const std::string trimmed = text::trim(branch);
  if (trimmed.empty()) {
    return std::string(kHeadsPrefix) + "trevix/main-chat/" + projectId + "/" + generationId;
  }
  return trimmed.starts_with(kHeadsPrefix) ? trimmed : std::string(kHeadsPrefix) + trimmed;
}

// Fills gaps in the backend's generation instead of refusing them, so a new generation without
// checkpoint or revisions still gets a base and a head. The time is an argument, which keeps the
// result dependent on the inputs alone.
RivuMainChatDeliveryGeneration FoundationMainChatRepositoryService::deliveryGenerationAt(
    const std::string& projectId, const std::string& materializedRevision,
    const RivuMainChatLaneLease& lease, Instant now) {
  const RivuMainChatGeneration& generation = lease.generation;
  const std::shared_ptr<const RivuMainChatCheckpoint>& checkpoint = generation.latestCheckpoint;
  const std::optional<std::string> checkpointBase =
      checkpoint ? std::optional(checkpoint->baseCommitSha) : std::nullopt;
  const std::optional<std::string> checkpointHead =
      checkpoint ? std::optional(checkpoint->commitSha) : std::nullopt;

  // The checkpoint's base wins over the generation's, and the materialized revision is the last
  // resort. An invalid value is passed over like an absent one.
  std::string base = materializedRevision;
  if (validRevision(checkpointBase)) {
    base = normalizedRevision(*checkpointBase);
  } else if (validRevision(generation.baseRevision)) {
    base = normalizedRevision(*generation.baseRevision);
  }

  // Without any usable head the generation counts as having no work of its own, with its head
  // equal to its base.
  std::string head = base;
  if (validRevision(checkpointHead)) {
    head = normalizedRevision(*checkpointHead);
  } else {
    // The first text that is not blank is chosen before it is tested. If the ready revision is
    // "abc" and the pull request has a valid head, "abc" is picked, fails the test, and the head
    // stays at the base.
    const std::optional<std::string> candidate = text::firstNonBlank(
        {generation.candidateReadyRevision,
         generation.currentPreview ? std::optional(generation.currentPreview->candidateRevision)
                                   : std::nullopt,
         generation.currentPullRequest ? std::optional(generation.currentPullRequest->headSha)
                                       : std::nullopt,
         checkpointHead});
    if (validRevision(candidate)) head = normalizedRevision(*candidate);
  }

  const Instant createdAt = mainChatTimeOr(generation.createdAtIso8601, now);
  // The update time is never earlier than the creation time: created at 10:00 and updated at 09:00
  // gives 10:00 for both. A time that does not parse becomes the current time.
  const Instant updatedAt = std::max(mainChatTimeOr(generation.updatedAtIso8601, now), createdAt);
  const MainChatPullRequestFields pull = pullRequestFieldsOf(generation);
  // A checkpoint with a blank id is not named in the result, though its revisions have already
  // counted for the base and the head.
  const std::optional<std::string> checkpointId = checkpoint && !text::trim(checkpoint->id).empty()
                                                      ? std::optional(checkpoint->id)
                                                      : std::nullopt;
  return asMainChatStateError([&] {
    return RivuMainChatDeliveryGeneration({
        .generationId = generation.id,
        .branchRef = branchReferenceOf(generation.branch.value_or(""), projectId, generation.id),
        .baseRevision = base,
        .headRevision = head,
        .latestCheckpointId = checkpointId,
        .providerRepositoryId = pull.providerRepositoryId,
        .pullRequestNumber = pull.pullRequestNumber,
        .pullRequestUrl = pull.pullRequestUrl,
        .createdAt = createdAt,
        .updatedAt = updatedAt,
    });
  });
}

RivuMainChatDeliveryGeneration FoundationMainChatRepositoryService::deliveryGeneration(
    const FoundationMainChatContext& context, const std::string& materializedRevision,
    const RivuMainChatLaneLease& lease) const {
  return deliveryGenerationAt(context.project.id, materializedRevision, lease, m_clock.now());
}

// Accepts the preallocated generation only if it links back to the discarded generation and to the
// discard record, is idle, has no scope yet and starts exactly at the main lane revision. Unlike
// deliveryGenerationAt it fills no gaps: a blank branch or an unreadable time throws, since the
// lane is about to be reset to this generation.
RivuMainChatDeliveryGeneration FoundationMainChatRepositoryService::discardDeliveryGeneration(
    const RivuMainChatDiscardPreparation& preparation) {
  const RivuMainChatGeneration& next = preparation.nextGeneration;
  const std::string branch = text::trim(next.branch.value_or(""));
  const bool accepted =
      next.id == preparation.nextGenerationId &&
      next.previousGenerationId == std::optional(preparation.generationId) &&
      next.previousDiscardRecordId == std::optional(preparation.discardRecordId) &&
      next.preallocatedNextGeneration == std::optional(true) &&
      next.status == RivuMainChatChangeStatus::idle && next.scopeRevision.value_or(0) == 0 &&
      next.baseRevision == std::optional(preparation.mainLaneRevision) &&
      next.headRevision == std::optional(preparation.mainLaneRevision) && !branch.empty();
  const std::optional<Instant> createdAt = parseIso8601(next.createdAtIso8601);
  const std::optional<Instant> updatedAt = parseIso8601(next.updatedAtIso8601);
  if (!accepted || !createdAt || !updatedAt) throw AgentStateError(kInvalidDiscardGeneration);
  return asMainChatStateError([&] {
    // No checkpoint and no pull request are set, because nothing of the discarded generation
    // carries over.
    return RivuMainChatDeliveryGeneration({
        .generationId = next.id,
        .branchRef = branch.starts_with(kHeadsPrefix) ? branch : std::string(kHeadsPrefix) + branch,
        .baseRevision = preparation.mainLaneRevision,
        .headRevision = preparation.mainLaneRevision,
        .createdAt = *createdAt,
        .updatedAt = *updatedAt,
    });
  });
}

// prepare calls this before anything else, so a broken id, branch or pull request field ends the
// change before the repository is touched.
void FoundationMainChatRepositoryService::requireSafeBackendNames(
    const RivuMainChatLaneLease& lease, const std::string& projectId) {
  asMainChatStateError([&] {
    RivuPathSafety::requireSafePathSegment("mainChatGenerationId", lease.generation.id);
    RivuPathSafety::requireSafePathSegment("mainChatLaneId", lease.laneId);
    requireSafeMainChatBranch(
        lease.generation.branch.value_or(""),
        branchReferenceOf(lease.generation.branch.value_or(""), projectId, lease.generation.id));
    const MainChatPullRequestFields pull = pullRequestFieldsOf(lease.generation);
    if (pull.pullRequestUrl) {
      // The generation's own checks: repository, number and an https address together.
      RivuMainChatDeliveryGeneration({
          .generationId = lease.generation.id,
          .branchRef = "refs/heads/trevix/main-chat/check",
          .baseRevision = std::string(40, '0'),
          .headRevision = std::string(40, '0'),
          .providerRepositoryId = pull.providerRepositoryId,
          .pullRequestNumber = pull.pullRequestNumber,
          .pullRequestUrl = pull.pullRequestUrl,
      });
      // Refuses control characters, line breaks among them. The cast matters where char is signed:
      // a byte of a non-ASCII letter would be negative and look smaller than 0x20. Both fields may
      // be dereferenced because the address is never set without the others.
      for (const std::string* field : {&*pull.providerRepositoryId, &*pull.pullRequestUrl}) {
        for (const char c : *field) {
          if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            throw AgentStateError("The Main Chat pull request fields are invalid.");
          }
        }
      }
    }
    // A held discard brings a second branch name, that of the next generation. A blank one is left
    // for discardDeliveryGeneration, which rejects it.
    if (const std::optional<RivuMainChatDiscardPreparation>& discard = lease.discardPreparation) {
      const std::string branch = text::trim(discard->nextGeneration.branch.value_or(""));
      if (!branch.empty()) {
        requireSafeMainChatBranch(
            branch, branch.starts_with(kHeadsPrefix) ? branch : std::string(kHeadsPrefix) + branch);
      }
    }
    return 0;
  });
}

QCoro::Task<FoundationMainChatResolvedSource>
FoundationMainChatRepositoryService::resolveDescriptor(FoundationMainChatContext context) {
  // The context is taken by value and lives in the coroutine frame, so these references stay valid
  // across each co_await below.
  const RivuRepository& repository = context.repository;
  const RivuFoundationProject& project = context.project;
  const bool connected = isRemoteConnected(repository);
  // A half-configured connection is reported here. Without this check it would fall into the local
  // branch below and ask for a code folder.
  if (repository.sourceControlProvider == "github" && !connected) {
    mainChatSourceNotReady(RivuSourceReadinessException::kConfigurationMissing,
                           "The GitHub repository connection is incomplete for this project.");
  }
  std::optional<RivuLocalRepositoryAttachment> attachment;
  if (!connected) {
    QCoro::Task<std::optional<RivuLocalRepositoryAttachment>> reading =
        m_services.repositoryAttachments->read(project.organizationId, repository.id);
    attachment = co_await std::move(reading);
    if (!attachment) {
      mainChatSourceNotReady(RivuSourceReadinessException::kConfigurationMissing,
                             "Choose or create a code folder on a connected Mac to continue this "
                             "request.");
    }
    // Awaited for its check, as the returned folder is not used: a project folder that cannot be
    // resolved fails now, before anything is materialized. The folder to work in is resolved
    // later, inside the lane.
    QCoro::Task<std::string> checking = m_services.repositoryAttachments->resolveProjectDirectory(
        *attachment, project.pathInRepository);
    co_await std::move(checking);
  }
  // A connected repository is reached by its remote address, a local one by the checkout path of
  // its attachment.
  const std::optional<std::string> locator =
      connected
          ? text::firstNonBlank({repository.remoteUrl})
          : text::firstNonBlank(
                {attachment ? std::optional(attachment->checkoutPath) : std::nullopt});
  if (!locator) {
    mainChatSourceNotReady(RivuSourceReadinessException::kConfigurationMissing,
                           "The connected repository does not expose a source location.");
  }
  QCoro::Task<RivuWorkspaceRootDescriptor> resolvingRoot =
      m_services.workspaceStorage->resolveWorkspaceDescriptor(m_identity, project.organizationId,
                                                              repository.id);
  const RivuWorkspaceRootDescriptor root = co_await std::move(resolvingRoot);
  // The repository's own setting comes first, then the attachment's, then "main". Blank values
  // count as absent.
  const std::string defaultBranch =
      text::firstNonBlank({repository.defaultBranch,
                           attachment ? std::optional(attachment->defaultBranch) : std::nullopt})
          .value_or("main");
  // The descriptor is validated as soon as it is built, so an unusable branch or locator surfaces
  // as a state error before a Git command is made from it.
  RivuRepositoryMaterializationDescriptor descriptor = asMainChatStateError([&] {
    RivuRepositoryMaterializationDescriptor created =
        RivuRepositoryMaterializationDescriptor::create(defaultBranch, *locator, repository.id,
                                                        !connected, root);
    RivuRepositoryDescriptorSafety::validateRepository(created);
    return created;
  });
  co_return FoundationMainChatResolvedSource{.attachment = std::move(attachment),
                                             .descriptor = std::move(descriptor),
                                             .remoteConnected = connected};
}

// Mints on each call and keeps nothing, so no caller works with a token left over from an earlier
// step.
QCoro::Task<RivuGitHubInstallationToken> FoundationMainChatRepositoryService::freshToken(
    FoundationMainChatContext context) {
  std::string proof;
  try {
    // A proof that cannot be read and an empty one end in the same error, because restarting is
    // the answer to both.
    proof = m_identity.hostProof();
  } catch (const Error&) {
    proof.clear();
  }
  if (proof.empty()) {
    throw AgentStateError("This Mac launch predates host-proof enrollment and must restart.");
  }
  RivuGitHubInstallationTokenRequest request{
      .hostId = m_identity.hostId(),
      .hostProof = std::move(proof),
      .hostSessionId = m_identity.sessionId(),
      .organizationId = context.project.organizationId,
      .projectId = context.project.id,
      .repositoryId = context.repository.id,
  };
  QCoro::Task<RivuGitHubInstallationToken> minting = m_services.mintToken(std::move(request));
  RivuGitHubInstallationToken token = co_await std::move(minting);
  // Checked against the service's clock before the token is handed out, so one that has already
  // run out fails here and not in the middle of a Git operation.
  token.requireUnexpiredAt(m_clock.now());
  co_return token;
}

QCoro::Task<RivuRepositoryMaterializationDescriptor>
FoundationMainChatRepositoryService::authenticatedDescriptor(
    FoundationMainChatContext context, RivuRepositoryMaterializationDescriptor descriptor) {
  QCoro::Task<RivuGitHubInstallationToken> minting = freshToken(std::move(context));
  const RivuGitHubInstallationToken token = co_await std::move(minting);
  // GitHub takes an installation token as the password of HTTP basic authentication with the user
  // name "x-access-token". The descriptor is a copy, so the caller's own stays without the header;
  // the returned one holds a secret and should not be stored or logged.
  co_return descriptor.withRemoteAuthorizationHeader("Authorization: Basic " +
                                                     base64Encode("x-access-token:" + token.token));
}

QCoro::Task<RivuRepositoryMaterializationDescriptor>
FoundationMainChatRepositoryService::descriptorForRemote(
    FoundationMainChatContext context, RivuRepositoryMaterializationDescriptor descriptor,
    bool remoteConnected) {
  // A local repository needs no token, so none is minted and the descriptor comes back unchanged.
  if (!remoteConnected) co_return descriptor;
  QCoro::Task<RivuRepositoryMaterializationDescriptor> authenticating =
      authenticatedDescriptor(std::move(context), std::move(descriptor));
  co_return co_await std::move(authenticating);
}

QCoro::Task<std::string> FoundationMainChatRepositoryService::resolveLaneProjectDirectory(
    std::string laneSourceDirectory, std::string pathInRepository,
    std::optional<RivuLocalRepositoryAttachment> attachment,
    std::optional<std::string> conversationSnapshotDirectory, bool importLinkedSource) {
  // The resolver lives in this coroutine's frame, so its task is awaited here. Returning the task
  // directly would let it outlive the resolver.
  RivuProjectSourceResolver resolver(m_services.repositoryAttachments, m_services.runner);
  QCoro::Task<std::string> resolving =
      resolver.resolve(std::move(laneSourceDirectory), std::move(pathInRepository),
                       RivuProjectSourceOptions{.attachment = std::move(attachment),
                                                .conversationSnapshotDirectory =
                                                    std::move(conversationSnapshotDirectory),
                                                .importLinkedSource = importLinkedSource});
  co_return co_await std::move(resolving);
}

// The order is fixed: the names are checked first, the materialized revision feeds the generation,
// and the generation feeds the lane that is recovered. Throws a readiness error while the source
// is unavailable and a state error when the lane cannot be recovered.
QCoro::Task<FoundationPreparedMainChatChange> FoundationMainChatRepositoryService::prepare(
    FoundationMainChatContext context, RivuMainChatLaneLease lease) {
  requireSafeBackendNames(lease, context.project.id);
  QCoro::Task<FoundationMainChatResolvedSource> resolving = resolveDescriptor(context);
  const FoundationMainChatResolvedSource source = co_await std::move(resolving);

  // The descriptor with the token is used up by the materialization. Later steps go back to
  // source.descriptor, so the token does not end up in the lane or the prepared change.
  QCoro::Task<RivuRepositoryMaterializationDescriptor> authenticating =
      descriptorForRemote(context, source.descriptor, source.remoteConnected);
  RivuRepositoryMaterializationDescriptor working = co_await std::move(authenticating);
  QCoro::Task<RivuRepositoryOperationResult> materializing =
      m_services.orchestrator->materializeRepository(std::move(working));
  const RivuRepositoryOperationResult materialized = co_await std::move(materializing);
  // Success without a revision counts as failure, since everything below is derived from the
  // revision.
  if (!materialized.succeeded() || !materialized.revision()) {
    mainChatSourceNotReady(RivuSourceReadinessException::kManagedCheckoutUnavailable,
                           materialized.failureMessage().value_or(
                               "Trevix Rivu could not materialize this repository."));
  }
  const std::string revision = *materialized.revision();

  // A held authorization or preparation publishes the tip on its own part of the road.
  if (!source.remoteConnected && m_services.tipGateway && !lease.localIntegrationAuthorization &&
      !lease.discardAuthorization && !lease.discardPreparation) {
    QCoro::Task<std::string> publishing = m_services.tipGateway->reconcile(
        source.descriptor, revision, m_identity, context.project.id);
    co_await std::move(publishing);
  }

  const RivuMainChatDeliveryGeneration current = deliveryGeneration(context, revision, lease);
  const RivuMainChatLaneDescriptor laneDescriptor =
      source.descriptor.mainChatLane(current, lease.laneId, context.project.id);
  // The expected state comes from the lease, so a worktree still standing at another generation
  // can make this fail. The failed result may carry the state found there, which is what the two
  // fallbacks work from.
  QCoro::Task<RivuMainChatLaneResult> recovering = m_services.orchestrator->recoverMainChatLane(
      source.descriptor, RivuMainChatLaneState::fromDescriptor(laneDescriptor), laneDescriptor);
  RivuMainChatLaneResult result = co_await std::move(recovering);
  // Each fallback hands back the result it was given when its conditions do not hold. The second
  // one therefore still sees the first failure, and the message thrown at the end belongs to the
  // latest attempt.
  if (!result.succeeded()) {
    QCoro::Task<RivuMainChatLaneResult> discardRecovery = recoverPreparedDiscardRealignment(
        context, revision, source.descriptor, lease, std::move(result));
    result = co_await std::move(discardRecovery);
  }
  if (!result.succeeded()) {
    QCoro::Task<RivuMainChatLaneResult> rotationRecovery = recoverInterruptedGenerationRealignment(
        context, revision, source.descriptor, lease, current, std::move(result));
    result = co_await std::move(rotationRecovery);
  }
  // The state is dereferenced below, so a success without one is refused as well.
  if (!result.succeeded() || !result.state()) {
    throw AgentStateError(
        failureTextOf(result, "Trevix Rivu could not recover the persistent Main Chat worktree."));
  }

  // The folder is taken from the result and not from laneDescriptor above, because a realignment
  // may have moved the lane to another generation.
  QCoro::Task<std::string> resolvingFolder = resolveLaneProjectDirectory(
      result.laneDescriptor().lane().sourceDirectory(), context.project.pathInRepository,
      source.attachment, std::nullopt, true);
  std::string projectDirectory = co_await std::move(resolvingFolder);
  // The context is moved only now, after its project path has been read for the folder.
  co_return FoundationPreparedMainChatChange{
      .context = std::move(context),
      .attachment = source.attachment,
      .descriptor = source.descriptor,
      .laneDescriptor = result.laneDescriptor(),
      .laneState = *result.state(),
      .projectDirectory = std::move(projectDirectory),
      .remoteConnected = source.remoteConnected,
  };
}

// Finishes a discard that was prepared but whose lane had not been confirmed at the next
// generation. It applies only when the preparation belongs to this lease's generation and scope
// and the default branch still stands at the revision it was made for; otherwise the failure goes
// back unchanged.
QCoro::Task<RivuMainChatLaneResult>
FoundationMainChatRepositoryService::recoverPreparedDiscardRealignment(
    FoundationMainChatContext context, std::string materializedRevision,
    RivuRepositoryMaterializationDescriptor descriptor, RivuMainChatLaneLease lease,
    RivuMainChatLaneResult failed) {
  const std::optional<RivuMainChatDiscardPreparation>& preparation = lease.discardPreparation;
  if (!preparation || !failed.state() || preparation->generationId != lease.generationId ||
      preparation->scopeRevision != lease.scopeRevision ||
      preparation->mainLaneRevision != materializedRevision) {
    co_return failed;
  }
  const RivuMainChatDeliveryGeneration next = discardDeliveryGeneration(*preparation);
  const RivuMainChatLaneState& stored = *failed.state();
  std::optional<RivuMainChatLaneDescriptor> laneDescriptor;
  std::optional<RivuMainChatLaneState> state;
  // For a discard from "g1" to "g2": a lane found at "g2" is realigned with the state rebuilt from
  // the lease, a lane found at "g1" with its stored state. A lane at any other generation is left
  // alone, because nothing here shows how it got there.
  if (stored.generation().hasSameGitIdentityAs(next)) {
    // The rotation finished before the crash: realign from the lease's own generation.
    laneDescriptor = descriptor.mainChatLane(
        deliveryGeneration(context, materializedRevision, lease), lease.laneId, context.project.id);
    state = RivuMainChatLaneState::fromDescriptor(*laneDescriptor);
  } else if (stored.generation().generationId() == preparation->generationId) {
    laneDescriptor = descriptor.mainChatLane(stored.generation(), lease.laneId, context.project.id);
    state = stored;
  } else {
    co_return failed;
  }
  QCoro::Task<RivuMainChatLaneResult> realigning =
      realignAfter(context, descriptor,
                   MainChatRealignRequest{.laneDescriptor = *laneDescriptor,
                                          .descriptor = descriptor,
                                          .expectedState = *state,
                                          .nextGeneration = next,
                                          .verifiedDefaultRevision = materializedRevision},
                   true);
  co_return co_await std::move(realigning);
}

// Covers a host that stopped after the backend had moved on to a new generation but before the
// lane followed. Example: the lane is stored at "g1", the lease holds "g2" whose previous
// generation is "g1", and "g2" still has base and head at the materialized revision.
QCoro::Task<RivuMainChatLaneResult>
FoundationMainChatRepositoryService::recoverInterruptedGenerationRealignment(
    FoundationMainChatContext context, std::string materializedRevision,
    RivuRepositoryMaterializationDescriptor descriptor, RivuMainChatLaneLease lease,
    RivuMainChatDeliveryGeneration current, RivuMainChatLaneResult latest) {
  // A checkpoint, a pull request or a head of its own means the new generation already has work.
  // Moving the lane to the bare default revision would not match it, so the failure is returned as
  // it is.
  if (!latest.state() ||
      lease.generation.previousGenerationId !=
          std::optional(latest.state()->generation().generationId()) ||
      current.baseRevision() != materializedRevision ||
      current.headRevision() != materializedRevision || current.latestCheckpointId() ||
      current.pullRequestNumber()) {
    co_return latest;
  }
  const RivuMainChatLaneState stored = *latest.state();
  // The lane descriptor is built from the stored generation, not the current one, as it has to
  // describe the worktree as it stands before the move.
  QCoro::Task<RivuMainChatLaneResult> realigning = realignAfter(
      context, descriptor,
      MainChatRealignRequest{.laneDescriptor = descriptor.mainChatLane(
                                 stored.generation(), lease.laneId, context.project.id),
                             .descriptor = descriptor,
                             .expectedState = stored,
                             .nextGeneration = current,
                             .verifiedDefaultRevision = materializedRevision},
      false);
  co_return co_await std::move(realigning);
}

// Shared last step of both recoveries: it puts a freshly authorized descriptor into the request
// and picks the discard or the integration variant. The lane descriptor in the request was built
// before and stays without the header.
QCoro::Task<RivuMainChatLaneResult> FoundationMainChatRepositoryService::realignAfter(
    FoundationMainChatContext context, RivuRepositoryMaterializationDescriptor descriptor,
    MainChatRealignRequest request, bool discard) {
  // Read before the context is moved into the call below.
  const bool remoteConnected = isRemoteConnected(context.repository);
  QCoro::Task<RivuRepositoryMaterializationDescriptor> authenticating =
      descriptorForRemote(std::move(context), std::move(descriptor), remoteConnected);
  request.descriptor = co_await std::move(authenticating);
  if (discard) {
    QCoro::Task<RivuMainChatLaneResult> realigning =
        m_services.orchestrator->realignMainChatLaneAfterDiscard(std::move(request));
    co_return co_await std::move(realigning);
  }
  QCoro::Task<RivuMainChatLaneResult> realigning =
      m_services.orchestrator->realignMainChatLaneAfterIntegration(std::move(request));
  co_return co_await std::move(realigning);
}

// Asks for the default branch's tip again with a new token, since the revision that prepare
// materialized may be outdated by the time a change ends.
QCoro::Task<std::string> FoundationMainChatRepositoryService::refreshDefaultRevision(
    FoundationPreparedMainChatChange prepared) {
  QCoro::Task<RivuRepositoryMaterializationDescriptor> authenticating =
      descriptorForRemote(prepared.context, prepared.descriptor, prepared.remoteConnected);
  RivuRepositoryMaterializationDescriptor working = co_await std::move(authenticating);
  QCoro::Task<RivuRepositoryOperationResult> refreshing =
      m_services.orchestrator->refreshObjectStore(std::move(working));
  const RivuRepositoryOperationResult refreshed = co_await std::move(refreshing);
  if (!refreshed.succeeded() || !refreshed.revision()) {
    throw AgentStateError(refreshed.failureMessage().value_or(
        "Trevix Rivu could not resolve the latest default revision."));
  }
  co_return *refreshed.revision();
}

// Takes the revision of a verified merge and returns the tip the main lane was brought to, which
// may be newer. If the merge is M and someone has since pushed N on top, the check passes because
// N contains M, and the result is N.
QCoro::Task<std::string> FoundationMainChatRepositoryService::advanceManagedMain(
    std::string mainLaneRevision, FoundationPreparedMainChatChange prepared) {
  QCoro::Task<std::string> refreshing = refreshDefaultRevision(prepared);
  const std::string current = co_await std::move(refreshing);
  // When the tip is the merge itself, there is no ancestry to prove and no command is run.
  if (current != mainLaneRevision) {
    const RivuPlatformCommand command = asMainChatStateError([&] {
      return RivuGitCommandBuilder::verifyRevisionAncestor(mainLaneRevision, current,
                                                           prepared.descriptor);
    });
    QCoro::Task<RivuPlatformCommandResult> verifying = m_services.runner->run(command);
    const RivuPlatformCommandResult verified = co_await std::move(verifying);
    // Exit code 0 is required besides success, so a run that ended without an exit code does not
    // count as proof that the merge is contained.
    if (!verified.succeeded() || verified.exitCode != std::optional(0)) {
      throw AgentStateError("The current default branch does not contain the verified merge.");
    }
  }
  QCoro::Task<RivuRepositoryOperationResult> warming =
      m_services.orchestrator->prepareWarmLane(prepared.descriptor, prepared.descriptor.mainLane());
  const RivuRepositoryOperationResult warmed = co_await std::move(warming);
  // The lane has to stand exactly at the refreshed tip. A lane that reports success but another
  // revision, or none, is refused, so the returned revision is the one the lane really has.
  if (!warmed.succeeded() || warmed.revision() != std::optional(current)) {
    throw AgentStateError(warmed.failureMessage().value_or(
        "The managed main lane did not reach the verified merge."));
  }
  co_return current;
}

}  // namespace trevix

/*
 * Carries one claimed Main Chat generation on this host to its end: it resumes an integration that
 * had begun, carries on a discard, checkpoints the worktree for a drain, or gives the lease back.
 * execute() sets up the observer and the renewal timer, runs the steps once, turns an error into a
 * release, a drain or a reported failure, and then cleans up. Pauses and discards arrive through
 * the observer and through renewals; they set flags that the steps and the error handling read.
 * m_end records how the work ended and is asked before each terminal call. m_lease is replaced by
 * every successful renewal, so calls read it when they are made.
 */
#include "agents/host/main_chat/foundation_active_main_chat_change.h"

#include "agents/runtimes/agent_client.h"
#include "agents/runtimes/agent_exceptions.h"
#include "agents/runtimes/backend_resolution.h"
#include "agents/turns/foundation_live_output_publisher.h"
#include "base/async/copied.h"
#include "base/async/launch.h"
#include "base/async/post.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "gateway/conversation/rivu_project_conversation_gateway.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "platform/git/rivu_git_repository_orchestrator.h"

#include <utility>

namespace trevix {

namespace {

constexpr std::string_view kMainChatHeadsPrefix = "refs/heads/";
// Looked for inside the message of a failed-precondition error. If the backend words that message
// differently, the error is treated as an ordinary failure and the generation is failed instead of
// released.
constexpr const char* kQueuedInstructionsMarker = "complete current Main Chat source scope";

// The pointer refers to the exception object that `error` keeps alive, so the caller must hold
// `error` for as long as it uses the result.
const RivuFoundationException* mainChatFoundationError(const std::exception_ptr& error) {
  if (!error) return nullptr;
  try {
    std::rethrow_exception(error);
  } catch (const RivuFoundationException& foundation) {
    return &foundation;
  } catch (...) {
    return nullptr;
  }
}

// The code of a RivuFoundationException, or empty for any other error.
std::string mainChatFoundationCode(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const RivuFoundationException& foundation) {
    return foundation.code();
  } catch (...) {
    return {};
  }
}

std::string mainChatTrimmed(const std::optional<std::string>& text) {
  return text ? text::trim(*text) : std::string();
}

// A blank message counts as none, so the caller's error always has the fallback sentence to show.
std::string laneFailureText(const RivuMainChatLaneResult& result, const char* fallback) {
  const std::optional<std::string>& message = result.result().failureMessage();
  return message && !text::isBlank(*message) ? *message : std::string(fallback);
}

}  // namespace

// The lease is read from m_c after the move into it, so m_c has to be declared before m_lease.
// From here on m_lease is the current lease.
FoundationActiveMainChatChange::FoundationActiveMainChatChange(Collaborators collaborators)
    : m_c(std::move(collaborators)), m_lease(m_c.lease), m_completion(*this) {}

FoundationActiveMainChatChange::~FoundationActiveMainChatChange() = default;

// ---- small rules --------------------------------------------------------------------------------

std::string FoundationActiveMainChatChange::bounded(std::string_view text, std::size_t limit) {
  // Lengths are counted in UTF-16 units. The second trim removes a space the cut may leave at the
  // end: with a limit of 4, " fix the bug" is trimmed, cut to "fix " and returned as "fix".
  const std::string trimmed = text::trim(text);
  if (text::utf16Length(trimmed) <= limit) return trimmed;
  return text::trimRight(text::utf16Prefix(trimmed, limit));
}

bool FoundationActiveMainChatChange::isLeaseLoss(const std::exception_ptr& error) {
  return mainChatFoundationCode(error) == "aborted";
}

// True for three backend codes only. Any other code, and any error that is not a
// RivuFoundationException, gives false.
bool FoundationActiveMainChatChange::isDefinitiveLocalIntegrationRejection(
    const std::exception_ptr& error) {
  const std::string code = mainChatFoundationCode(error);
  return code == "failed-precondition" || code == "permission-denied" || code == "aborted";
}

// The fence is part of the id, so two claims of one generation with different fences stay apart,
// as in "g7:3" and "g7:4".
std::string FoundationActiveMainChatChange::executionId() const {
  return m_lease.generationId + ":" + std::to_string(m_lease.fence);
}

// Taken from the creation of the generation and not from the lease, so it stays the same when
// another claim continues the generation. A time that cannot be parsed gives 0.
std::int64_t FoundationActiveMainChatChange::executionEpoch() const {
  const std::optional<Instant> created = parseIso8601(m_lease.generation.createdAtIso8601);
  return created ? created->millisecondsSinceEpoch() : 0;
}

std::string FoundationActiveMainChatChange::resolvedModel() const {
  return BackendResolution::vendorModel(m_lease.workTier, m_c.client->backend());
}

bool FoundationActiveMainChatChange::renewalTimerActive() const {
  return m_renewalTimer && m_renewalTimer->isActive();
}

// Returns a reference into m_prepared, which a checkpoint replaces. Callers that suspend take a
// copy and do not hold the reference over a co_await.
const FoundationPreparedMainChatChange& FoundationActiveMainChatChange::requirePrepared() const {
  if (!m_prepared) throw AgentStateError("The Main Chat worktree is not prepared.");
  return *m_prepared;
}

std::shared_ptr<const RivuMainChatCheckpoint> FoundationActiveMainChatChange::resumableCheckpoint()
    const {
  return m_lease.generation.latestCheckpoint;
}

bool FoundationActiveMainChatChange::hasQueuedSourceInstructions() const {
  // The newest revision seen by the observer counts first, then the one the lease names as
  // current, then the lease's own. With only the last there is nothing queued; a lease of revision
  // 4 with 5 observed has queued instructions.
  const std::int64_t latest = m_observedScopeRevision.value_or(
      m_lease.currentScopeRevision.value_or(m_lease.scopeRevision));
  return m_lease.scopeRevision < latest;
}

void FoundationActiveMainChatChange::writeLine(const std::string& line,
                                               const std::exception_ptr& error) const {
  if (!m_c.log) return;
  if (error) {
    m_c.log->failure(line, error);
  } else {
    m_c.log->write(line);
  }
}

// ---- execution ----------------------------------------------------------------------------------

Future<> FoundationActiveMainChatChange::start() {
  // Later calls get the same future, so the generation is executed once however often it is
  // started.
  if (!m_execution) m_execution = toFuture(execute());
  return *m_execution;
}

QCoro::Task<void> FoundationActiveMainChatChange::execute() {
  // Keeps the object alive over every suspension below. The subscription and the timer get a weak
  // guard instead, so they do not prolong its life.
  const std::shared_ptr<FoundationActiveMainChatChange> self = shared_from_this();
  // Starting never does the work inside the call that starts it.
  co_await afterCurrentEvent();
  std::exception_ptr failure;
  try {
    const std::weak_ptr<FoundationActiveMainChatChange> weak = self;
    m_generationSubscription =
        m_c.conversations
            ->observeMainChatGeneration(m_lease.generationId, m_lease.organizationId,
                                        m_lease.projectId)
            .listen(
                [weak](const std::optional<RivuMainChatGeneration>& value) {
                  if (const auto change = weak.lock()) change->observeGeneration(value);
                },
                [weak](std::exception_ptr error) {
                  if (const auto change = weak.lock()) change->handleObserverError(error);
                });
    // A session-bound lease has no timer: its loss shows in the generation document, which
    // observeGeneration compares with the lease.
    if (!m_lease.sessionBoundLease) {
      m_renewalTimer = m_c.clock->periodic(kRenewalInterval, [weak] {
        if (const auto change = weak.lock()) change->renewLeaseFromTimer();
      });
    }
    // The error is kept and handled after the catch block, because C++ allows no co_await inside a
    // handler. The same pattern returns throughout this class.
    std::exception_ptr stepError;
    try {
      co_await executeSteps();
    } catch (...) {
      stepError = std::current_exception();
    }
    if (stepError) co_await handleExecutionError(stepError);
  } catch (...) {
    failure = std::current_exception();
  }
  // Reached after success and after failure alike, so the timer and the subscription are stopped
  // before an error goes on to whoever awaits start().
  co_await finishExecution();
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> FoundationActiveMainChatChange::executeSteps() {
  publishLocalRuntime("Preparing this change…");
  m_prepared = co_await m_c.repositories->prepare(m_c.context, m_lease);
  const std::shared_ptr<const RivuMainChatCheckpoint> resumable = resumableCheckpoint();
  // Later checkpoints write these ids again, so a resumed generation keeps the messages its last
  // checkpoint covered.
  m_sourceMessageIds = resumable && resumable->sourceMessageIds ? *resumable->sourceMessageIds
                                                                : std::vector<std::string>{};
  // Run after the preparation, because a pause or discard may have arrived meanwhile or come with
  // the lease. The drain is asked first: a discard that is also paused is set aside by
  // performDrain and not carried out now.
  synchronizeDiscardRequest();
  if (m_drainRequested) {
    co_await checkpointForDrain(false);
    co_return;
  }
  if (m_discardRequested) {
    co_await m_completion.discardCurrentGeneration();
    co_return;
  }
  // A true answer ends the steps. The merge is tried before the local integration, and a
  // generation that neither takes up is given back and not worked on further.
  if (co_await m_completion.resumeIntegratedMerge()) co_return;
  if (co_await m_completion.resumeLocalIntegration()) co_return;
  co_await releaseRecoverable(std::string(kRetiredReason));
}

QCoro::Task<void> FoundationActiveMainChatChange::handleExecutionError(std::exception_ptr error) {
  const RivuFoundationException* foundation = mainChatFoundationError(error);
  // Newer instructions overtook this lease, which is no failure: the generation is released so
  // that a later claim can go on from the checkpoint. The marker alone is not enough, the
  // revisions must show queued instructions too.
  if (foundation && foundation->code() == "failed-precondition" &&
      foundation->message().find(kQueuedInstructionsMarker) != std::string::npos &&
      hasQueuedSourceInstructions() && !m_drainRequested && !m_end.released() &&
      !m_end.leaseLost()) {
    co_await releaseRecoverable(
        "Newer accepted instructions will continue from the preserved "
        "source checkpoint.");
    co_return;
  }
  writeLine("Trevix Rivu Main Chat generation " + m_lease.generationId + " stopped", error);
  // Recorded before the branches below, since both ask m_end whether anything is left to do.
  if (isLeaseLoss(error)) m_end.markLeaseLost();
  // A drain cancels the running commands, so an error is expected here and leads to a checkpoint,
  // not to a failed generation. False lets a failing checkpoint reach execute(), which passes it
  // on after cleaning up.
  if (m_drainRequested && !m_end.ended()) {
    co_await checkpointForDrain(false);
  } else if (!m_end.ended() && !m_discardRequested) {
    std::exception_ptr persistFailure;
    try {
      // If the report itself fails, that is logged and goes no further, so it does not hide the
      // cleaning up that follows.
      co_await fail(bounded(agentErrorText(error), kFailureTextLimit));
    } catch (...) {
      persistFailure = std::current_exception();
    }
    if (persistFailure) {
      writeLine("Trevix Rivu could not persist the Main Chat failure", persistFailure);
    }
  }
}

QCoro::Task<void> FoundationActiveMainChatChange::finishExecution() {
  // The sources of new events are stopped first, so no renewal tick or snapshot starts work while
  // the live output is being settled.
  cancelRenewalTimer();
  m_generationSubscription.cancel();
  if (m_pullRequests) m_pullRequests->close();
  std::exception_ptr settleFailure;
  try {
    co_await finishLiveRuntime();
  } catch (...) {
    settleFailure = std::current_exception();
  }
  if (settleFailure) writeLine("Trevix Rivu could not settle Main Chat live output", settleFailure);
  // Has to come last: finishLiveRuntime still publishes a final turn, which would otherwise show
  // again after the runtime was cleared.
  if (m_c.runtimePublisher) m_c.runtimePublisher(std::nullopt);
}

// ---- the generation document
// ----------------------------------------------------------------------

void FoundationActiveMainChatChange::observeGeneration(
    const std::optional<RivuMainChatGeneration>& value) {
  if (!value) return;
  if (m_lease.sessionBoundLease) {
    // A missing fence counts as 0. With a lease of fence 5, a document with 4 is ignored and one
    // with 6 loses the lease; one with 5 loses it too if another host or session is named.
    const std::int64_t fence = value->leaseFence.value_or(0);
    if (fence < m_lease.fence) return;  // an older owner's write
    if (fence != m_lease.fence || value->leaseHostId != m_lease.hostId ||
        value->leaseSessionId != m_lease.sessionId) {
      loseSessionLease("The Main Chat owner changed.");
      return;
    }
  }
  // The observed revision only rises, so a late snapshot with a lower one cannot hide queued
  // instructions.
  if (value->scopeRevision && *value->scopeRevision > m_observedScopeRevision.value_or(0)) {
    m_observedScopeRevision = value->scopeRevision;
  }
  if (value->executionPaused == std::optional(true)) requestUserPause();
  if (value->discardAuthorizationId &&
      value->discardAuthorizationId != m_lastDiscardAuthorizationId) {
    // Remembered before renewing, so repeated snapshots with the same id ask for one renewal. The
    // renewed lease is what brings the discard to synchronizeDiscardRequest.
    m_lastDiscardAuthorizationId = value->discardAuthorizationId;
    renewLease();
  }
}

void FoundationActiveMainChatChange::handleObserverError(std::exception_ptr error) {
  writeLine("Trevix Rivu could not observe source controls", error);
  // With no renewal timer, a session-bound lease depends on the observer to notice a new owner, so
  // the work stops when observing fails. Other leases carry on and are still renewed.
  if (m_lease.sessionBoundLease) loseSessionLease(agentErrorText(error));
}

// ---- the lease ----------------------------------------------------------------------------------

void FoundationActiveMainChatChange::cancelRenewalTimer() {
  if (m_renewalTimer) m_renewalTimer->cancel();
}

void FoundationActiveMainChatChange::renewLeaseFromTimer() {
  // A renewal may have turned the lease into a session-bound one since the timer was set.
  if (m_lease.sessionBoundLease) {
    cancelRenewalTimer();
    return;
  }
  renewLease();
}

Future<> FoundationActiveMainChatChange::renewLease() {
  if (m_end.ended()) return Future<>::ready();
  // Timer and observer may ask at the same time; both then wait for the one renewal in flight.
  if (m_renewal) return *m_renewal;
  Future<> renewal = toFuture(performRenewal());
  m_renewal = renewal;
  renewal.whenDone([weak = weak_from_this(), renewal] {
    const auto change = weak.lock();
    // Clears the slot only while it still holds this renewal, so a newer one is not forgotten.
    if (change && change->m_renewal && *change->m_renewal == renewal) change->m_renewal.reset();
  });
  return renewal;
}

QCoro::Task<void> FoundationActiveMainChatChange::performRenewal() {
  const std::shared_ptr<FoundationActiveMainChatChange> self = shared_from_this();
  std::exception_ptr failure;
  try {
    // The whole lease is replaced, including its status and discard fields, which is why the
    // requests are read again right after.
    m_lease = co_await m_c.conversations->renewMainChatChange(m_c.identity, m_lease);
    if (m_lease.sessionBoundLease) cancelRenewalTimer();
    synchronizeDiscardRequest();
  } catch (...) {
    failure = std::current_exception();
  }
  // Errors end here and never reach the caller. Losing the lease is recorded; after any other
  // error the lease is kept and a later tick may try again.
  if (failure) {
    if (isLeaseLoss(failure)) m_end.markLeaseLost();
    writeLine("Trevix Rivu could not renew Main Chat " + m_lease.generationId, failure);
  }
}

void FoundationActiveMainChatChange::loseSessionLease(const std::string& reason) {
  if (m_end.ended()) return;
  // Marked before the commands are cancelled, so the error a cancelled command raises finds the
  // loss already recorded.
  m_end.markLeaseLost();
  cancelRenewalTimer();
  cancelOwnedCommands();
  writeLine("Trevix Rivu stopped Main Chat after losing its session lease: " + reason);
}

// ---- controls -----------------------------------------------------------------------------------

void FoundationActiveMainChatChange::synchronizeDiscardRequest() {
  if (m_lease.generation.executionPaused == std::optional(true)) requestUserPause();
  const auto discarding = [](RivuMainChatChangeStatus status) {
    return status == RivuMainChatChangeStatus::discardQueued ||
           status == RivuMainChatChangeStatus::discarding;
  };
  // Any one of these signs is enough, as the lease and its generation may show the discard at
  // different moments. Nothing here takes the request back.
  if (discarding(m_lease.status) || discarding(m_lease.generation.status) ||
      m_lease.discardAuthorization || m_lease.discardPreparation) {
    m_discardRequested = true;
  }
}

void FoundationActiveMainChatChange::requestUserPause() {
  if (m_end.ended() || m_pauseRequested) return;
  // Set before publishing, because from then on publishLocalRuntime lets only "stopping" through.
  // The pause itself saves nothing: it raises the drain flag and cancels the commands, and the
  // checkpoint follows in executeSteps or handleExecutionError.
  m_pauseRequested = true;
  m_drainRequested = true;
  cancelOwnedCommands();
  publishLocalRuntime(m_lastLiveTurn ? m_lastLiveTurn->fragment.value_or("") : "", "stopping");
}

void FoundationActiveMainChatChange::cancelOwnedCommands() {
  m_commandCancellation.cancel();
}

// ---- drains -------------------------------------------------------------------------------------

QCoro::Task<void> FoundationActiveMainChatChange::checkpointForDrain(bool tolerateFailure) {
  const std::shared_ptr<FoundationActiveMainChatChange> self = shared_from_this();
  if (m_end.ended()) co_return;
  m_drainRequested = true;
  cancelOwnedCommands();
  // Callers that come while a drain is running wait for the same one, so the worktree is
  // checkpointed once.
  if (!m_drain) m_drain = toFuture(performDrain());
  const Future<> drain = *m_drain;
  std::exception_ptr failure;
  try {
    co_await drain;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // A failed drain is forgotten so that a later call can try again. The comparison keeps a newer
  // drain that another waiter may already have started.
  if (m_drain && *m_drain == drain) m_drain.reset();
  if (!tolerateFailure) std::rethrow_exception(failure);
  writeLine("Trevix Rivu could not checkpoint Main Chat for drain", failure);
}

QCoro::Task<void> FoundationActiveMainChatChange::performDrain() {
  const std::shared_ptr<FoundationActiveMainChatChange> self = shared_from_this();
  if (!m_discardRequested) {
    co_await checkpointAndReleaseForDrain();
    co_return;
  }
  // Without a preparation on the lease the worktree is saved first, and without a pull request, as
  // the change is about to be discarded.
  if (!m_lease.discardPreparation && m_prepared) {
    co_await checkpointLane(
        "The Mac checkpointed this direct change before its authorized discard.", false);
  }
  // No backend call on purpose: the lease lapses and a later claim continues the discard.
  m_end.markReleased();
  cancelRenewalTimer();
}

QCoro::Task<void> FoundationActiveMainChatChange::checkpointAndReleaseForDrain() {
  if (m_end.ended()) co_return;
  // The checkpoint goes before the release because recording it needs the lease. If it throws, the
  // lease is not released here and the error goes to checkpointForDrain.
  if (m_prepared)
    co_await checkpointLane("The Mac checkpointed this direct change before stopping.");
  co_await releaseRecoverable("The Mac checkpointed this Main Chat change before stopping.");
}

// ---- terminal calls -----------------------------------------------------------------------------

QCoro::Task<void> FoundationActiveMainChatChange::fail(std::string message) {
  const std::shared_ptr<FoundationActiveMainChatChange> self = shared_from_this();
  if (m_end.ended()) co_return;
  // The end is marked only after the backend accepted the call. If it throws, m_end stays open and
  // another terminal call can still be made; releaseRecoverable keeps the same order.
  co_await m_c.conversations->failMainChatChange(
      std::string(kFailureCode), bounded(message, kFailureTextLimit), m_c.identity, m_lease);
  m_end.markFinished();
  cancelRenewalTimer();
}

QCoro::Task<void> FoundationActiveMainChatChange::releaseRecoverable(std::string reason) {
  const std::shared_ptr<FoundationActiveMainChatChange> self = shared_from_this();
  if (m_end.ended()) co_return;
  co_await m_c.conversations->releaseMainChatChange(m_c.identity, m_lease, std::move(reason));
  m_end.markReleased();
  cancelRenewalTimer();
}

// ---- checkpoints --------------------------------------------------------------------------------

QCoro::Task<RivuMainChatCheckpoint> FoundationActiveMainChatChange::checkpointLane(
    std::string message, bool createPullRequest) {
  const std::shared_ptr<FoundationActiveMainChatChange> self = shared_from_this();
  // Checkpoints run one after another. Each call takes the last future and puts its own in place
  // with no suspension between, so two calls never wait for the same predecessor.
  const Future<> previous = m_checkpointChain;
  Completer<> mine;
  m_checkpointChain = mine.future();
  // The chain moves on whatever this checkpoint gives; it never holds an error.
  struct ChainLink {
    Completer<> link;
    ~ChainLink() { link.tryComplete(); }
  } chainLink{mine};
  try {
    co_await previous;
  } catch (...) {
    // The previous checkpoint's failure belongs to its own caller.
  }
  co_return co_await performCheckpoint(std::move(message), createPullRequest);
}

QCoro::Task<RivuRepositoryMaterializationDescriptor>
FoundationActiveMainChatChange::repositoryDescriptor() {
  const FoundationPreparedMainChatChange prepared = requirePrepared();
  // A repository without a remote needs no credential. A connected one gets an authenticated
  // descriptor for each checkpoint, so the stored descriptor is not changed.
  if (!prepared.remoteConnected) co_return prepared.descriptor;
  co_return co_await m_c.repositories->authenticatedDescriptor(m_c.context, prepared.descriptor);
}

QCoro::Task<RivuMainChatCheckpoint> FoundationActiveMainChatChange::performCheckpoint(
    std::string message, bool createPullRequest) {
  // A copy, because m_prepared may be replaced while this coroutine is suspended.
  const FoundationPreparedMainChatChange prepared = requirePrepared();
  RivuRepositoryMaterializationDescriptor descriptor = co_await repositoryDescriptor();
  const RivuMainChatLaneResult result =
      co_await m_c.orchestrator->checkpointMainChatLane(MainChatCheckpointRequest{
          .descriptor = std::move(descriptor),
          .expectedState = prepared.laneState,
          .launchIdentity = m_c.identity,
          .laneDescriptor = prepared.laneDescriptor,
          .message = "Trevix Rivu Main Chat " + m_lease.generationId,
          .push = prepared.remoteConnected,
      });
  const std::optional<RivuRepositoryCheckpoint>& made = result.result().checkpoint();
  if (!result.succeeded() || !made) {
    // Unresolved conflicts must not block a discard: when no pull request was asked for and an
    // earlier checkpoint exists, that one is returned. Nothing new is recorded and the lane state
    // stays as it was.
    if (!createPullRequest && m_discardRequested &&
        result.result().failureCode() ==
            std::optional<std::string>("checkpoint_unresolved_conflicts") &&
        m_lease.generation.latestCheckpoint) {
      co_return copied(*m_lease.generation.latestCheckpoint);
    }
    throw AgentStateError(
        laneFailureText(result, "Trevix Rivu could not checkpoint the Main Chat worktree."));
  }
  // The next checkpoint sends this state as its expectedState, so it has to follow the lane. It is
  // stored before the backend call, and stays right even if recording fails.
  m_prepared = m_prepared->copyWith(*result.state(), result.laneDescriptor());

  RivuMainChatCheckpoint checkpoint;
  checkpoint.id = made->id();
  checkpoint.generationId = m_lease.generationId;
  // The backend gets the short branch name: "refs/heads/main" becomes "main", and a name without
  // the prefix is kept.
  checkpoint.branch = made->revisionRef().starts_with(kMainChatHeadsPrefix)
                          ? made->revisionRef().substr(kMainChatHeadsPrefix.size())
                          : made->revisionRef();
  checkpoint.commitSha = made->revision();
  checkpoint.baseCommitSha = made->baseRevision();
  checkpoint.message = bounded(message, kCheckpointMessageLimit);
  checkpoint.paths = made->paths();
  checkpoint.pushedToRemote = made->pushedAt().has_value();
  checkpoint.createdByHostId = m_c.identity.hostId();
  checkpoint.createdByHostSessionId = m_c.identity.sessionId();
  checkpoint.sourceMessageIds = m_sourceMessageIds;
  // A drain marks the work as stopped; otherwise the outcome of the last checkpoint is carried on,
  // if there is one.
  if (m_drainRequested) {
    checkpoint.workerOutcome = "stopped";
  } else if (m_lease.generation.latestCheckpoint) {
    checkpoint.workerOutcome = m_lease.generation.latestCheckpoint->workerOutcome;
  }
  checkpoint.createdAtIso8601 = made->createdAt().toIso8601();
  co_await m_c.conversations->recordMainChatCheckpoint(checkpoint, m_c.identity, m_lease);
  // A commit equal to its base holds no change to propose, so no pull request is opened for it.
  // The checkpoint is recorded first, because the pull request is recorded under its id.
  if (createPullRequest && !m_discardRequested && prepared.remoteConnected &&
      checkpoint.commitSha != checkpoint.baseCommitSha) {
    co_await ensurePullRequest(checkpoint);
  }
  co_return checkpoint;
}

QCoro::Task<void> FoundationActiveMainChatChange::ensurePullRequest(
    RivuMainChatCheckpoint checkpoint) {
  if (!requirePrepared().remoteConnected) co_return;
  const std::string providerRepositoryId =
      mainChatTrimmed(m_c.context.repository.providerRepositoryId);
  if (providerRepositoryId.empty()) {
    throw AgentStateError("The GitHub repository identity is unavailable.");
  }
  const RivuGitHubInstallationToken token = co_await m_c.repositories->freshToken(m_c.context);
  // Made at the first pull request and kept for later ones; finishExecution closes it.
  if (!m_pullRequests) {
    m_pullRequests = std::make_unique<RivuGitHubPullRequestService>(*m_c.clock, m_c.codeHost);
  }
  RivuGitHubPullRequestService::DraftRequest request{
      .token = token.token,
      .providerRepositoryId = providerRepositoryId,
      .baseBranch = m_c.context.repository.defaultBranch,
      .headBranch = checkpoint.branch,
      .headSha = checkpoint.commitSha,
      .title = bounded(m_c.context.project.name + " direct change", kPullRequestTitleLimit),
      .body = "Trevix Rivu Main Chat generation " + m_lease.generationId +
              ". This draft pull request is the exact unmerged candidate represented in the "
              "project review surface.",
  };
  const RivuGitHubPullRequest answer =
      co_await m_pullRequests->findOrCreateDraft(std::move(request));
  RivuMainChatPullRequest pullRequest;
  pullRequest.providerRepositoryId = answer.providerRepositoryId;
  pullRequest.pullRequestNumber = answer.pullRequestNumber;
  pullRequest.pullRequestUrl = answer.pullRequestUrl;
  pullRequest.headBranch = answer.headBranch;
  pullRequest.headSha = answer.headSha;
  pullRequest.baseBranch = answer.baseBranch;
  pullRequest.state = answer.state;
  pullRequest.openedAtIso8601 = answer.createdAt.toIso8601();
  pullRequest.updatedAtIso8601 = m_c.clock->now().toIso8601();
  co_await m_c.conversations->recordMainChatPullRequest(checkpoint.id, m_c.identity, m_lease,
                                                        pullRequest);
  // Read again after the calls above, so the mirror is compared with the present lane state and
  // not with one from before them.
  const FoundationPreparedMainChatChange prepared = requirePrepared();
  RivuMainChatLaneState mirrored =
      co_await m_c.orchestrator->recordMainChatPullRequestMirror(MainChatPullRequestMirror{
          .expectedState = prepared.laneState,
          .pullRequestHeadRevision = answer.headSha,
          .laneDescriptor = prepared.laneDescriptor,
          .providerRepositoryId = answer.providerRepositoryId,
          .pullRequestNumber = answer.pullRequestNumber,
          .pullRequestUrl = answer.pullRequestUrl,
      });
  m_prepared = m_prepared->copyWith(std::move(mirrored));
}

// ---- the live runtime ---------------------------------------------------------------------------

void FoundationActiveMainChatChange::publishLocalRuntime(std::string text, std::string activity) {
  if (m_pauseRequested && activity != "stopping") return;
  RivuProjectConversationLiveTurn turn;
  turn.organizationId = m_lease.organizationId;
  turn.projectId = m_lease.projectId;
  turn.conversationId = m_lease.conversationId;
  // The turn is shown at the last source message, or under the generation id when the lease names
  // none.
  turn.messageId =
      m_lease.sourceMessageIds.empty() ? m_lease.generationId : m_lease.sourceMessageIds.back();
  turn.activity = std::move(activity);
  turn.updatedAt = m_c.clock->now();
  turn.hostId = m_c.identity.hostId();
  turn.provider = m_c.client->backend();
  turn.fragment = text::trim(text);
  turn.executionId = executionId();
  // Counted up here and in finishLiveRuntime alike, so the closing entry has the highest number.
  turn.sequence = ++m_liveSequence;
  turn.streamKind = "source";
  m_lastLiveTurn = turn;
  if (m_c.runtimePublisher) m_c.runtimePublisher(turn);
  // The host's own runtime gets every turn at once, while the backend gets them through this
  // publisher, made at the first turn with kLiveOutputInterval.
  if (!m_livePublisher) {
    m_livePublisher = FoundationLiveOutputPublisher<RivuProjectConversationLiveTurn>::create(
        *m_c.clock,
        [weak = weak_from_this(), conversations = m_c.conversations,
         identity = m_c.identity](RivuProjectConversationLiveTurn entry) -> QCoro::Task<void> {
          const auto change = weak.lock();
          // Once the change is gone there is no lease to send under, so the entry is dropped with
          // a task that does nothing. That inner lambda captures nothing, so its coroutine cannot
          // refer to a destroyed closure.
          if (!change) return []() -> QCoro::Task<void> { co_return; }();
          // Epoch and fence are read when the entry is sent, not when it was offered, so they
          // belong to the current lease.
          return conversations->streamSourceTurn(change->executionEpoch(), change->m_lease.fence,
                                                 identity, std::move(entry));
        },
        [log = m_c.log](std::exception_ptr error) {
          if (log) log->failure("Trevix Rivu Main Chat live output failed", error);
        },
        kLiveOutputInterval);
  }
  m_livePublisher->offer(std::move(turn));
}

QCoro::Task<void> FoundationActiveMainChatChange::finishLiveRuntime() {
  // Disposed first: the closing entry below goes straight to the backend and does not wait for the
  // interval.
  if (m_livePublisher) m_livePublisher->dispose();
  if (!m_lastLiveTurn) co_return;
  RivuProjectConversationLiveTurn last = *m_lastLiveTurn;
  // Tells only whether the user paused; a run that failed also closes its live output as
  // completed.
  last.activity = m_pauseRequested ? "stopped" : "completed";
  last.updatedAt = m_c.clock->now();
  last.sequence = ++m_liveSequence;
  last.streamKind = "source";
  m_lastLiveTurn = last;
  if (m_c.runtimePublisher) m_c.runtimePublisher(last);
  co_await m_c.conversations->streamSourceTurn(executionEpoch(), m_lease.fence, m_c.identity,
                                               std::move(last));
}

}  // namespace trevix

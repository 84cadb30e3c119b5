/*
 * Turns waiting Main Chat work into at most one running change at a time. schedule() posts a claim
 * pass, scheduleNext(), which reserves the shared source, puts journalled local integrations ahead
 * of catalog work and claims contexts in turn until one starts, one fails or the pass is told to
 * stop. A started change keeps the reservation until changeEnded() gives it back and schedules the
 * next pass. m_claiming and m_activeChange keep passes from overlapping, while the recorded
 * attempts keep a finished pass from claiming the same work again. State such as m_disposed and
 * m_deliveryHold can change while a claim is awaited, so it is read again afterwards.
 */
#include "agents/host/main_chat/foundation_main_chat_change_scheduler.h"

#include "agents/host/main_chat/foundation_main_chat_local_integration_store_impl.h"
#include "agents/runtimes/agent_backend.h"
#include "agents/runtimes/agent_client.h"
#include "agents/runtimes/agent_exceptions.h"
#include "agents/turns/foundation_source_work_coordinator.h"
#include "base/async/launch.h"
#include "base/async/post.h"
#include "base/clock.h"
#include "base/log.h"
#include "gateway/conversation/rivu_project_conversation_gateway.h"
#include "gateway/core/rivu_foundation_exception.h"

#include <algorithm>
#include <set>
#include <utility>

namespace trevix {

namespace {

// Rethrows the stored error to sort it by type. Only a foundation error with one of these four
// codes counts as transient; any other exception, including the AgentStateError thrown by
// claimContext, is final and gets no retry.
bool isTransientClaimFailure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const RivuFoundationException& foundation) {
    const std::string& code = foundation.code();
    return code == "unavailable" || code == "deadline-exceeded" || code == "internal" ||
           code == "unknown";
  } catch (...) {
    return false;
  }
}

}  // namespace

FoundationMainChatChangeScheduler::FoundationMainChatChangeScheduler(Collaborators collaborators)
    : m_c(std::move(collaborators)) {
  // The catalog's callbacks reach the scheduler only while it lives: the catalog is its member.
  m_catalog = std::make_unique<FoundationMainChatCatalog>(
      [this] { schedule(); }, [this](std::exception_ptr error) { handleCatalogError(error); },
      m_c.foundation);
}

FoundationMainChatChangeScheduler::~FoundationMainChatChangeScheduler() {
  m_catalog->dispose();
}

// Builds the same key as the catalog's maps, so retry times, recovery signatures and catalog lanes
// can be looked up with one string.
std::string FoundationMainChatChangeScheduler::contextKey(
    const FoundationMainChatContext& context) {
  return FoundationMainChatCatalog::scopedKey(context.project.organizationId, context.project.id);
}

// Identifies the stage a journal record has reached, not just the record. When its state changes
// or it gains an integrated revision the signature differs, so a record already attempted is tried
// again. A missing revision leaves the last part empty, as in "a1/s/".
std::string FoundationMainChatChangeScheduler::recoverySignature(
    const FoundationPendingMainChatLocalIntegration& record) {
  return record.authorizationId + "/" + record.state + "/" + record.integratedRevision.value_or("");
}

void FoundationMainChatChangeScheduler::setEligibility(std::function<bool()> eligibility) {
  m_c.eligibility = std::move(eligibility);
}

// Without an eligibility callback the host counts as eligible.
bool FoundationMainChatChangeScheduler::eligible() const {
  return m_c.eligibility ? m_c.eligibility() : true;
}

bool FoundationMainChatChangeScheduler::canReconcile() const {
  return !m_deliveryHold && eligible();
}

void FoundationMainChatChangeScheduler::handleCatalogError(std::exception_ptr error) {
  if (m_c.log) m_c.log->couldNot("refresh the Main Chat project catalog", error);
}

// ---- lifecycle ----------------------------------------------------------------------------------

void FoundationMainChatChangeScheduler::start() {
  if (m_disposed) return;
  // The gateway is handed over before the catalog starts, because starting already synchronises
  // the lane subscriptions.
  if (!m_catalog->hasConversationGateway()) m_catalog->setConversationGateway(m_c.conversations);
  m_catalog->start();
  schedule();
}

void FoundationMainChatChangeScheduler::schedule() {
  if (!m_catalog->hasConversationGateway()) m_catalog->setConversationGateway(m_c.conversations);
  m_catalog->synchronizeLaneSubscriptions();
  if (m_disposed || m_schedulePending) return;
  // Collapses a burst of calls into one pass: three calls before the event loop runs post once.
  // The flag is cleared before the pass begins, so a call made during the pass posts another.
  m_schedulePending = true;
  // The posted work holds only a weak reference, so a scheduler destroyed in the meantime is
  // neither kept alive nor touched.
  post([weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self) return;
    self->m_schedulePending = false;
    launch(self->scheduleNext(), "claim Main Chat source work");
  });
}

// Lifts what holds work back: the retry delays, the recoveries already attempted and, through the
// catalog, the attempted lane signals.
void FoundationMainChatChangeScheduler::resumePendingWork() {
  m_retryAt.clear();
  m_attemptedRecoverySignatures.clear();
  m_catalog->retryPendingWork();
}

// Records the attempt in both places that orderedContexts draws from, the catalog's signals and
// the recovery signatures. Marking only one would let the same project return through the other.
void FoundationMainChatChangeScheduler::markClaimAttempt(const std::string& organizationId,
                                                         const std::string& projectId) {
  m_catalog->markClaimAttempt(organizationId, projectId);
  const std::string key = FoundationMainChatCatalog::scopedKey(organizationId, projectId);
  // A signature exists only if orderedContexts has met a journal record for this project; ordinary
  // work has none to mark.
  if (const auto signature = m_recoverySignatures.find(key);
      signature != m_recoverySignatures.end()) {
    m_attemptedRecoverySignatures.insert_or_assign(key, signature->second);
  }
}

bool FoundationMainChatChangeScheduler::contextRetryIsReady(
    const FoundationMainChatContext& context) const {
  const auto retry = m_retryAt.find(contextKey(context));
  // No entry means no delay. The context is ready from the retry time itself: with a retry at 100
  // it waits at 99 and goes ahead at 100.
  return retry == m_retryAt.end() || !(retry->second > m_c.clock->now());
}

QCoro::Task<void> FoundationMainChatChangeScheduler::checkpointActiveChange(bool tolerateFailure) {
  // The local pointer keeps the change alive across the await, since changeEnded may reset
  // m_activeChange in the meantime.
  if (const std::shared_ptr<FoundationActiveMainChatChange> change = m_activeChange) {
    co_await change->checkpointForDrain(tolerateFailure);
  }
}

QCoro::Task<void> FoundationMainChatChangeScheduler::waitForActiveChangeToSettle() {
  if (const std::shared_ptr<FoundationActiveMainChatChange> change = m_activeChange) {
    // startChange has already called start() on this change; it is called here for the future to
    // wait on.
    const Future<> execution = change->start();
    co_await execution;
  }
}

QCoro::Task<void> FoundationMainChatChangeScheduler::releaseRecoverableChange() {
  return checkpointActiveChange(true);
}

Future<> FoundationMainChatChangeScheduler::dispose() {
  // The first call starts the disposal and stores its future; later calls share that future, so
  // the drain runs once.
  if (!m_disposal) m_disposal = toFuture(disposeOnce());
  return *m_disposal;
}

QCoro::Task<void> FoundationMainChatChangeScheduler::disposeOnce() {
  // Set before the drain, so passes posted from now on return at once and a claim still in flight
  // gives its lease back instead of starting a change.
  m_disposed = true;
  // Held to the end: the catalog and the reservation are released after the drain.
  const std::shared_ptr<FoundationMainChatChangeScheduler> self = shared_from_this();
  if (const std::shared_ptr<FoundationActiveMainChatChange> change = m_activeChange) {
    try {
      // A failed drain is logged and goes no further, so the catalog and the reservation below are
      // still released.
      co_await change->checkpointForDrain(true);
    } catch (...) {
      if (m_c.log) m_c.log->couldNot("release Main Chat while closing", std::current_exception());
    }
  }
  m_catalog->dispose();
  m_c.sourceWork->release(kSourceWorkOwner);
}

// ---- the order of work --------------------------------------------------------------------------

FoundationMainChatContext FoundationMainChatChangeScheduler::recoveryContext(
    const RivuHostLaunchIdentity& identity, const std::optional<FoundationMainChatContext>& given,
    const FoundationPendingMainChatLocalIntegration& record) {
  // The record's own project and repository come first, and the given context fills each gap
  // separately. A record holding only its project therefore takes just the repository from the
  // catalog, and the checks below must still find that the two belong together.
  std::optional<RivuFoundationProject> project = record.project;
  if (!project && given) project = given->project;
  std::optional<RivuRepository> repository = record.repository;
  if (!repository && given) repository = given->repository;
  if (!project || !repository) {
    throw AgentStateError(
        "A legacy Main Chat local-integration recovery record is missing its immutable project "
        "and repository context. Restore membership on this Mac once so Trevix Rivu can "
        "reconcile it safely.");
  }
  // The ids must agree across record, project and repository, and the record must belong to this
  // host. For example, a record for repository r1 is refused if the catalog's project now points
  // to r2. Only repositories with the "local" provider can be recovered here.
  if (record.hostId != identity.hostId() || project->id != record.projectId ||
      project->organizationId != record.organizationId ||
      project->repositoryId != record.repositoryId || repository->id != record.repositoryId ||
      repository->organizationId != record.organizationId ||
      repository->sourceControlProvider != "local") {
    throw AgentStateError("The durable Main Chat local-integration recovery context is invalid.");
  }
  return FoundationMainChatContext{std::move(*project), std::move(*repository)};
}

std::vector<FoundationMainChatContext> FoundationMainChatChangeScheduler::orderedContexts(
    const RivuHostLaunchIdentity& identity) {
  // Recoveries come first, in journal order, followed by the catalog's contexts in their own
  // order. A project appears at most once among the recoveries.
  std::vector<FoundationMainChatContext> catalogContexts = m_catalog->contexts();
  const std::vector<FoundationPendingMainChatLocalIntegration> records =
      m_c.journal->pendingRecords(identity);
  if (records.empty()) return catalogContexts;

  std::vector<FoundationMainChatContext> ordered;
  std::set<std::string> taken;
  for (const FoundationPendingMainChatLocalIntegration& record : records) {
    const std::string key =
        FoundationMainChatCatalog::scopedKey(record.organizationId, record.projectId);
    const std::string signature = recoverySignature(record);
    // Stored even if the record is skipped below, because markClaimAttempt reads it to note which
    // stage was tried.
    m_recoverySignatures.insert_or_assign(key, signature);
    // A record already tried at this stage is passed over without entering its key in taken, so
    // the project's ordinary catalog work can still be listed below.
    if (const auto attempted = m_attemptedRecoverySignatures.find(key);
        attempted != m_attemptedRecoverySignatures.end() && attempted->second == signature) {
      continue;
    }
    if (taken.contains(key)) continue;
    // Entered before the context is built. If the record then proves invalid, the project's
    // catalog context is left out too, and no ordinary work starts over an unresolved integration.
    taken.insert(key);
    std::optional<FoundationMainChatContext> given;
    for (const FoundationMainChatContext& context : catalogContexts) {
      if (contextKey(context) == key) given = context;
    }
    // contexts() lists only projects with unattempted work, so a project missing there may still
    // be known to the catalog.
    if (!given) given = m_catalog->context(record.organizationId, record.projectId);
    try {
      ordered.push_back(recoveryContext(identity, given, record));
    } catch (const Error&) {
      // Only this project waits: one bad record must not stop Main Chat work for every other
      // project. Said once until the record or the catalog changes.
      const std::string seen = signature + "@" + std::to_string(m_catalog->revision());
      if (m_invalidRecoveries[key] != seen) {
        m_invalidRecoveries[key] = seen;
        if (m_c.log) {
          m_c.log->couldNot("recover the Main Chat local integration of " + key,
                            std::current_exception());
        }
      }
    }
  }
  // Moving is fine here because catalogContexts is a local copy and the recoveries above took
  // copies of their own.
  for (FoundationMainChatContext& context : catalogContexts) {
    if (!taken.contains(contextKey(context))) ordered.push_back(std::move(context));
  }
  return ordered;
}

// ---- the claim pass -----------------------------------------------------------------------------

QCoro::Task<void> FoundationMainChatChangeScheduler::scheduleNext() {
  const std::shared_ptr<FoundationMainChatChangeScheduler> self = shared_from_this();
  // A pass posted while another is claiming or a change is running ends here. It is not lost: the
  // running pass checks at its end whether to go again, and changeEnded schedules anew.
  if (m_disposed || m_deliveryHold || m_claiming || m_activeChange) co_return;
  // A host that is not eligible still runs the pass when a stop cleanup is pending; the loop below
  // then skips the ordinary work.
  if (!eligible() && !m_catalog->hasPendingStopCleanup()) co_return;
  const std::optional<RivuHostLaunchIdentity> identity =
      m_c.identityProvider ? m_c.identityProvider() : std::nullopt;
  if (!identity) co_return;
  // From here on the reservation must be given back on every path, either at the end of this pass
  // or by the change that takes it over.
  if (!m_c.sourceWork->tryReserve(kSourceWorkOwner)) {
    // Nothing else may come to wake this pass: it comes back when the source is released.
    m_c.sourceWork->retryOnRelease("main chat changes", [weak = weak_from_this()] {
      if (const auto again = weak.lock()) again->schedule();
    });
    co_return;
  }
  m_claiming = true;

  // Policy: stop the pass at the first error; the reservation goes back unless a change took it.
  std::vector<FoundationMainChatContext> contexts;
  std::optional<std::string> failingKey;
  std::optional<std::int64_t> failingStopSequence;
  // Contexts this host may not start now: they stay ready, and must not re-arm the pass.
  std::set<std::string> ineligible;
  std::exception_ptr error;
  try {
    contexts = orderedContexts(*identity);
    for (const FoundationMainChatContext& context : contexts) {
      // Checked for each context, because the previous claim may have been suspended long enough
      // for either flag to change.
      if (m_disposed || m_deliveryHold) break;
      const std::string key = contextKey(context);
      if (!contextRetryIsReady(context)) continue;
      const std::optional<RivuMainChatLane> stopLane = m_catalog->stopCleanupLane(key);
      // Noted before the claim so that the error handler knows which project failed. Ordinary work
      // leaves the sequence empty, which keeps it out of the stop cleanup retry.
      failingKey = key;
      failingStopSequence = stopLane ? stopLane->stopControlSequence : std::nullopt;
      if (!eligible() && !stopLane) {
        ineligible.insert(key);
        continue;
      }
      const ClaimOutcome outcome = co_await claimContext(*identity, context, stopLane);
      // Returns without releasing anything: startChange has already cleared m_claiming, and the
      // reservation is released when the change ends.
      if (outcome == ClaimOutcome::started) co_return;
      if (outcome == ClaimOutcome::stopPass) break;
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (error) handleClaimError(failingKey, failingStopSequence, error);
  // Cleared before the release, since a pass prompted by capacityReleased would otherwise be
  // turned away by the flag.
  m_claiming = false;
  releaseReservation();
  if (m_disposed || error) co_return;
  // Goes again while a context could still be claimed. This comes to an end because attempted work
  // drops out of the next list; skipped contexts are excluded, or a host that is not eligible
  // would repeat the pass without pause.
  if (std::any_of(contexts.begin(), contexts.end(), [&](const auto& context) {
        return !ineligible.contains(contextKey(context)) && contextRetryIsReady(context);
      })) {
    schedule();
  }
}

// True when the journal holds an integration of the very generation the stop concerns; a record of
// another generation does not count. A lane without a current generation never matches.
bool FoundationMainChatChangeScheduler::stopCleanupJournalled(
    const RivuHostLaunchIdentity& identity, const FoundationMainChatContext& context,
    const RivuMainChatLane& stopLane) const {
  const std::vector<FoundationPendingMainChatLocalIntegration> records =
      m_c.journal->pendingRecords(identity);
  return std::any_of(records.begin(), records.end(), [&](const auto& r) {
    return r.organizationId == context.project.organizationId &&
           r.projectId == context.project.id &&
           std::optional(r.generationId) == stopLane.currentGenerationId;
  });
}

QCoro::Task<FoundationMainChatChangeScheduler::ClaimOutcome>
FoundationMainChatChangeScheduler::claimContext(RivuHostLaunchIdentity identity,
                                                FoundationMainChatContext context,
                                                std::optional<RivuMainChatLane> stopLane) {
  const std::optional<std::int64_t> stopSequence =
      stopLane ? stopLane->stopControlSequence : std::nullopt;
  // Marked before the claim is sent, so a refused or failed claim is not repeated on the next
  // pass. handleClaimError takes the mark back for transient stop cleanup failures.
  markClaimAttempt(context.project.organizationId, context.project.id);
  if (stopLane && stopCleanupJournalled(identity, context, *stopLane)) {
    if (m_c.log) {
      m_c.log->write(
          "Trevix Rivu retained Stop cleanup because this Main Chat generation "
          "has a local integration journal.");
    }
    co_return ClaimOutcome::next;
  }
  if (m_deliveryHold) co_return ClaimOutcome::stopPass;
  const std::optional<RivuMainChatLaneLease> lease =
      co_await m_c.conversations->claimMainChatChange(
          identity, context.project.organizationId, context.project.id,
          stopLane ? stopLane->currentGenerationId : std::nullopt, stopSequence);
  // No lease is not an error; the pass moves on to the next project.
  if (!lease) co_return ClaimOutcome::next;
  if (stopLane) {
    // The lease must answer exactly the stop that was asked for. If sequence 7 of generation g1
    // was requested and the lease carries 8 or g2, the claim fails rather than being treated as
    // ordinary work.
    if (lease->stopCleanupSequence == stopSequence &&
        std::optional(lease->generationId) == stopLane->currentGenerationId) {
      co_await releaseStopCleanup(identity, *lease);
      co_return ClaimOutcome::next;
    }
    throw AgentStateError(
        "The host did not receive the requested Stop cleanup lease. The retained source was "
        "not resumed.");
  }
  // The catalog may be older than the claimed lane. The lease is given back before the error is
  // thrown, so that this host does not keep a source it will not work on.
  if (lease->repositoryId != context.repository.id ||
      lease->pathInRepository != context.project.pathInRepository) {
    co_await m_c.conversations->releaseMainChatChange(
        identity, *lease,
        "The claimed Main Chat source no longer matches the project catalog on this Mac.");
    throw AgentStateError("The claimed Main Chat source does not match its project.");
  }
  // The claim was awaited, so the host may have been disposed, held or made ineligible since the
  // loop's check. Stopping the pass avoids claiming further leases only to return them.
  if (m_disposed || !canReconcile()) {
    co_await m_c.conversations->releaseMainChatChange(
        identity, *lease, "The Mac became busy before Main Chat source work began.");
    co_return ClaimOutcome::stopPass;
  }
  const std::string backend = AgentBackend::normalized(std::string_view(lease->agentBackend));
  std::shared_ptr<AgentClient> client;
  // The lease's backend name is normalised before comparing. Null entries are skipped and the
  // first matching client wins.
  for (const std::shared_ptr<AgentClient>& candidate : m_c.agentClients) {
    if (candidate && candidate->backend() == backend) {
      client = candidate;
      break;
    }
  }
  if (!client) {
    co_await m_c.conversations->releaseMainChatChange(
        identity, *lease, "The selected coding provider is unavailable on this Mac.");
    throw AgentStateError("The selected coding provider is unavailable.");
  }
  // With a client found, nothing is awaited between the readiness check above and this call, so
  // that check still holds when the change starts.
  startChange(context, identity, *lease, std::move(client));
  co_return ClaimOutcome::started;
}

void FoundationMainChatChangeScheduler::handleClaimError(
    const std::optional<std::string>& failingKey, const std::optional<std::int64_t>& stopSequence,
    std::exception_ptr error) {
  // Only a transient failure of a stop cleanup is re-armed. If sequence 7 failed and the lane
  // still asks for 7, the attempt is forgotten and the project is held back until the delay has
  // passed. If the lane now asks for 8, nothing is re-armed on behalf of the old request.
  if (failingKey && stopSequence && isTransientClaimFailure(error)) {
    const std::optional<RivuMainChatLane> lane = m_catalog->stopCleanupLane(*failingKey);
    if (lane && lane->stopControlSequence == stopSequence) {
      m_catalog->forgetAttempt(*failingKey);
      m_retryAt.insert_or_assign(*failingKey, m_c.clock->now() + kStopCleanupRetryDelay);
    }
  }
  if (m_c.log) m_c.log->couldNot("claim Main Chat source work", error);
}

// Gives the source back and then tells the host that capacity is free, in that order, so a
// listener finds the source already released.
void FoundationMainChatChangeScheduler::releaseReservation() {
  m_c.sourceWork->release(kSourceWorkOwner);
  if (m_c.capacityReleased) m_c.capacityReleased();
}

QCoro::Task<void> FoundationMainChatChangeScheduler::releaseStopCleanup(
    RivuHostLaunchIdentity identity, RivuMainChatLaneLease lease) {
  const std::shared_ptr<FoundationMainChatChangeScheduler> self = shared_from_this();
  // Retries transient failures with a growing wait: one step after the first failure, two after
  // the second. The last attempt, a final error or disposal passes the failure on to the claim
  // pass.
  for (int attempt = 1;; ++attempt) {
    std::exception_ptr failure;
    try {
      co_await m_c.conversations->releaseMainChatChange(
          identity, lease,
          "The Mac finished an interrupted Stop. The source checkpoint remains paused on this "
          "Mac.");
      co_return;
    } catch (...) {
      // Kept for use after the handler, because C++ does not allow co_await inside a catch block.
      failure = std::current_exception();
    }
    if (attempt >= kStopCleanupReleaseAttempts || m_disposed || !isTransientClaimFailure(failure)) {
      std::rethrow_exception(failure);
    }
    co_await m_c.clock->sleep(kReleaseRetryStep * attempt);
  }
}

// ---- the active change --------------------------------------------------------------------------

void FoundationMainChatChangeScheduler::startChange(const FoundationMainChatContext& context,
                                                    RivuHostLaunchIdentity identity,
                                                    RivuMainChatLaneLease lease,
                                                    std::shared_ptr<AgentClient> client) {
  // The repository service is made for this one change and takes its copy of the identity here,
  // before the identity is moved into the change below.
  auto repositories = std::make_shared<FoundationMainChatRepositoryService>(
      FoundationMainChatRepositoryService::Services{
          .repositoryAttachments = m_c.repositoryAttachments,
          .workspaceStorage = m_c.workspaceStorage,
          .orchestrator = m_c.orchestrator,
          .tipGateway = nullptr,
          .runner = m_c.runner,
          .mintToken = m_c.mintToken,
      },
      identity, *m_c.clock);
  auto change = std::make_shared<FoundationActiveMainChatChange>(
      FoundationActiveMainChatChange::Collaborators{
          .client = std::move(client),
          .context = context,
          .conversations = m_c.conversations,
          .identity = std::move(identity),
          .lease = std::move(lease),
          .journal = m_c.journal,
          .runtimePublisher = m_c.runtimePublisher,
          .preview = m_c.preview,
          .repositories = std::move(repositories),
          .orchestrator = m_c.orchestrator,
          .buildSlot = m_c.buildSlot,
          .log = m_c.log,
          .clock = m_c.clock,
          .codeHost = m_c.codeHost,
      });
  // Set before m_claiming is cleared, so there is no moment when neither blocks a second pass.
  m_activeChange = change;
  const Future<> execution = change->start();
  // The reservation now belongs to the change.
  m_claiming = false;
  // The callback keeps the change alive until its execution ends but holds the scheduler only
  // weakly.
  execution.whenDone([weak = weak_from_this(), change, execution] {
    if (const auto self = weak.lock()) self->changeEnded(change, execution);
  });
}

void FoundationMainChatChangeScheduler::changeEnded(
    const std::shared_ptr<FoundationActiveMainChatChange>& change, const Future<>& execution) {
  if (execution.hasError() && m_c.log) {
    m_c.log->couldNot("finish Main Chat generation " + change->lease().generationId,
                      execution.error());
  }
  // Cleared before schedule(), because a pass returns at once while a change is active. The
  // comparison leaves a different active change in place.
  if (m_activeChange == change) m_activeChange.reset();
  releaseReservation();
  schedule();
}

}  // namespace trevix

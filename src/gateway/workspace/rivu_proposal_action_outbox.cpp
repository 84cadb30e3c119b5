/*
 * Carries decisions on plan proposals to the backend and journals them so that they outlast a
 * failure or a restart. submit() files an action in m_actions and run() drives it: wait for the
 * restored journal, write the action, execute it, write the result. Failures are kept on the
 * action, and retryable ones run again on a timer or when the app becomes active. m_running allows
 * one run per key, and m_acknowledging marks keys whose journal entry is being or has been
 * removed. The outbox or the sign-in may end during a co_await, so code after one checks again
 * before relying on them.
 */
#include "gateway/workspace/rivu_proposal_action_outbox.h"

#include "base/async/launch.h"
#include "base/async/timeout.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/text.h"
#include "base/value.h"
#include "gateway/core/rivu_failures.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/foundation/rivu_foundation_gateway.h"
#include "models/rivu_ticket.h"

#include <utility>

namespace trevix {

namespace {

constexpr std::string_view kOperation = "proposal-action";

RivuFoundationException outboxSignedOut() {
  return RivuFoundationException("unauthenticated", std::string(kOperation),
                                 "The requesting account is no longer signed in.");
}

// An empty failure equals none of the three and gives false, so recover() has to test for it
// separately.
bool isRetryable(std::optional<RivuFailure> failure) {
  return failure == RivuFailure::unavailable || failure == RivuFailure::timedOut ||
         failure == RivuFailure::limitReached;
}

// The error is rethrown to read its code: "internal" and "aborted" count as unavailable and so
// become retryable. Everything else falls through to the general classification, and the empty
// catch keeps other exception types from escaping before that.
RivuFailure failureOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const RivuFoundationException& e) {
    if (e.code() == "internal" || e.code() == "aborted") return RivuFailure::unavailable;
  } catch (...) {
  }
  return RivuFailures::classify(error);
}

// Only plan leaves the switch by break. It shares the last return with values the switch does not
// name, so a new mode would create planned tickets until it gets its own case.
RivuTicketLifecycle initialStateOf(RivuPlanProposalApprovalMode mode) {
  switch (mode) {
    case RivuPlanProposalApprovalMode::queue:
      return RivuTicketLifecycle::queued;
    case RivuPlanProposalApprovalMode::start:
      return RivuTicketLifecycle::active;
    case RivuPlanProposalApprovalMode::plan:
      break;
  }
  return RivuTicketLifecycle::planned;
}

// The edits an accept sends, from the proposal's first ticket it creates.
Value editsOf(const RivuPlanProposal& proposal) {
  // The first createTicket mutation decides and later ones are ignored: of another kind, ticket A
  // and ticket B, the edits come from A.
  for (const RivuPlanMutation& mutation : proposal.mutations) {
    if (mutation.kind != RivuPlanMutationKind::createTicket) continue;
    const Value& data = *mutation.data;
    // A title or description that is missing or no text becomes "", while the agent backend is
    // passed on as found, or null. reconcile() compares these same values with the accepted draft,
    // so changing a default here also changes what counts as a match there.
    const auto textOf = [&](const char* key) {
      const Value& value = data.is_object() ? data.value(key, Value()) : Value();
      return value.is_string() ? text::trim(value.get_ref<const std::string&>()) : std::string();
    };
    const Value model = data.is_object() ? data.value("workerModel", Value()) : Value();
    return Value{
        {"title", textOf("title")},
        {"description", textOf("description")},
        {"workTier", resolveWorkerModel(model.is_string() ? std::optional(model.get<std::string>())
                                                          : std::nullopt)},
        {"agentBackend", data.is_object() ? data.value("agentBackend", Value()) : Value()}};
  }
  throw RivuFoundationException("invalid-argument", std::string(kOperation),
                                "This proposal does not contain a ticket.");
}

}  // namespace

std::shared_ptr<RivuProposalActionOutbox> RivuProposalActionOutbox::create(
    Dependencies dependencies) {
  // start() takes guards on the object and begins the journal read, so it runs once the shared_ptr
  // owns the outbox and not in the constructor.
  std::shared_ptr<RivuProposalActionOutbox> outbox(
      new RivuProposalActionOutbox(std::move(dependencies)));
  outbox->start();
  return outbox;
}

RivuProposalActionOutbox::RivuProposalActionOutbox(Dependencies dependencies)
    : m_deps(std::move(dependencies)) {}

RivuProposalActionOutbox::~RivuProposalActionOutbox() {
  m_lifecycle.cancel();
}

void RivuProposalActionOutbox::start() {
  if (m_deps.applicationStates) {
    // The listener holds only a weak guard, so the subscription does not keep the outbox alive.
    const WeakGuard guard = weakGuard(this);
    m_lifecycle = m_deps.applicationStates->listen([guard](const Qt::ApplicationState& state) {
      if (auto self = guard.lock()) self->didChangeAppLifecycleState(state);
    });
  }
  // The future is kept because runSteps() awaits it: no action is written or sent before the first
  // journal read has ended.
  m_restoration = toFuture(restore());
}

RivuProposalActionStore RivuProposalActionOutbox::store() const {
  return RivuProposalActionStore(m_deps.accountUid, m_deps.journalRoot, m_deps.journalChain,
                                 m_deps.log);
}

// A missing currentUid callback counts as signed out, as does a switch to another account.
bool RivuProposalActionOutbox::isCurrent() const {
  return !isDisposed() && m_deps.currentUid && m_deps.currentUid() == m_deps.accountUid;
}

void RivuProposalActionOutbox::requireCurrent() const {
  if (!isCurrent()) throw outboxSignedOut();
}

void RivuProposalActionOutbox::writeLog(const std::string& line) const {
  if (m_deps.log) m_deps.log(line);
}

bool RivuProposalActionOutbox::isRecoveryScheduled() const {
  return m_recoveryTimer && m_recoveryTimer->isActive();
}

void RivuProposalActionOutbox::dispose() {
  if (isDisposed()) return;
  if (m_recoveryTimer) m_recoveryTimer->cancel();
  m_recoveryTimer.reset();
  m_lifecycle.cancel();
  Listenable::dispose();
}

// Reads the journal into m_actions and never throws for a bad journal: the error is kept in
// m_journalError, and the next run of an action calls this again.
QCoro::Task<void> RivuProposalActionOutbox::restore() {
  const WeakGuard guard = weakGuard(this);
  std::exception_ptr error;
  std::map<std::string, std::string> texts;
  try {
    QCoro::Task<std::map<std::string, std::string>> reading = store().readAll();
    texts = co_await std::move(reading);
  } catch (...) {
    error = std::current_exception();
  }
  const auto self = guard.lock();
  if (!self) co_return;
  // Entries are gathered apart from m_actions, so one unreadable entry leaves the outbox as it was
  // instead of half restored.
  std::map<std::string, RivuProposalAction> restored;
  if (!error) {
    try {
      for (const auto& [name, text] : texts) {
        RivuProposalAction action = RivuProposalAction::fromMap(Value::parse(text));
        if (action.accountId != m_deps.accountUid) continue;
        // The key is computed from the decoded ids, not taken from the entry's name, so it matches
        // what actionKey() gives for the same proposal.
        std::string key = action.key();
        restored.insert_or_assign(std::move(key), std::move(action));
      }
    } catch (...) {
      error = std::current_exception();
    }
  }
  if (error) {
    writeLog("Proposal action journal could not be read: " + RivuFailures::describe(error));
    m_journalError = error;
    if (isCurrent()) notifyListeners();
    co_return;
  }
  m_journalError = nullptr;
  // A journaled action replaces one submitted while the read was still running. If memory holds a
  // request id ending in -200 and the journal one ending in -100, the run goes on with -100, the
  // id the backend may already have seen.
  for (auto& [key, action] : restored) m_actions.insert_or_assign(key, std::move(action));
  if (!isCurrent()) co_return;
  notifyListeners();
  // Recovery is a task of its own, so the restore can end without waiting for the recovered
  // actions, whose steps themselves await m_restoration.
  auto recovering = [guard]() -> QCoro::Task<void> {
    if (auto owner = guard.lock()) owner->recover();
    co_return;
  };
  launch(std::move(recovering), "recover the proposal actions");
}

// Files the decision, or retries the one already filed, and returns when its run has ended. A
// failed run is not thrown to the caller but left in the action's failure. An existing action
// keeps its first mode and request id, even when this call names another mode.
QCoro::Task<void> RivuProposalActionOutbox::submit(
    std::optional<RivuPlanProposalApprovalMode> approvalMode, std::string organizationId,
    std::string projectId, RivuPlanProposal proposal) {
  const std::string key = actionKey(organizationId, projectId, proposal);
  auto found = m_actions.find(key);
  if (found == m_actions.end()) {
    const std::int64_t micros = m_deps.clock->now().microsecondsSinceEpoch();
    // The time makes the request id new for each filed action, for example
    // "proposal-v2-<key>-1700000000000000". Retries reuse it, which lets it serve as the
    // idempotency key.
    RivuProposalAction action{
        .accountId = m_deps.accountUid,
        .organizationId = std::move(organizationId),
        .projectId = std::move(projectId),
        .proposal = RivuPlanProposal::fromMap(proposal.toMap()),
        .approvalMode = approvalMode,
        .requestId = "proposal-v2-" + key + "-" + std::to_string(micros),
    };
    found = m_actions.emplace(key, std::move(action)).first;
  }
  if (!isCurrent() || found->second.isResolved() || m_running.contains(key)) co_return;
  // Clearing the failure makes the action eligible for recover() again, even after one that is not
  // retryable.
  found->second.failure.reset();
  notifyListeners();
  QCoro::Task<void> running = run(key);
  co_await std::move(running);
}

std::string RivuProposalActionOutbox::actionKey(const std::string& organizationId,
                                                const std::string& projectId,
                                                const RivuPlanProposal& proposal) const {
  const std::string canonicalActionId = proposal.canonicalActionId();
  return RivuProposalAction::keyFor({.accountId = m_deps.accountUid,
                                     .organizationId = organizationId,
                                     .projectId = projectId,
                                     .canonicalActionId = canonicalActionId});
}

std::optional<RivuProposalAction> RivuProposalActionOutbox::actionFor(
    const std::string& organizationId, const std::string& projectId,
    const RivuPlanProposal& proposal) const {
  const auto found = m_actions.find(actionKey(organizationId, projectId, proposal));
  if (found == m_actions.end()) return std::nullopt;
  return found->second;
}

QCoro::Task<void> RivuProposalActionOutbox::run(std::string key) {
  if (!isCurrent() || m_running.contains(key)) co_return;
  const WeakGuard guard = weakGuard(this);
  // Inserted before the first co_await, so a second submit, the timer or an app activation during
  // this run returns at the check above.
  m_running.insert(key);
  std::exception_ptr error;
  try {
    QCoro::Task<void> steps = runSteps(key);
    co_await std::move(steps);
  } catch (const OwnerDisposed&) {
    // The owner is gone, so m_running must not be touched here.
    co_return;
  } catch (...) {
    error = std::current_exception();
  }
  if (!guard.lock()) co_return;
  if (error) {
    try {
      QCoro::Task<void> recording = recordFailure(key, error);
      co_await std::move(recording);
    } catch (const OwnerDisposed&) {
      co_return;
    }
  }
  if (!guard.lock()) co_return;
  // The key is released only after the failure has been recorded, so no new run can overlap that
  // journal write.
  m_running.erase(key);
  if (isCurrent()) {
    notifyListeners();
    scheduleRecovery();
  }
}

QCoro::Task<void> RivuProposalActionOutbox::runSteps(std::string key) {
  const WeakGuard guard = weakGuard(this);
  co_await m_restoration;
  guard.check();
  // A journal that failed to read gets one more try per run, so a passing fault does not block the
  // outbox until restart.
  if (m_journalError) {
    QCoro::Task<void> restoring = restore();
    co_await std::move(restoring);
    guard.check();
  }
  // Looked up only after the awaits, since a restore may have replaced the action under this key.
  const auto found = m_actions.find(key);
  if (found == m_actions.end() || found->second.isResolved()) co_return;
  if (!isCurrent()) co_return;
  // Still unreadable: the action fails here and never reaches the backend without a journal entry
  // behind it.
  if (m_journalError) std::rethrow_exception(m_journalError);
  RivuProposalAction action = found->second;
  // Written before the backend is called. If the process ends in between, the next start finds the
  // action unresolved and repeats it under the same request id.
  QCoro::Task<void> journaled = store().write(key, action.toMap().dump());
  co_await std::move(journaled);
  guard.check();
  if (!isCurrent()) co_return;
  QCoro::Task<Outcome> executing = execute(action);
  const Outcome outcome = co_await std::move(executing);
  guard.check();
  // The map may have changed while the backend worked, so the earlier iterator is not reused.
  const auto executed = m_actions.find(key);
  if (executed == m_actions.end()) co_return;
  executed->second.resolvedStatus = outcome.status;
  executed->second.resolvedMode = outcome.mode;
  executed->second.failure = outcome.failure;
  // If this write fails, recordFailure() sees a resolved action and leaves it alone. The result
  // then stands in memory, while the journal still holds the unresolved action.
  QCoro::Task<void> rejournaled = store().write(key, executed->second.toMap().dump());
  co_await std::move(rejournaled);
}

QCoro::Task<void> RivuProposalActionOutbox::recordFailure(std::string key,
                                                          std::exception_ptr error) {
  const WeakGuard guard = weakGuard(this);
  const auto found = m_actions.find(key);
  if (!isCurrent() || found == m_actions.end() || found->second.isResolved()) co_return;
  found->second.failure = failureOf(error);
  // While the journal is unreadable the failure is kept in memory only, so nothing is written over
  // entries that have not been read.
  if (!m_journalError) {
    try {
      QCoro::Task<void> journaled = store().write(key, found->second.toMap().dump());
      co_await std::move(journaled);
    } catch (const OwnerDisposed&) {
      throw;
    } catch (...) {
      // A failed write is only logged: the failure is already set on the action, so a retry can
      // still be scheduled from memory.
      const std::exception_ptr writeError = std::current_exception();
      guard.check();
      writeLog("Proposal action journal write failed: " + RivuFailures::describe(writeError));
    }
    guard.check();
  }
  writeLog("Proposal action " + key + " failed: " + RivuFailures::describe(error) + "\n" +
           describeException(error));
}

QCoro::Task<RivuProposalActionOutbox::Outcome> RivuProposalActionOutbox::execute(
    RivuProposalAction action) {
  const WeakGuard guard = weakGuard(this);
  requireCurrent();
  // Outside the try, so a proposal without a ticket fails at once and is not reconciled.
  Value edits = editsOf(action.proposal);
  std::exception_ptr refused;
  try {
    // The edits are copied here because reconcile() needs them again if the decision fails.
    QCoro::Task<Outcome> deciding = decide(action, edits);
    co_return co_await std::move(deciding);
  } catch (const OwnerDisposed&) {
    throw;
  } catch (...) {
    refused = std::current_exception();
  }
  // An error does not prove that nothing happened: a timed-out accept may have gone through, and
  // another device may have decided first. The draft is therefore read before the error is
  // accepted as the result.
  guard.check();
  requireCurrent();
  std::optional<Outcome> reconciled;
  try {
    QCoro::Task<std::optional<Outcome>> reconciling = reconcile(action, std::move(edits));
    reconciled = co_await std::move(reconciling);
  } catch (const OwnerDisposed&) {
    throw;
  } catch (...) {
    // The draft could not be read: the backend's own refusal stands.
  }
  if (!reconciled) std::rethrow_exception(refused);
  co_return *reconciled;
}

QCoro::Task<RivuProposalActionOutbox::Outcome> RivuProposalActionOutbox::decide(
    RivuProposalAction action, Value edits) {
  const WeakGuard guard = weakGuard(this);
  const std::shared_ptr<RivuFoundationGateway> foundation = m_deps.foundation;
  Clock& clock = *m_deps.clock;
  const std::string draftId = action.proposal.canonicalActionId();
  if (!action.approvalMode) {
    QCoro::Task<RivuPlanProposalStatus> discarding =
        foundation->discardTicketDraft(draftId, action.organizationId, action.projectId);
    const RivuPlanProposalStatus status =
        co_await withTimeout(clock, kStepTimeout, std::move(discarding));
    // Any other status means that the discard did not win. The throw sends execute() on to
    // reconcile(), which reports what the draft now says.
    if (status != RivuPlanProposalStatus::rejected) {
      throw RivuFoundationException("already-exists", std::string(kOperation),
                                    "The proposal was already accepted.");
    }
    co_return Outcome{RivuPlanProposalStatus::rejected, std::nullopt, std::nullopt};
  }
  const RivuPlanProposalApprovalMode mode = *action.approvalMode;
  // Queue and start need the organization's merge policy in place before the ticket exists; plan
  // skips that step.
  if (mode != RivuPlanProposalApprovalMode::plan) {
    QCoro::Task<void> preparing = preparePolicy(action);
    co_await std::move(preparing);
    guard.check();
  }
  requireCurrent();
  // The action's own request id is the idempotency key, so a retry after a timeout repeats the
  // same request instead of making a new one.
  RivuTicketDraftAcceptance acceptance{.draftId = draftId,
                                       .edits = std::move(edits),
                                       .idempotencyKey = action.requestId,
                                       .initialState = initialStateOf(mode),
                                       .organizationId = action.organizationId,
                                       .projectId = action.projectId};
  QCoro::Task<RivuTicketAcceptance> accepting =
      foundation->acceptTicketDraft(std::move(acceptance));
  co_await withTimeout(clock, kStepTimeout, std::move(accepting));
  co_return Outcome{RivuPlanProposalStatus::accepted, mode, std::nullopt};
}

// Derives the outcome from the stored draft. An empty answer means that the draft settles nothing,
// and execute() then rethrows the first error.
QCoro::Task<std::optional<RivuProposalActionOutbox::Outcome>> RivuProposalActionOutbox::reconcile(
    RivuProposalAction action, Value edits) {
  const std::shared_ptr<RivuFoundationGateway> foundation = m_deps.foundation;
  const std::string draftId = action.proposal.canonicalActionId();
  QCoro::Task<std::optional<Value>> reading = foundation->readOrganizationDatabaseDocument(
      action.organizationId, "projects/" + action.projectId + "/ticketDrafts/" + draftId);
  const std::optional<Value> document =
      co_await withTimeout(*m_deps.clock, kStepTimeout, std::move(reading));
  if (!document || !document->is_object()) co_return std::nullopt;
  const Value data = document->value("data", Value());
  if (!data.is_object()) co_return std::nullopt;
  const Value state = data.value("state", Value());
  // A dismissed draft is what a discard wanted, but a conflict for an accept.
  if (state == Value("dismissed")) {
    co_return Outcome{RivuPlanProposalStatus::rejected, std::nullopt,
                      action.approvalMode ? std::optional(RivuFailure::conflict) : std::nullopt};
  }
  if (state != Value("accepted") || data.value("acceptedTicketId", Value()) != Value(draftId)) {
    co_return std::nullopt;
  }
  const Value modeName = data.value("approvalMode", Value());
  const std::optional<RivuPlanProposalApprovalMode> mode =
      modeName.is_string()
          ? enumFromName<RivuPlanProposalApprovalMode>(modeName.get_ref<const std::string&>())
          : std::nullopt;
  // The acceptance is this action's own only if mode, request id, account and edits all agree. If
  // the action says queue and the draft says start, the outcome is accepted with mode start and a
  // conflict. A discard has no mode, so it always ends in a conflict here.
  bool same = action.approvalMode && action.approvalMode == mode &&
              data.value("acceptanceRequestId", Value()) == Value(action.requestId) &&
              data.value("acceptedByAccountId", Value()) == Value(action.accountId);
  for (const auto& [key, value] : edits.items()) {
    // A key missing from the draft reads as null and so matches an edit that is null, such as an
    // unset agent backend.
    same = same && data.value(key, Value()) == value;
  }
  co_return Outcome{RivuPlanProposalStatus::accepted, mode,
                    same ? std::nullopt : std::optional(RivuFailure::conflict)};
}

// Brings both merge policies of the organization to automatic, by the shortest way its first
// observed policy allows: nothing, a policy change, or accepting the consent.
QCoro::Task<void> RivuProposalActionOutbox::preparePolicy(RivuProposalAction action) {
  const WeakGuard guard = weakGuard(this);
  const std::shared_ptr<RivuFoundationGateway> foundation = m_deps.foundation;
  Clock& clock = *m_deps.clock;
  QCoro::Task<RivuOrganizationWorkPolicy> observing =
      foundation->observeOrganizationWorkPolicy(action.organizationId).first();
  const RivuOrganizationWorkPolicy policy =
      co_await withTimeout(clock, kStepTimeout, std::move(observing));
  guard.check();
  requireCurrent();
  if (policy.hasCurrentAutomaticMergeConsent()) {
    if (policy.ticketMergePolicy == RivuMergePolicy::automatic &&
        policy.resolvedMainChatQuickFixMergePolicy() == RivuMergePolicy::automatic) {
      co_return;
    }
    // The suffix keeps this key apart from that of the draft acceptance, which uses the bare
    // request id.
    QCoro::Task<RivuOrganizationWorkPolicy> setting = foundation->setOrganizationWorkPolicy(
        action.requestId + "-policy", action.organizationId, RivuMergePolicy::automatic,
        RivuMergePolicy::automatic);
    co_await withTimeout(clock, kStepTimeout, std::move(setting));
    co_return;
  }
  const std::string version = policy.requiredAutomaticMergeConsentVersion;
  // The key carries 16 hex digits of the consent version's hash, so a retry under the same version
  // repeats the request, while a new version makes a new one.
  RivuAutomaticMergeConsentResolution resolution{
      .consentVersion = version,
      .decision = RivuAutomaticMergeConsentDecision::accept,
      .idempotencyKey = action.requestId + "-consent-" + sha256Hex(version).substr(0, 16),
      .mainChatQuickFixMergePolicy = RivuMergePolicy::automatic,
      .organizationId = action.organizationId,
      .ticketMergePolicy = RivuMergePolicy::automatic};
  QCoro::Task<RivuOrganizationWorkPolicy> resolving =
      foundation->resolveAutomaticMergeConsent(std::move(resolution));
  co_await withTimeout(clock, kStepTimeout, std::move(resolving));
}

// Keeps at most one timer for the whole outbox: the old one is cancelled first, and a new one
// starts only if some unresolved action has a retryable failure.
void RivuProposalActionOutbox::scheduleRecovery() {
  if (m_recoveryTimer) m_recoveryTimer->cancel();
  m_recoveryTimer.reset();
  bool retry = false;
  for (const auto& [key, action] : m_actions) {
    retry = retry || (!action.isResolved() && isRetryable(action.failure));
  }
  if (!retry || isDisposed()) return;
  const WeakGuard guard = weakGuard(this);
  m_recoveryTimer = m_deps.clock->singleShot(kRecoveryDelay, [guard] {
    if (auto self = guard.lock()) self->recover();
  });
}

// Unlike the timer check, this also takes actions without a failure, such as those restored from a
// journal before they finished. Ones that failed for good wait for submit(); ones already running
// are turned away by run().
void RivuProposalActionOutbox::recover() {
  if (!isCurrent()) return;
  // The keys are gathered first, so that no run starts while the loop is still walking m_actions.
  std::vector<std::string> keys;
  for (const auto& [key, action] : m_actions) {
    if (!action.isResolved() && (!action.failure || isRetryable(action.failure))) {
      keys.push_back(key);
    }
  }
  for (std::string& key : keys) launch(run(std::move(key)), "run a proposal action");
}

std::vector<RivuProposalAction> RivuProposalActionOutbox::actions() const {
  std::vector<RivuProposalAction> listed;
  listed.reserve(m_actions.size());
  for (const auto& [key, action] : m_actions) listed.push_back(action);
  return listed;
}

// Stays true after a successful removal, because removeEntry() takes the key back only when the
// entry was not removed.
bool RivuProposalActionOutbox::isAcknowledged(const RivuProposalAction& action) const {
  return m_acknowledging.contains(action.key());
}

void RivuProposalActionOutbox::didChangeAppLifecycleState(Qt::ApplicationState state) {
  if (state == Qt::ApplicationActive) recover();
}

// Drops the journal entry once the given proposal shows the recorded result itself. Conflicts are
// kept, and an accepted proposal must also agree in mode: resolved as queue but shown as start,
// the entry stays.
void RivuProposalActionOutbox::acknowledge(const std::string& organizationId,
                                           const std::string& projectId,
                                           const RivuPlanProposal& proposal) {
  const std::string key = actionKey(organizationId, projectId, proposal);
  const auto found = m_actions.find(key);
  if (found == m_actions.end()) return;
  const RivuProposalAction& action = found->second;
  if (!action.isResolved() || action.failure) return;
  if (proposal.status != *action.resolvedStatus) return;
  if (proposal.status == RivuPlanProposalStatus::accepted &&
      proposal.approvalMode != action.resolvedMode) {
    return;
  }
  // The insert doubles as a lock: repeated calls while the removal is under way start no second
  // one.
  if (!m_acknowledging.insert(key).second) return;
  launch(removeEntry(key), "remove a proposal action from the journal");
}

QCoro::Task<void> RivuProposalActionOutbox::removeEntry(std::string key) {
  const WeakGuard guard = weakGuard(this);
  // A resolved action may still be writing its result, which could put the entry back after the
  // removal. Giving the key back lets a later acknowledge() try again.
  if (m_running.contains(key)) {
    m_acknowledging.erase(key);
    co_return;
  }
  try {
    QCoro::Task<void> removing = store().remove(key);
    co_await std::move(removing);
  } catch (...) {
    if (guard.lock()) m_acknowledging.erase(key);
    throw;
  }
}

}  // namespace trevix

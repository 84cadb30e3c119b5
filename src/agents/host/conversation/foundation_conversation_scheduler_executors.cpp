// The conversation scheduler's executors: a claimed lease completed with the context its turn
// needs, and the turn created, started and cleaned up after.

#include "agents/host/conversation/foundation_conversation_scheduler.h"

#include "agents/host/conversation/foundation_conversation_thread_store_impl.h"
#include "agents/runtimes/agent_client.h"
#include "agents/runtimes/agent_exceptions.h"
#include "base/async/launch.h"
#include "base/async/timeout.h"
#include "base/log.h"
#include "base/time.h"
#include "base/value.h"
#include "gateway/conversation/rivu_project_conversation_gateway.h"
#include "gateway/foundation/rivu_foundation_gateway.h"
#include "gateway/foundation/rivu_foundation_ticket.h"

#include <utility>

namespace trevix {

namespace {

using Scheduler = FoundationConversationScheduler;

// Keeps the stream alive for as long as its first value is awaited.
template <typename T>
QCoro::Task<T> schedulerFirstValue(Stream<T> stream) {
  co_return co_await stream.first();
}

// When the accepted message was created: the lease's time, else the message's; a state error
// without either.
std::string schedulerAcceptedAt(const RivuProjectConversationTurnLease& lease,
                                const std::optional<RivuProjectConversationMessage>& read) {
  // An absent time and an unparsable one count alike. If the lease says "soon" and a message was
  // read, the message's creation time is taken; with no message read, the value becomes empty and
  // the second check throws.
  std::optional<std::string> acceptedAt = lease.messageCreatedAtIso8601;
  if (!acceptedAt || !parseIso8601(*acceptedAt)) {
    acceptedAt = read ? std::optional(read->createdAtIso8601) : std::nullopt;
  }
  // The message's own time has to pass the same parse test, so whatever is returned can be parsed
  // again by the caller. The original text is returned, not a normalised form.
  if (!acceptedAt || !parseIso8601(*acceptedAt)) {
    throw AgentStateError("The accepted instruction has no durable history cursor.");
  }
  return *acceptedAt;
}

RivuProjectConversationTicketContext schedulerTicketContext(const RivuFoundationTicket& ticket) {
  return RivuProjectConversationTicketContext{.ticketId = ticket.ticket.id,
                                              .code = ticket.code,
                                              .title = ticket.ticket.title,
                                              .description = ticket.ticket.description,
                                              .lifecycle = ticket.lifecycle,
                                              .currentRunId = ticket.currentRunId,
                                              .createdAtIso8601 = ticket.ticket.createdAtIso8601,
                                              .updatedAtIso8601 = ticket.ticket.updatedAtIso8601,
                                              .completedAtIso8601 = ticket.completedAtIso8601};
}

// A conversation cleared after its last known clearing forgets the executor's binding of an
// older generation.
void forgetClearedBinding(std::map<std::string, Instant>& clearedAtMarks,
                          std::map<std::string, FoundationConversationThreadBinding>& bindings,
                          const std::string& executorKey,
                          const RivuProjectConversationTurnLease& lease,
                          const RivuProjectConversation& document) {
  // A conversation that carries no clearing time, or one that does not parse, leaves both maps as
  // they are.
  if (!document.clearedAtIso8601) return;
  const auto cleared = parseIso8601(*document.clearedAtIso8601);
  if (!cleared) return;
  const auto mark = clearedAtMarks.find(executorKey);
  // Only a strictly later clearing goes on. With a mark of 10:00, reading 10:00 again returns
  // here, while 10:05 moves the mark and checks the binding.
  if (mark != clearedAtMarks.end() && !(*cleared > mark->second)) return;
  // The mark moves before the binding is looked at, so the clearing is remembered even when this
  // executor holds no binding yet.
  clearedAtMarks[executorKey] = *cleared;
  const auto held = bindings.find(executorKey);
  // The binding goes only if its generation differs from the lease's. For a lease of generation 4,
  // a binding of generation 3 is erased and one of generation 4 stays usable.
  if (held != bindings.end() &&
      held->second.conversationGeneration != lease.conversationGeneration) {
    bindings.erase(held);
  }
}

}  // namespace

// ---- hydrateContext ----

QCoro::Task<RivuProjectConversationTurnLease> Scheduler::hydrateContext(
    RivuProjectConversationTurnLease lease) {
  // The scheduler may be destroyed during any await below, so it is held weakly and checked after
  // each one. The gateway pointer is copied to stay valid on its own.
  const std::weak_ptr<Scheduler> weak = weak_from_this();
  const std::shared_ptr<const RivuProjectConversationGateway> conversations = m_setup.conversations;
  const std::string executorKey = executorKeyFor(lease);

  // The reads are all started before the first is awaited, so they overlap and the wait is roughly
  // that of the slowest, not the sum.
  std::optional<Future<std::optional<FoundationConversationThreadBinding>>> binding;
  // A binding already in memory wins, and the store is asked only when there is none. The store
  // key, account id then "/" then executor key, has the same form that publishThreadBinding writes
  // under.
  if (!m_threadBindings.contains(executorKey) && m_setup.threads) {
    binding =
        toFuture(m_setup.threads->read(lease.hostId, m_setup.hostAccountId + "/" + executorKey));
  }
  // The message is read only to fill a gap. A lease with sequence 42 but no parseable time still
  // needs the read; one with both skips it.
  const bool needsMessage = !lease.messageConversationSequence ||
                            !parseIso8601(lease.messageCreatedAtIso8601.value_or(std::string()));
  std::optional<Future<std::optional<RivuProjectConversationMessage>>> message;
  if (needsMessage) {
    // The time limit keeps a stalled read from holding up the lease for good: its failure surfaces
    // where the message is awaited and ends the hydration.
    message = toFuture(
        withTimeout(m_clock, FoundationConversationSchedulerClaims::kMessageReadTimeout,
                    conversations->readMessage(
                        RivuConversationMessageAddress{.organizationId = lease.organizationId,
                                                       .projectId = lease.projectId,
                                                       .conversationId = lease.conversationId,
                                                       .messageId = lease.messageId},
                        false)));
  }
  // The observation is a continuing stream, but one snapshot is enough to learn whether the
  // conversation was cleared.
  const Future<std::optional<RivuProjectConversation>> conversation =
      toFuture(schedulerFirstValue(conversations->observeProjectConversation(
          lease.conversationId, lease.organizationId, lease.projectId)));
  std::optional<Future<std::optional<RivuFoundationTicket>>> ticket;
  if (lease.targetTicketId && m_setup.foundation) {
    ticket = toFuture(m_setup.foundation->readTicket(lease.organizationId, lease.projectId,
                                                     *lease.targetTicketId));
  }

  if (binding) {
    const std::optional<FoundationConversationThreadBinding> stored = co_await *binding;
    // The locked pointer is dropped at once, so the scheduler is not kept alive over the next
    // await. The check holds until then because nothing else runs on the event loop in between.
    if (!weak.lock()) throw OwnerDisposed();
    // A stored binding from another generation is ignored, or the turn would be handed a thread
    // from a different generation of the conversation.
    if (stored && stored->conversationGeneration == lease.conversationGeneration) {
      // An entry published while the store was being read is newer, so try_emplace leaves it in
      // place.
      m_threadBindings.try_emplace(executorKey, *stored);
    }
  }

  const std::optional<RivuProjectConversation> document = co_await conversation;
  if (!weak.lock()) throw OwnerDisposed();
  // A binding just loaded from the store has the lease's generation and survives this. What can be
  // dropped is one that was already in memory from another generation.
  if (document)
    forgetClearedBinding(m_clearedAtMarks, m_threadBindings, executorKey, lease, *document);

  std::optional<RivuProjectConversationMessage> read;
  if (message) {
    read = co_await *message;
    if (!weak.lock()) throw OwnerDisposed();
  }
  // The lease's sequence is preferred even if the message was read only for its time. Unlike the
  // time, the sequence may stay empty without an error.
  const std::optional<std::int64_t> cursor =
      lease.messageConversationSequence
          ? lease.messageConversationSequence
          : (read ? read->conversationSequence : std::optional<std::int64_t>());
  const std::string acceptedAt = schedulerAcceptedAt(lease, read);

  std::vector<RivuProjectConversationTicketContext> contexts;
  if (ticket) {
    const std::optional<RivuFoundationTicket> found = co_await *ticket;
    if (!weak.lock()) throw OwnerDisposed();
    // A ticket that is not found is no error; the turn then gets no ticket context. A read that
    // fails does end the hydration.
    if (found) contexts.push_back(schedulerTicketContext(*found));
  }

  // The result is a copy without the history that came with the lease, and its creation time is
  // now sure to parse.
  RivuProjectConversationTurnLease hydrated = lease;
  hydrated.history.clear();
  hydrated.messageConversationSequence = cursor;
  hydrated.messageCreatedAtIso8601 = acceptedAt;
  hydrated.ticketContexts = std::move(contexts);
  co_return hydrated;
}

// ---- the executor ----

Scheduler::TurnPointer Scheduler::authoritativeExecutor(std::string executorKey,
                                                        RivuHostLaunchIdentity identity,
                                                        RivuProjectConversationTurnLease lease) {
  std::shared_ptr<AgentClient> client = clientFor(lease.provider);
  if (!client)
    throw AgentStateError(std::string(FoundationConversationSchedulerClaims::kProviderUnavailable));
  const std::weak_ptr<Scheduler> weak = weak_from_this();
  // Only the map in memory is consulted, so a binding kept in the store is found here only if
  // hydrateContext has loaded it first.
  const auto held = m_threadBindings.find(executorKey);
  // The work profile is read from the settings now, so a later change does not reach this setup.
  // Without a settings source the default profile applies.
  FoundationActiveConversationTurnSetup setup{
      .source = m_setup.source,
      .client = std::move(client),
      .contextCache = m_setup.contextCache,
      .foundation = m_setup.foundation,
      .conversations = m_setup.conversations,
      .identity = identity,
      .lease = lease,
      .liveTurn = m_setup.liveTurn,
      .threadBinding =
          [weak, executorKey, identity, lease](FoundationConversationThreadBinding binding) {
            // The turn may outlive the scheduler, so it is held weakly. The disposed check drops
            // late bindings, which would otherwise refill the map that dispose() clears.
            const auto self = weak.lock();
            if (!self || self->m_disposed) return;
            self->publishThreadBinding(executorKey, identity, lease, std::move(binding));
          },
      .storedBinding = held == m_threadBindings.end()
                           ? std::nullopt
                           : std::optional<FoundationConversationThreadBinding>(held->second),
      .workProfile = m_setup.settings ? m_setup.settings().ticketWorkProfile
                                      : RivuWorkspaceSettings{}.ticketWorkProfile,
      .usageAttributions = m_setup.usageAttributions,
      .storageHost = m_setup.storageHost};
  return Turn::create(std::move(setup), m_clock, m_log);
}

void Scheduler::publishThreadBinding(const std::string& executorKey,
                                     const RivuHostLaunchIdentity& identity,
                                     const RivuProjectConversationTurnLease& lease,
                                     FoundationConversationThreadBinding binding) {
  // The newest binding replaces an older one, so the next turn under this key gets it even when
  // there is no thread store.
  m_threadBindings.insert_or_assign(executorKey, binding);
  if (m_setup.threads) {
    m_setup.threads->write(binding, identity.hostId(), m_setup.hostAccountId + "/" + executorKey);
  }
  if (lease.targetSketchId) m_sketches.rememberSketchThread(lease, binding);
}

void Scheduler::runExecutor(TurnPointer turn) {
  const RivuProjectConversationTurnLease lease = turn->currentLease();
  // The list is copied, so the loop walks fixed entries even if reserving a signal changes the
  // queue.
  const std::vector<std::string> pending = m_queue.pendingWorkSignals();
  for (const std::string& signal : pending) m_steering.reserveSteeringSignal(turn, signal);

  const RivuProjectConversation* observed = m_watches.observedConversation(
      conversationKey(lease.organizationId, lease.projectId, lease.conversationId));
  if (observed && observed->executionControls) {
    const auto& controls = *observed->executionControls;
    // Controls are keyed by ticket id, with "project" for a turn that has no ticket. One observed
    // before this turn existed is applied here, ahead of its start.
    const auto control = controls.find(lease.targetTicketId.value_or("project"));
    if (control != controls.end()) {
      m_steering.applySteeringControl(turn, control->second);
      m_watches.stopIfTargeted(turn, control->second);
    }
  }

  const std::weak_ptr<Scheduler> weak = weak_from_this();
  const std::weak_ptr<Turn> weakTurn = turn;
  // Scope and prefix are worked out now because the completion callback may run when the turn
  // itself is gone.
  const std::string scope = scopeForLease(lease);
  const std::string prefix = FoundationConversationSchedulerSteering::steeringAttemptPrefix(*turn);
  turn->start().whenDone([weak, weakTurn, scope, prefix] {
    const auto self = weak.lock();
    if (!self) return;
    // The ended turn leaves the active set before pending work resumes, so that work is not
    // weighed against a turn that is over.
    if (const auto ended = weakTurn.lock()) self->removeActiveTurn(scope, ended);
    self->m_steering.forgetAttempts(prefix);
    self->resumePendingWork(false);
    if (self->m_setup.turnSettled) self->m_setup.turnSettled();
    self->drainLocalDispatches();
  });
}

// Every running turn is asked to release before any is awaited, so a slow one does not delay the
// request to the others. One failure does not stop the waiting: if the second and third of three
// fail, all three are still awaited and the second's error is rethrown. dispose() logs that error.
QCoro::Task<void> Scheduler::releaseActiveTurn() {
  std::vector<Future<void>> releases;
  for (const TurnPointer& turn : runningTurns())
    releases.push_back(toFuture(turn->requestRelease()));
  std::exception_ptr first;
  for (const Future<void>& release : releases) {
    try {
      co_await release;
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

}  // namespace trevix

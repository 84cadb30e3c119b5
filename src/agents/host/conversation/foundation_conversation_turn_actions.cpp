// The agent's actions in a conversation turn and what the turn does with its route decision: a
// ticket proposal saved or revised, a route through the backend, and the hand-off of the turn to
// a proposal or a ticket.

#include "agents/host/conversation/foundation_conversation_turn_actions.h"

#include "agents/host/conversation/foundation_active_conversation_turn.h"
#include "agents/host/conversation/foundation_conversation_context_cache.h"
#include "agents/host/conversation/foundation_conversation_live_output.h"
#include "agents/host/conversation/foundation_conversation_turn_monitor.h"
#include "agents/runtimes/agent_client.h"
#include "agents/runtimes/agent_exceptions.h"
#include "agents/turns/foundation_conversation_prompt.h"
#include "agents/turns/foundation_main_chat_tools.h"
#include "base/async/launch.h"
#include "base/async/timeout.h"
#include "base/crypto.h"
#include "base/enum_names.h"
#include "base/log.h"
#include "base/text.h"
#include "gateway/conversation/rivu_project_conversation_gateway.h"
#include "gateway/foundation/rivu_foundation_gateway.h"
#include "models/rivu_organization_work_policy.h"
#include "models/rivu_ticket_draft.h"

#include <utility>

namespace trevix {

namespace {

using Turn = FoundationActiveConversationTurn;
using Disposition = RivuProjectConversationTurnDisposition;

// Counted in UTF-16 units without the ellipsis, so a shortened excerpt can reach 241.
constexpr std::size_t kRequestExcerptLimit = 240;

// Absent text is written as null instead of being left out, so the hashed object in
// routeIdempotencyKey has the same keys for every decision.
Value decisionTextOrNull(const std::optional<std::string>& value) {
  return value ? Value(*value) : Value(nullptr);
}

// A key holding null counts as not given, like a missing one; an empty string counts as given.
bool actionArgumentGiven(const Value& map, std::string_view key) {
  const auto found = map.find(std::string(key));
  return found != map.end() && !found->is_null();
}

}  // namespace

// The turn is held by plain reference. Coroutines here that use it after a wait pin it with
// shared_from_this, or rely on the pin of the coroutine awaiting them, as createTicketProposal
// does.
FoundationConversationTurnActions::FoundationConversationTurnActions(Turn& turn) : m_turn(turn) {}

// The promise is made on first use, so the waiter and finishTicketHandoff may arrive in either
// order and still share one signal.
Future<void> FoundationConversationTurnActions::proposalAcceptedSignal() {
  if (!m_proposalAccepted) m_proposalAccepted.emplace();
  return m_proposalAccepted->future();
}

// Gate for the agent's actions, passed on entry to routeAction and ticketControl and again in
// controlTicketInTurn after its waits. A saved proposal or accepted ticket closes it for good,
// while m_decisionInFlight closes it only while a holding decision runs. Pending steering is
// tested first, so the agent hears of the new input even if the turn has also stopped.
void FoundationConversationTurnActions::ensureActionIsCurrent() const {
  if (m_turn.hasPendingSteering()) {
    throw AgentStateError("New user input is pending; this action was superseded.");
  }
  if (m_turn.m_cancelled || m_turn.m_end.ended() || m_turn.m_proposalDraftId ||
      m_turn.m_acceptedTicketId || m_decisionInFlight) {
    throw AgentStateError("This turn has stopped; the action was not accepted.");
  }
}

// The callbacks hold the turn weakly, so tools kept by someone else do not keep a finished turn
// alive. Once the turn is gone, the two action callbacks throw, the message id is empty and a
// refusal goes unrecorded.
std::shared_ptr<FoundationMainChatTools> FoundationConversationTurnActions::makeTools() {
  const std::weak_ptr<Turn> weak = m_turn.weak_from_this();
  const auto gone = [] {
    return AgentStateError("This turn has stopped; the action was not accepted.");
  };
  FoundationMainChatToolsSetup setup{
      .foundation = m_turn.m_setup.foundation,
      .conversations = m_turn.m_setup.conversations,
      .organizationId = m_turn.m_lease.organizationId,
      .projectId = m_turn.m_lease.projectId,
      .lease = m_turn.m_lease,
      .routeAction = [weak, gone](Value arguments) -> QCoro::Task<Value> {
        // The task is created under the lock and awaited after the lock is released. QCoro tasks
        // start at once, so by then routeAction has taken its own pointer to the turn; an empty
        // optional means the turn was already gone.
        std::optional<QCoro::Task<Value>> routing;
        if (const auto self = weak.lock()) {
          routing.emplace(self->actions().routeAction(std::move(arguments)));
        }
        if (!routing) throw gone();
        co_return co_await std::move(*routing);
      },
      .controlTicket = [weak, gone](Value arguments) -> QCoro::Task<Value> {
        std::optional<QCoro::Task<Value>> controlling;
        if (const auto self = weak.lock()) {
          controlling.emplace(self->actions().ticketControl(std::move(arguments)));
        }
        if (!controlling) throw gone();
        co_return co_await std::move(*controlling);
      },
      .latestAcceptedActionMessageId = [weak]() -> std::optional<std::string> {
        const auto self = weak.lock();
        if (!self) return std::nullopt;
        return self->steering().latestAcceptedActionMessageId();
      },
      .rejectedAction = [weak](Value call, std::exception_ptr refusal) -> QCoro::Task<void> {
        const auto self = weak.lock();
        if (!self) return endedTask();
        return self->actions().rejectedAction(std::move(call), std::move(refusal));
      }};
  return std::make_shared<FoundationMainChatTools>(std::move(setup));
}

// Runs the turn's actions one after another. A step waits for the current tail of m_actionChain,
// and the tail is replaced before this call waits, so an action arriving meanwhile lines up behind
// it. If A fails with B queued, A's caller gets the exception and B still runs.
QCoro::Task<Value> FoundationConversationTurnActions::appendAction(
    std::function<QCoro::Task<Value>()> step) {
  const Future<Value> previous =
      m_actionChain ? *m_actionChain : Future<Value>::ready(Value(nullptr));
  // The future and the step are passed as parameters, not captured: the closure is a temporary
  // that dies with this statement, while parameters live in the coroutine's own frame.
  const Future<Value> next = toFuture(
      [](Future<Value> before, std::function<QCoro::Task<Value>()> run) -> QCoro::Task<Value> {
        try {
          co_await before;
        } catch (...) {
          // One failed action never blocks the next.
        }
        co_return co_await run();
      }(previous, std::move(step)));
  // The chain keeps running past a failed step; its own caller still sees the failure.
  m_actionChain = toFuture([](Future<Value> pending) -> QCoro::Task<Value> {
    try {
      co_return co_await pending;
    } catch (...) {
      co_return Value(nullptr);
    }
  }(next));
  co_return co_await next;
}

// Takes a routing call from the agent: checks that it may act, turns the arguments into a
// decision, applies it on the action chain and answers with the outcome. Whatever applyDecision
// throws reaches the agent as the failure of this call.
QCoro::Task<Value> FoundationConversationTurnActions::routeAction(Value arguments) {
  const std::shared_ptr<Turn> self = m_turn.shared_from_this();
  ensureActionIsCurrent();
  const std::optional<RivuSourceReadinessException>& readiness =
      m_turn.m_thread.sourceReadinessFailure();
  const std::optional<std::string> disposition = FoundationConversationRouteDecision::normalized(
      arguments.contains("disposition") ? &arguments.at("disposition") : nullptr);
  // While the source is not ready, only pure conversation passes. conversationOnly with a null or
  // missing title and description goes on; conversationOnly with a title, any other disposition or
  // none at all throws the readiness failure.
  if (readiness &&
      (disposition != "conversationOnly" || actionArgumentGiven(arguments, "ticketTitle") ||
       actionArgumentGiven(arguments, "ticketDescription"))) {
    m_turn.m_readinessFailureTriggered = true;
    throw *readiness;
  }
  // Remembered before any wait and compared when the queued step starts, so an action based on an
  // older message is refused once newer input has been accepted.
  const std::string source = m_turn.m_steering.latestAcceptedActionMessageId();
  const FoundationConversationRouteDecision decision = routedDecision(arguments);
  // Decisions that propose, change, steer or merge a ticket hold the turn; plain conversation
  // leaves it open to other actions.
  const bool holds =
      decision.createsPlannedTicket() ||
      decision.disposition == RivuProjectConversationTurnDisposition::directChange ||
      decision.disposition == RivuProjectConversationTurnDisposition::ticketSteering ||
      decision.disposition == RivuProjectConversationTurnDisposition::ticketMerge;
  // The flag goes up before the first wait, so another tool call arriving during the steering wait
  // is turned away by ensureActionIsCurrent instead of queueing behind this one.
  if (holds) {
    m_decisionInFlight = true;
    co_await m_turn.m_steering.waitForSteering();
  }
  const std::weak_ptr<Turn> weak = m_turn.weak_from_this();
  std::exception_ptr failure;
  try {
    // A step the chain awaits: it hands the decision on and waits for it without the turn.
    co_await appendAction([weak, source, decision]() -> QCoro::Task<Value> {
      // This lambda is a plain function that returns a task, so its strong pointer is dropped as
      // soon as the decision has started. The steering checks belong here because earlier actions
      // may have kept the step waiting while the user wrote again.
      const auto turn = weak.lock();
      if (!turn) throw AgentStateError("This turn has stopped; the action was not accepted.");
      if (turn->hasPendingSteering() ||
          turn->steering().latestAcceptedActionMessageId() != source) {
        throw AgentStateError("New user input superseded this ticket action.");
      }
      return [](Future<void> decided) -> QCoro::Task<Value> {
        co_await decided;
        co_return Value(nullptr);
      }(turn->actions().trackedDecision(decision));
    });
  } catch (...) {
    failure = std::current_exception();
  }
  // Lowered before the failure is rethrown, so the agent can try again after a refused decision.
  // After a hand-off, the proposal or ticket id keeps the gate shut instead.
  if (holds) m_decisionInFlight = false;
  if (failure) std::rethrow_exception(failure);

  // The backend's route wins over the agent's request. A directChange accepted as ticketSteering
  // on a ticket is reported as ticketSteering with that ticket's id; the decision's own values
  // serve only where no route or ticket id was stored.
  const RivuProjectConversationTurnDisposition answered =
      m_turn.m_route ? m_turn.m_route->disposition : decision.disposition;
  std::optional<std::string> ticketId = m_turn.m_acceptedTicketId;
  if (!ticketId && m_turn.m_route) ticketId = m_turn.m_route->ticketId;
  if (!ticketId) ticketId = decision.ticketId;
  Value answer = Value::object();
  answer["accepted"] = true;
  answer["messageId"] = m_turn.m_lease.messageId;
  answer["disposition"] = std::string(enumName(answered));
  answer["ticketId"] = ticketId ? Value(*ticketId) : Value(nullptr);
  answer["proposalDraftId"] =
      m_turn.m_proposalDraftId ? Value(*m_turn.m_proposalDraftId) : Value(nullptr);
  co_return answer;
}

// Adjusts the agent's arguments to the lease before parsing them. The disposition read here stays
// the agent's original word, so the later tests still see createTicket after the copy has been
// rewritten.
FoundationConversationRouteDecision FoundationConversationTurnActions::routedDecision(
    const Value& arguments) const {
  const RivuProjectConversationTurnLease& lease = m_turn.m_lease;
  const std::optional<std::string> disposition = FoundationConversationRouteDecision::normalized(
      arguments.contains("disposition") ? &arguments.at("disposition") : nullptr);
  const auto field = [&arguments](std::string_view key) -> const Value* {
    const auto found = arguments.find(std::string(key));
    return found == arguments.end() ? nullptr : &*found;
  };
  // directChange counts as new work only when the turn has no target ticket. With a target it
  // keeps its disposition and goes on to the backend as a change to existing work.
  const bool newWork =
      disposition == "createTicket" || (!lease.targetTicketId && disposition == "directChange");
  if (newWork && (!FoundationConversationRouteDecision::normalized(field("ticketTitle")) ||
                  !FoundationConversationRouteDecision::normalized(field("ticketDescription")))) {
    throw AgentStateError(
        "New work requires a pending proposal with a title and description; the user accepts it "
        "before it can run.");
  }
  Value copy = arguments;
  // As conversationOnly, new work stops in applyDecision before routeTurn, so it can become a
  // proposal for the user to accept but is not routed as running work.
  if (newWork) copy["disposition"] = "conversationOnly";
  // A ticket named by the agent is kept; only a missing one is filled in from the lease's target.
  if (lease.targetTicketId && (disposition == "ticketSteering" || disposition == "ticketMerge") &&
      !FoundationConversationRouteDecision::normalized(field("ticketId"))) {
    copy["ticketId"] = *lease.targetTicketId;
  }
  // The user's own message and attachments replace any instruction the agent wrote, so the work
  // follows the request and not a paraphrase of it.
  if (disposition == "createTicket" || disposition == "directChange" ||
      disposition == "ticketSteering") {
    copy["instruction"] =
        FoundationConversationPrompt::messageText(lease.attachments, lease.messageBody);
  }
  // The tier is settled only when ticket text is given: the agent's non-null choice first, else
  // the tier of the lease.
  if (actionArgumentGiven(arguments, "ticketTitle") ||
      actionArgumentGiven(arguments, "ticketDescription")) {
    const Value* given = field("ticketWorkTier");
    const Value leaseTier(lease.workTier);
    copy["ticketWorkTier"] = FoundationConversationRouteDecision::resolvedTicketWorkTier(
        given && !given->is_null() ? given : &leaseTier);
  }
  return FoundationConversationRouteDecision::fromMergedJson(toJson(copy));
}

// The same arguments under the same message give the same key, so repeating a "start" on one
// ticket can be recognised as a repeat. Once newer input is accepted the message id differs, and
// so does the key.
std::string FoundationConversationTurnActions::ticketControlIdempotencyKey(
    const std::string& messageId, const Value& arguments) {
  Value keyed = Value::object();
  keyed["messageId"] = messageId;
  for (const auto& [key, value] : arguments.items()) keyed[key] = value;
  return "ticket-control:" + sha256Hex(toJson(keyed));
}

// Built from the call alone, so the same refused call reported twice has one id.
std::string FoundationConversationTurnActions::rejectedActionId(const Value& call) {
  return "rejected_" + sha256Hex(toJson(call));
}

// Checks the call at once, then queues it; controlTicketInTurn does the rest when its place in the
// chain comes up.
QCoro::Task<Value> FoundationConversationTurnActions::ticketControl(Value arguments) {
  const std::shared_ptr<Turn> self = m_turn.shared_from_this();
  ensureActionIsCurrent();
  const std::optional<std::string> action = FoundationConversationRouteDecision::normalized(
      arguments.contains("action") ? &arguments.at("action") : nullptr);
  // Only start, resume and queue are held back by a source that is not ready; other actions on a
  // ticket still go through.
  if (const auto& readiness = m_turn.m_thread.sourceReadinessFailure();
      readiness && (action == "start" || action == "resume" || action == "queue")) {
    m_turn.m_readinessFailureTriggered = true;
    throw *readiness;
  }
  const std::string source = m_turn.m_steering.latestAcceptedActionMessageId();
  const std::weak_ptr<Turn> weak = m_turn.weak_from_this();
  co_return co_await appendAction([weak, source, arguments]() -> QCoro::Task<Value> {
    const auto turn = weak.lock();
    if (!turn) throw AgentStateError("This turn has stopped; the action was not accepted.");
    return turn->actions().controlTicketInTurn(source, arguments);
  });
}

// Sends one ticket control to the backend. It needs the authoritative lease and settled steering
// first, and as the turn can end or receive input during either wait, the gate and the source
// message are checked again afterwards.
QCoro::Task<Value> FoundationConversationTurnActions::controlTicketInTurn(std::string source,
                                                                          Value arguments) {
  const std::shared_ptr<Turn> self = m_turn.shared_from_this();
  const std::optional<RivuProjectConversationTurnLease> authoritative =
      co_await m_turn.untilLeaseLost(m_turn.m_authoritativeLease.future());
  // Empty means the lease was lost before the authoritative one arrived.
  if (!authoritative) throw AgentStateError("This turn has stopped; the action was not accepted.");
  co_await m_turn.steering().waitForSteering();
  ensureActionIsCurrent();
  if (m_turn.steering().latestAcceptedActionMessageId() != source) {
    throw AgentStateError("New user input superseded this ticket action.");
  }
  // Requires a string to be present but not that it has content: an empty string passes.
  const auto requiredText = [&arguments](std::string_view key) {
    const auto found = arguments.find(std::string(key));
    if (found == arguments.end() || !found->is_string()) {
      throw AgentStateError(std::string(key) + " is required.");
    }
    return found->get<std::string>();
  };
  // A missing or non-string directive id falls back to the message this action was based on.
  const auto directive = arguments.find("directive_message_id");
  RivuConversationTicketControlRequest request{
      .action = requiredText("action"),
      .directiveMessageId = directive != arguments.end() && directive->is_string()
                                ? directive->get<std::string>()
                                : source,
      .directiveQuote = requiredText("directive_quote"),
      .idempotencyKey = ticketControlIdempotencyKey(source, arguments),
      .ticket = requiredText("ticket")};
  const std::shared_ptr<const RivuProjectConversationGateway> conversations =
      m_turn.m_setup.conversations;
  co_return co_await conversations->controlTicket(m_turn.m_setup.identity, m_turn.m_currentLease,
                                                  std::move(request));
}

// Neither gated nor queued, so a refusal is recorded even when it came from a stopped turn or
// pending input, and without waiting for running actions.
QCoro::Task<void> FoundationConversationTurnActions::rejectedAction(Value call,
                                                                    std::exception_ptr refusal) {
  const std::shared_ptr<Turn> self = m_turn.shared_from_this();
  const std::shared_ptr<const RivuProjectConversationGateway> conversations =
      m_turn.m_setup.conversations;
  co_await conversations->recordActionOutcome(
      m_turn.m_setup.identity, m_turn.m_currentLease,
      RivuConversationActionOutcome{
          .actionId = rejectedActionId(call),
          .detail = FoundationMainChatTools::rejectedActionDetail(call, refusal),
          .outcome = "rejected"});
}

// Covers the message id and every value sent in the route request, so a repeated decision keeps
// its key and a change to any of those values gives a new one. A field added to the request in
// applyDecision belongs here too.
std::string FoundationConversationTurnActions::routeIdempotencyKey(
    const std::string& messageId, const FoundationConversationRouteDecision& decision) {
  Value keyed = Value::object();
  keyed["messageId"] = messageId;
  keyed["disposition"] = std::string(enumName(decision.disposition));
  keyed["ticketTitle"] = decisionTextOrNull(decision.ticketTitle);
  keyed["ticketDescription"] = decisionTextOrNull(decision.ticketDescription);
  keyed["workTier"] = decisionTextOrNull(decision.workTier);
  keyed["ticketHostCapabilities"] =
      decision.ticketHostCapabilities ? Value(*decision.ticketHostCapabilities) : Value(nullptr);
  keyed["ticketId"] = decisionTextOrNull(decision.ticketId);
  keyed["instruction"] = decisionTextOrNull(decision.instruction);
  keyed["previewRequired"] = decision.previewRequired;
  keyed["mergeWhenReady"] = decision.mergeWhenReady;
  return "action:" + sha256Hex(toJson(keyed));
}

// Gives the trimmed request whole up to the limit, otherwise cut at the last space within it. With
// 300 units and the last space at 236, the first 236 and an ellipsis remain; without a space, the
// cut falls inside the word at 240. Blank requests give none.
std::optional<std::string> FoundationConversationTurnActions::conciseRequestExcerpt(
    std::string_view request) {
  const std::string trimmed = text::trim(request);
  if (trimmed.empty()) return std::nullopt;
  if (text::utf16Length(trimmed) <= kRequestExcerptLimit) return trimmed;
  std::string cut = text::utf16Prefix(trimmed, kRequestExcerptLimit);
  const std::size_t blank = cut.find_last_of(' ');
  if (blank != std::string::npos && blank != 0) cut.resize(blank);
  return cut + "\u2026";
}

// applyDecision pins the turn itself, which lets the chain step wait on this future without doing
// so.
Future<void> FoundationConversationTurnActions::trackedDecision(
    FoundationConversationRouteDecision decision) {
  const Future<void> applied = toFuture(applyDecision(std::move(decision)));
  // Observed here, so a failure never goes unnoticed; the caller gets the same result.
  applied.whenDone([] {});
  return applied;
}

void FoundationConversationTurnActions::validateDecision(
    const FoundationConversationRouteDecision& decision) const {
  if (decision.disposition == Disposition::mainChatMerge ||
      decision.disposition == Disposition::mainChatDiscard) {
    throw AgentStateError("Source changes and delivery belong to visible tickets.");
  }
  // conversationOnly is not enough on its own, since routedDecision gives that disposition to new
  // work that carries a proposal.
  if (m_turn.isSketchTurn() &&
      (decision.disposition != Disposition::conversationOnly || decision.createsPlannedTicket())) {
    throw AgentStateError("Sketch chat edits its own canvas; use Main Chat for source work.");
  }
}

// Carries out a decision in a fixed order: wait for the authoritative lease, validate, save a
// proposal if there is one, then route anything that is not conversationOnly. Validation comes
// before the first write, so a forbidden decision leaves nothing behind.
QCoro::Task<void> FoundationConversationTurnActions::applyDecision(
    FoundationConversationRouteDecision decision) {
  const std::shared_ptr<Turn> self = m_turn.shared_from_this();
  // Raced against the lease's end, so a decision of a lease without token does not wait forever.
  const std::optional<RivuProjectConversationTurnLease> authoritative =
      co_await m_turn.untilLeaseLost(m_turn.m_authoritativeLease.future());
  // The turn can end or be cancelled while the lease is awaited, so having a lease is not enough
  // to go on.
  if (!authoritative || m_turn.m_end.ended() || m_turn.m_cancelled) {
    throw AgentStateError("The action was cancelled before acceptance.");
  }
  validateDecision(decision);
  if (decision.createsPlannedTicket()) co_await createTicketProposal(decision);
  if (decision.disposition == Disposition::conversationOnly) co_return;

  const std::shared_ptr<const RivuProjectConversationGateway> conversations =
      m_turn.m_setup.conversations;
  RivuConversationTurnRouteRequest request{
      .idempotencyKey = routeIdempotencyKey(m_turn.m_lease.messageId, decision),
      .disposition = decision.disposition,
      .instruction = decision.instruction,
      .mergeWhenReady = decision.mergeWhenReady,
      .previewRequired = decision.previewRequired,
      .requestedHostCapabilities = decision.ticketHostCapabilities,
      .ticketDescription = decision.ticketDescription,
      .ticketId = decision.ticketId,
      .ticketTitle = decision.ticketTitle,
      .workTier = decision.workTier};
  m_turn.m_route = co_await conversations->routeTurn(m_turn.m_setup.identity, m_turn.m_currentLease,
                                                     std::move(request));

  // Both dispositions must come back as ticketSteering with a ticket id that is not blank;
  // anything else fails the action. A ticketMerge is only routed: it makes no hand-off and the
  // turn goes on.
  if (decision.disposition == Disposition::directChange ||
      decision.disposition == Disposition::ticketSteering) {
    const std::string ticketId = text::trim(m_turn.m_route->ticketId.value_or(std::string()));
    if (ticketId.empty() || m_turn.m_route->disposition != Disposition::ticketSteering) {
      throw AgentStateError("The implementation request was not accepted as a visible ticket.");
    }
    // Set before the hand-off, so the gate is already shut when the accepted signal wakes its
    // waiters.
    m_turn.m_acceptedTicketId = ticketId;
    finishTicketHandoff();
  }
}

// Shows "creatingTicket" while the proposal is saved. On failure the monitor's activity is put
// back; on success nothing is restored, because finishTicketHandoff has already queued
// "completed".
QCoro::Task<void> FoundationConversationTurnActions::createTicketProposal(
    FoundationConversationRouteDecision decision) {
  m_creatingTicket = true;
  m_turn.m_output.queueRuntime("creatingTicket", m_turn.m_output.streamedText());
  try {
    co_await persistTicketProposal(std::move(decision));
  } catch (...) {
    m_creatingTicket = false;
    m_turn.m_output.queueRuntime(m_turn.m_output.monitorActivity(), m_turn.m_output.streamedText());
    throw;
  }
  m_creatingTicket = false;
}

// Saves a new draft when the decision names no proposal and revises the named one otherwise.
// Images, excerpt and author go into a new draft only; the revision is not given them.
QCoro::Task<void> FoundationConversationTurnActions::persistTicketProposal(
    FoundationConversationRouteDecision decision) {
  const std::shared_ptr<Turn> self = m_turn.shared_from_this();
  const std::string title = text::trim(decision.ticketTitle.value_or(std::string()));
  const std::string description = text::trim(decision.ticketDescription.value_or(std::string()));
  std::vector<RivuAttachment> images;
  for (const RivuAttachment& attachment : m_turn.m_lease.attachments) {
    if (attachment.kind == RivuAttachmentKind::image) images.push_back(attachment);
  }
  const std::optional<std::string> excerpt = conciseRequestExcerpt(m_turn.m_lease.messageBody);
  std::optional<std::string> author;
  // Looks up the turn's own message in the history for its author. Entries without a name are
  // skipped, and a blank name leaves the author empty.
  for (const auto& message : m_turn.m_currentLease.history) {
    if (message.id != m_turn.m_lease.messageId || !message.createdByDisplayName) continue;
    const std::string name = text::trim(*message.createdByDisplayName);
    if (!name.empty()) author = name;
    break;
  }
  const std::shared_ptr<RivuFoundationGateway> foundation = m_turn.m_setup.foundation;

  if (!decision.proposalId) {
    // The policy that came with the lease is preferred; the cache is asked only when there is
    // none.
    std::optional<RivuOrganizationWorkPolicy> policy;
    if (m_turn.m_lease.workPolicy) {
      policy = *m_turn.m_lease.workPolicy;
    } else {
      const std::shared_ptr<FoundationConversationContextCache> cache = m_turn.m_setup.contextCache;
      policy = co_await cache->policy(m_turn.m_lease.organizationId);
    }
    // A policy that requires consent to automatic merging forces review, whatever merge policy it
    // also sets. Without that requirement its own setting applies, and automatic if it has none.
    const RivuMergePolicy mergePolicy =
        policy->requiresAutomaticMergeConsent()
            ? RivuMergePolicy::review
            : policy->ticketMergePolicy.value_or(RivuMergePolicy::automatic);
    // The idempotency key holds only the message id, so a second create from the same message
    // carries the same key even with a different title.
    RivuTicketDraftRequest request{
        .title = title,
        .description = description,
        .organizationId = m_turn.m_lease.organizationId,
        .projectId = m_turn.m_lease.projectId,
        .mergePolicy = mergePolicy,
        .idempotencyKey = "conversation-ticket:" + m_turn.m_lease.messageId,
        .requestedHostCapabilities =
            decision.ticketHostCapabilities.value_or(std::vector<std::string>{}),
        .requestImages = images,
        .requestExcerpt = excerpt,
        .requestExcerptAuthor = author,
        .sourceConversationId = m_turn.m_lease.conversationId,
        .sourceMessageId = m_turn.m_lease.messageId,
        .workTier = decision.workTier};
    const RivuTicketDraft draft = co_await foundation->createTicketDraft(std::move(request));
    m_turn.m_proposalDraftId = draft.id;
    finishTicketHandoff();
    co_return;
  }

  co_await reviseTicketProposal(std::move(decision), title, description);
}

// Rewrites a pending proposal in place. The stored draft is read afresh and checked before it is
// changed, so fields not set below keep their stored values.
QCoro::Task<void> FoundationConversationTurnActions::reviseTicketProposal(
    FoundationConversationRouteDecision decision, std::string title, std::string description) {
  const std::shared_ptr<Turn> self = m_turn.shared_from_this();
  const std::shared_ptr<RivuFoundationGateway> foundation = m_turn.m_setup.foundation;
  const std::string proposalId = *decision.proposalId;
  const std::optional<Value> document = co_await foundation->readOrganizationDatabaseDocument(
      m_turn.m_lease.organizationId,
      "projects/" + m_turn.m_lease.projectId + "/ticketDrafts/" + proposalId);
  // The draft sits under "data" in the document; if that is missing or not an object, the proposal
  // is treated as gone.
  const Value* data = nullptr;
  if (document && document->is_object()) {
    if (const auto found = document->find("data"); found != document->end()) data = &*found;
  }
  if (!data || !data->is_object()) throw AgentStateError("The proposal no longer exists.");
  RivuTicketDraft draft = RivuTicketDraft::fromMap(*data);
  if (!draft.isPending() || draft.id != proposalId || draft.projectId != m_turn.m_lease.projectId ||
      draft.sourceConversationId != m_turn.m_lease.conversationId) {
    throw AgentStateError("Only a pending proposal from this conversation can be revised.");
  }
  // The agent must have seen the stored revision: 3 expected against 4 stored is refused. The
  // defaults differ on purpose of the comparison: a draft without a revision counts as 0 and
  // matches an expected 0, while a missing expectation becomes -1 and does not match it.
  if (draft.revision.value_or(0) != decision.expectedProposalRevision.value_or(-1)) {
    throw AgentStateError("The proposal changed. Read it again before revising it.");
  }
  draft.sourceMessageId = m_turn.m_lease.messageId;
  draft.title = title;
  draft.description = description;
  draft.workTier = decision.workTier;
  // A given list replaces the stored one, even when it is empty; if none is given the stored list
  // stays.
  draft.requestedHostCapabilities =
      decision.ticketHostCapabilities
          ? *decision.ticketHostCapabilities
          : draft.requestedHostCapabilities.value_or(std::vector<std::string>{});
  draft.needsPreview = false;
  co_await foundation->updateTicketDraft(std::move(draft));
  // Set only after the update succeeded, so a failed revision leaves the turn open for another
  // try.
  m_turn.m_proposalDraftId = proposalId;
  finishTicketHandoff();
}

// Common end of a saved proposal and an accepted ticket. The output is frozen before "completed"
// is queued, and the caller has already stored the proposal or ticket id.
void FoundationConversationTurnActions::finishTicketHandoff() {
  std::vector<RivuAssistantMessage> frozen;
  if (m_turn.m_monitor) {
    // Each message is copied and marked completed, so text that was still streaming is frozen as
    // final. Without a monitor the frozen list is empty.
    for (RivuAssistantMessage message : m_turn.m_monitor->conversationStream().orderedMessages()) {
      message.completed = true;
      frozen.push_back(std::move(message));
    }
  }
  m_turn.m_output.freeze(std::move(frozen));
  m_turn.m_output.queueRuntime("completed", m_turn.m_output.streamedText());
  // Kept as a member and not awaited, so the accepted signal does not wait for the provider to
  // stop.
  m_handoffInterruption = toFuture(interruptAfterProposal());
  // Called only to make sure the promise exists before it is completed on the next line.
  proposalAcceptedSignal();
  m_proposalAccepted->tryComplete();
}

// Asks the provider to stop, for at most kHandoffInterruptWait; without a provider thread there is
// nothing to stop. It does not pin the turn, so client and thread id are copied out before the
// wait.
QCoro::Task<void> FoundationConversationTurnActions::interruptAfterProposal() {
  if (!m_turn.m_providerThreadId) co_return;
  const std::shared_ptr<AgentClient> client = m_turn.m_setup.client;
  const std::string threadId = *m_turn.m_providerThreadId;
  Clock& clock = m_turn.m_clock;
  try {
    co_await withTimeout(clock, kHandoffInterruptWait, client->interruptTurn(threadId));
  } catch (...) {
    // A provider that does not stop in time is left to end on its own.
  }
}

}  // namespace trevix

#pragma once

// The agent's actions in one conversation turn: the conversation tools' route and ticket control
// callbacks, run one after another, and what the turn does with a route decision: a ticket
// proposal saved or revised, a route through the backend, and the hand-off of the turn to a
// proposal or a ticket.
//
// Lifetime: a part of its turn, which owns it; each action and decision holds the turn until it
// ends, and the tools' callbacks hold the turn weakly. Runs on the engine's event loop.

#include "agents/host/conversation/foundation_conversation_route_decision.h"
#include "base/async/future.h"
#include "base/clock.h"
#include "base/value.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace trevix {

class FoundationActiveConversationTurn;
class FoundationMainChatTools;

class FoundationConversationTurnActions {
 public:
  static constexpr Duration kHandoffInterruptWait = std::chrono::seconds(3);

  explicit FoundationConversationTurnActions(FoundationActiveConversationTurn& turn);
  FoundationConversationTurnActions(const FoundationConversationTurnActions&) = delete;
  FoundationConversationTurnActions& operator=(const FoundationConversationTurnActions&) = delete;

  // The conversation tools of the turn, with its callbacks.
  std::shared_ptr<FoundationMainChatTools> makeTools();
  QCoro::Task<Value> routeAction(Value arguments);
  QCoro::Task<Value> ticketControl(Value arguments);
  QCoro::Task<void> rejectedAction(Value call, std::exception_ptr refusal);
  void ensureActionIsCurrent() const;

  Future<void> trackedDecision(FoundationConversationRouteDecision decision);
  void validateDecision(const FoundationConversationRouteDecision& decision) const;
  Future<void> proposalAcceptedSignal();

  // The keys a decision and an action carry: the hexadecimal SHA-256 of the compact JSON of
  // their fields in a fixed order (a route) or in the order the agent sent them.
  static std::string routeIdempotencyKey(const std::string& messageId,
                                         const FoundationConversationRouteDecision& decision);
  static std::string ticketControlIdempotencyKey(const std::string& messageId,
                                                 const Value& arguments);
  static std::string rejectedActionId(const Value& call);
  static std::optional<std::string> conciseRequestExcerpt(std::string_view text);

  bool isDecisionInFlight() const { return m_decisionInFlight; }
  bool isCreatingTicket() const { return m_creatingTicket; }
  // The tail of the actions, which never fails; the provider's interruption after a hand-off.
  const std::optional<Future<Value>>& actionChain() const { return m_actionChain; }
  const std::optional<Future<void>>& handoffInterruption() const { return m_handoffInterruption; }

 private:
  // The decision the agent's route arguments stand for, with the turn's own instruction, ticket
  // and work tier filled in.
  FoundationConversationRouteDecision routedDecision(const Value& arguments) const;
  QCoro::Task<Value> appendAction(std::function<QCoro::Task<Value>()> step);
  // A ticket control's step in the chain, once the lease is authoritative and steering settled.
  QCoro::Task<Value> controlTicketInTurn(std::string source, Value arguments);
  QCoro::Task<void> applyDecision(FoundationConversationRouteDecision decision);
  QCoro::Task<void> createTicketProposal(FoundationConversationRouteDecision decision);
  QCoro::Task<void> persistTicketProposal(FoundationConversationRouteDecision decision);
  QCoro::Task<void> reviseTicketProposal(FoundationConversationRouteDecision decision,
                                         std::string title, std::string description);
  void finishTicketHandoff();
  QCoro::Task<void> interruptAfterProposal();

  FoundationActiveConversationTurn& m_turn;
  bool m_decisionInFlight = false;
  bool m_creatingTicket = false;
  std::optional<Future<void>> m_handoffInterruption;
  std::optional<Future<Value>> m_actionChain;
  std::optional<Completer<void>> m_proposalAccepted;
};

}  // namespace trevix

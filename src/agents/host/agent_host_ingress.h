#pragma once

// The coordinator's conversation ingress and host session: the ingress gate and state line kept
// in step with the host's state, messages dispatched by this Mac's own interface, the
// workspace's cancel, clear and target calls handed to the conversation scheduler and its
// context cache; the session's eligibility, and the retirement of a session that a newer window
// replaced.
//
// Lifetime: owned by the host coordinator; its coroutines and the Main Chat scheduler's hooks
// hold the coordinator weakly and end quietly once it is gone. Runs on the engine's event loop.

#include "base/async/stream.h"
#include "gateway/conversation/rivu_project_conversation_live_turn.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace trevix {

class AgentHostCoordinator;
struct FoundationLocalConversationDispatch;

class AgentHostIngress {
 public:
  static constexpr std::string_view kReplacedSessionText =
      "A newer Trevix Rivu window replaced this one. Continue in the newer window.";

  explicit AgentHostIngress(AgentHostCoordinator& host);
  ~AgentHostIngress();
  AgentHostIngress(const AgentHostIngress&) = delete;
  AgentHostIngress& operator=(const AgentHostIngress&) = delete;

  // Conversation ingress and local dispatch
  void synchronizeConversationIngress();
  void dispatchLocalConversation(FoundationLocalConversationDispatch dispatch);
  QCoro::Task<bool> cancelLocalConversationTurn(std::string conversationId);
  void handleConversationCleared(std::string conversationId);
  // Also re-installs the Main Chat scheduler's gate for conversation work.
  Stream<std::optional<RivuProjectConversationLiveTurn>> localConversationLiveTurns();
  void targetConversationContext(std::string organizationId, std::string projectId);
  // "<canClaimRuns>/<healthy backends>/<enabled backends>".
  std::string conversationIngressGate() const;
  // The ten "key=value" items written to the debug log when they change.
  std::string conversationIngressStateLine() const;

  // The host session
  QCoro::Task<void> setHostSessionEligibility(bool eligible, std::string reason);
  // Whether the failure says a newer window replaced this session, which is then retired.
  QCoro::Task<bool> retireReplacedHostSession(std::exception_ptr error);

 private:
  void installMainChatConversationHooks();

  AgentHostCoordinator& m_host;
  std::optional<std::string> m_lastIngressStateLine;
  std::optional<std::string> m_targetContextKey;
  std::optional<std::string> m_ingressGateKey;
};

}  // namespace trevix

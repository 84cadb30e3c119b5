#pragma once

// The source and provider thread of one conversation turn and its one merged provider turn:
// source preparation (once), thread resolution (resumed or new), context loading, the turn's
// start with the conversation tools, its readiness signals, and the provider's answer raced
// against a stop, a hand-off and the lease's end.
//
// Lifetime: a part of its turn, which owns it; the merged turn holds the turn until it ends, and
// the callbacks handed to the agent client hold the turn weakly. Runs on the engine's event
// loop.

#include "agents/host/conversation/foundation_conversation_thread_binding.h"
#include "agents/host/conversation/foundation_turn_source_preparation.h"
#include "base/async/future.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class FoundationActiveConversationTurn;
class FoundationConversationTurnMonitor;
struct FoundationAgentTurnResult;

class FoundationConversationTurnThread {
 public:
  static constexpr std::string_view kThreadName = "Trevix Rivu project conversation";

  struct ResolvedThread {
    bool fresh = false;
    std::string threadId;
  };

  FoundationConversationTurnThread(FoundationActiveConversationTurn& turn,
                                   std::shared_ptr<FoundationTurnSourcePreparation> preparation);
  FoundationConversationTurnThread(const FoundationConversationTurnThread&) = delete;
  FoundationConversationTurnThread& operator=(const FoundationConversationTurnThread&) = delete;

  // Single-flight over the source preparation.
  Future<FoundationPreparedConversationAssignment> prepareTurn();
  const std::optional<RivuSourceReadinessException>& sourceReadinessFailure() const;
  QCoro::Task<ResolvedThread> resolveThread(std::string model, std::string reasoningEffort,
                                            std::string projectDirectory);
  // The provider's answer; none when the turn stopped or lost its lease, empty after a hand-off.
  QCoro::Task<std::optional<std::string>> runMergedTurn(
      FoundationPreparedConversationAssignment assignment);
  Future<std::string> threadReadySignal();
  Future<void> providerTurnReadySignal();
  // The binding the thread-binding callback receives once the thread took `lastInputMessageId`.
  FoundationConversationThreadBinding completeBinding(
      std::string threadId, std::string repoPath, std::string lastInputMessageId,
      std::vector<std::string> nativeInputMessageIds) const;

 private:
  // The turn's assistant history and its monitor over the thread.
  void watchThread(const std::string& threadId);
  // Starts the provider turn on the thread; the monitor's outcome is the answer.
  QCoro::Task<void> startProviderTurn(FoundationPreparedConversationAssignment assignment,
                                      ResolvedThread thread);
  QCoro::Task<std::optional<std::string>> providerAnswer(Future<FoundationAgentTurnResult> outcome);

  FoundationActiveConversationTurn& m_turn;
  std::shared_ptr<FoundationTurnSourcePreparation> m_preparation;
  std::optional<Future<FoundationPreparedConversationAssignment>> m_prepared;
  std::optional<std::int64_t> m_contextVersion;
  bool m_startingProviderTurn = false;
  std::optional<Completer<std::string>> m_threadReady;
  std::optional<Completer<void>> m_providerTurnReady;
};

}  // namespace trevix

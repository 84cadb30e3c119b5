#pragma once

// The steering of one running conversation turn: which newer user messages may redirect it, the
// inputs reserved while they are handed over (they hold the turn's live output and completion),
// the steers run one after another into the provider's turn and recorded on the backend in
// acceptance order, and the steering prompt.
//
// Lifetime: a part of its turn, which owns it; each steer holds the turn until it ends, and its
// callbacks hold the turn weakly. Runs on the engine's event loop.

#include "base/async/future.h"
#include "models/rivu_attachment.h"
#include "models/rivu_project_conversation_message.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class FoundationActiveConversationTurn;

class FoundationConversationTurnSteering {
 public:
  explicit FoundationConversationTurnSteering(FoundationActiveConversationTurn& turn);
  FoundationConversationTurnSteering(const FoundationConversationTurnSteering&) = delete;
  FoundationConversationTurnSteering& operator=(const FoundationConversationTurnSteering&) = delete;

  // Whether the message may redirect this running turn; `requireAcceptedOrder` refuses a message
  // without a conversation sequence unless its time is strictly later than the reference.
  bool canSteer(const RivuProjectConversationMessage& message,
                bool requireAcceptedOrder = false) const;
  bool isNewerSteeringInput(const RivuProjectConversationMessage& message,
                            bool requireAcceptedOrder) const;
  // Reserving holds the turn's live output and completion until the input is released.
  bool reserveSteeringInput(const RivuProjectConversationMessage& message);
  void releaseSteeringInput(const std::string& messageId);
  void abandonSteeringInputs();
  // True once the message was handed to the provider and recorded on the backend. Steers run one
  // after another: the next starts once the provider accepted or refused this one and
  // `onNativeAccepted` ran.
  Future<bool> steer(RivuProjectConversationMessage message,
                     std::map<std::string, std::string> localPaths,
                     std::optional<std::int64_t> controlSequence = std::nullopt,
                     std::function<void(bool)> onNativeAccepted = {});
  std::string steeringPrompt(const RivuProjectConversationMessage& message,
                             const std::map<std::string, std::string>& localPaths) const;
  bool hasUnappliedSteeringInput() const;
  // Until every steer started so far has settled, including those started meanwhile.
  QCoro::Task<void> waitForSteering();
  bool steeringPublicationHeld() const { return !m_reservedSteeringInputs.empty(); }
  const std::vector<RivuProjectConversationMessage>& replayedSteeringMessages() const {
    return m_acceptedSteering;
  }
  const std::vector<std::string>& steeringMessageIds() const { return m_appliedSteeringIds; }
  // The message the agent's actions answer: the newest accepted steer, or the turn's own.
  std::string latestAcceptedActionMessageId() const;

 private:
  QCoro::Task<bool> steerAfter(Future<void> previous, RivuProjectConversationMessage message,
                               std::optional<std::int64_t> controlSequence,
                               std::map<std::string, std::string> localPaths,
                               Completer<bool> nativeAcceptance);
  QCoro::Task<bool> performSteer(RivuProjectConversationMessage message,
                                 std::optional<std::int64_t> controlSequence,
                                 std::map<std::string, std::string> localPaths,
                                 Completer<bool> nativeAcceptance);
  // The provider thread and its active turn once both are ready to take the message; none when
  // the message may no longer steer.
  struct SteeringTarget {
    std::string threadId;
    std::optional<std::string> activeTurnId;
  };
  QCoro::Task<std::optional<SteeringTarget>> steeringTarget(RivuProjectConversationMessage message);
  // The images of the turn's input, its accepted steers and the message, each once.
  std::vector<std::string> steeringImages(
      const RivuProjectConversationMessage& message,
      const std::map<std::string, std::string>& localPaths) const;
  QCoro::Task<void> recordSteer(Future<void> previous, RivuProjectConversationMessage message,
                                std::optional<std::int64_t> controlSequence,
                                std::int64_t afterAssistantSequence);
  std::vector<std::string> steeringInputText(
      const RivuProjectConversationMessage& message,
      const std::map<std::string, std::string>& localPaths) const;
  std::vector<std::string> steeringInputContent(
      const std::vector<RivuAttachment>& attachments, std::string_view body,
      const std::map<std::string, std::string>& localPaths) const;

  FoundationActiveConversationTurn& m_turn;
  std::set<std::string> m_reservedSteeringInputs;
  std::optional<std::string> m_steeringInFlight;
  std::vector<RivuProjectConversationMessage> m_acceptedSteering;
  std::map<std::string, std::map<std::string, std::string>> m_steeringLocalPaths;
  std::vector<std::string> m_appliedSteeringIds;
  Future<void> m_steeringChain = Future<void>::ready();
  Future<void> m_steeringSettle = Future<void>::ready();
  Future<void> m_steeringRecords = Future<void>::ready();
};

}  // namespace trevix

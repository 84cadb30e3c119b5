#pragma once

// The conversation scheduler's steering: queued messages of a running turn's scope offered to
// that turn one after another, and steering controls of the conversation document performed and
// answered on the backend.
//
// Lifetime: a family of its scheduler, owned by it and referring back to it. Its passes and
// controls hold the scheduler weakly and end quietly once it is gone or disposed; the turns they
// steer keep themselves alive. Runs on the engine's event loop.

#include "agents/host/conversation/foundation_steering_attachments.h"
#include "base/async/future.h"
#include "models/rivu_conversation_control.h"
#include "models/rivu_project_conversation_message.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace trevix {

class FoundationActiveConversationTurn;
class FoundationConversationScheduler;

class FoundationConversationSchedulerSteering {
 public:
  using Turn = FoundationActiveConversationTurn;
  using TurnPointer = std::shared_ptr<FoundationActiveConversationTurn>;

  explicit FoundationConversationSchedulerSteering(FoundationConversationScheduler& scheduler);

  // Reserves the signal's message in the running turn of its scope, once it may be retried.
  void reserveSteeringSignal(const TurnPointer& turn, const std::string& signal);
  // The next queued signal of the turn's scope not yet tried in this turn, in queue order.
  std::optional<std::string> nextSteeringSignal(const Turn& turn) const;
  // Starts one steering pass per running turn with a signal to offer.
  void scheduleAutomaticSteering();
  QCoro::Task<void> steerPendingMessages(TurnPointer turn);
  QCoro::Task<RivuProjectConversationMessage> readSteeringMessage(TurnPointer turn,
                                                                  std::string messageId);
  QCoro::Task<void> settleAutomaticSteering(TurnPointer turn, std::string signal,
                                            Future<bool> outcome);
  QCoro::Task<void> recoverAutomaticSteering(TurnPointer turn, std::string signal,
                                             std::exception_ptr error,
                                             bool releaseActiveTurn = true);
  // A pending "steer" control of the conversation aimed at the turn, performed once.
  void applySteeringControl(const TurnPointer& turn, const RivuConversationControl& control);
  QCoro::Task<void> performSteeringControl(TurnPointer turn, RivuConversationControl control);
  QCoro::Task<FoundationSteeringAttachments::Prepared> prepareSteeringAttachments(
      TurnPointer turn, RivuProjectConversationMessage message);
  // "<scope>/<message id>:<fence>/", before the message id of each attempt in the turn.
  static std::string steeringAttemptPrefix(const Turn& turn);
  // The turn's run ended: its attempts are forgotten.
  void forgetAttempts(const std::string& prefix);

  // What is being steered now, for the scheduler's watches: the scopes with a pass, and the
  // controls in flight ("<scope>/<sequence>").
  const std::map<std::string, Future<void>>& passes() const { return m_passes; }
  const std::set<std::string>& controlsInFlight() const { return m_controlsInFlight; }

 private:
  // What offering one queued message to the turn came to.
  enum class Offer { ended, skipped, handedOff };
  // Reads, reserves and prepares the message and hands it to the turn when it may still steer;
  // `handedOff` is set once the turn has it.
  QCoro::Task<Offer> offerSteeringMessage(TurnPointer turn, std::string signal,
                                          std::string messageId, Completer<bool> native,
                                          bool& handedOff);
  QCoro::Task<void> reportSteeringControl(TurnPointer turn, RivuConversationControl control,
                                          RivuProjectConversationMessage message,
                                          std::string outcome, std::string detail);

  FoundationConversationScheduler& m_scheduler;
  std::map<std::string, Future<void>> m_passes;  // by scope
  std::set<std::string> m_attempts;
  std::set<std::string> m_controlsInFlight;
};

}  // namespace trevix

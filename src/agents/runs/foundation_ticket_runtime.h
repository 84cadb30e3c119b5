#pragma once

// The live runtime of one ticket run: each queued state and fragment goes at once to this Mac's
// own live turns and, at most once a second and always the newest, to the backend; cleared once,
// after the send in flight, with a last "completed" value shown locally.
//
// Lifetime: held by std::shared_ptr by its executor on the engine's event loop; sends in flight
// keep it alive until they end. The clock and log must outlive it.

#include "agents/turns/foundation_live_output_publisher.h"
#include "base/async/future.h"
#include "gateway/conversation/rivu_project_conversation_live_turn.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace trevix {

class DebugLog;

class FoundationTicketRuntime : public std::enable_shared_from_this<FoundationTicketRuntime> {
 public:
  static constexpr Duration kSendInterval = std::chrono::seconds(1);

  struct Setup {
    Clock* clock = nullptr;
    std::shared_ptr<DebugLog> log;
    std::string runId;
    // The live value of an activity and fragment with its sequence (the identity, ids, provider,
    // assistant messages and time filled in by the run).
    std::function<RivuProjectConversationLiveTurn(std::string activity,
                                                  std::optional<std::string> fragment,
                                                  std::int64_t sequence)>
        value;
    std::function<QCoro::Task<void>(RivuProjectConversationLiveTurn)> send;
    std::function<QCoro::Task<void>()> clear;
    std::function<void(RivuProjectConversationLiveTurn)> publishLocally;
  };

  explicit FoundationTicketRuntime(Setup setup);

  // Only the newest queued pair is flushed.
  void queue(std::string state, std::string fragment);
  // Drops a pending offer: nothing more goes to the backend until the runtime is cleared.
  void disposePublisher();
  // Once: the later calls give the same future. Never fails.
  Future<> clear(std::string visibleFragment);
  std::int64_t sequence() const { return m_sequence; }

  // The runtime state of a phase report and of a milestone key.
  static std::string stateOfPhase(std::string_view phase);
  static std::string stateOfMilestone(std::string_view key);

 private:
  void flush();
  QCoro::Task<void> performClear(std::string visibleFragment);
  static std::optional<std::string> nonEmpty(std::string text);

  Setup m_setup;
  std::optional<std::pair<std::string, std::string>> m_queued;  // state, fragment
  std::shared_ptr<FoundationLiveOutputPublisher<std::pair<std::string, std::string>>> m_publisher;
  std::optional<Future<>> m_sendInFlight;
  std::optional<Future<>> m_clearing;
  std::int64_t m_sequence = 0;
};

}  // namespace trevix

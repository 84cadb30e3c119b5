#pragma once

// The conversation scheduler's queue of work signals: a signal is the JSON text of one accepted
// user message (from the realtime ingress window or a local dispatch). The queue keeps at most one
// signal per message id, in acceptance order, and holds per-message retry back-off (on the Clock)
// and signals deferred until the next event. The scheduler claims from it; the queue itself never
// talks to the backend.
//
// Lifetime: the owner keeps the clock alive while the queue exists; the retry timer is cancelled
// when the queue is destroyed.

#include "base/time.h"
#include "base/value_fwd.h"
#include "models/rivu_project_conversation_message.h"

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace trevix {

class Clock;
class Timer;

// Reading work signals.
struct FoundationConversationWorkSignals {
  // The JSON object of a signal; none for anything else.
  static std::optional<Value> workSignalPayload(const std::string& signal);
  // The trimmed `messageId`; none when missing or blank.
  static std::optional<std::string> messageIdFromWorkSignal(const std::string& signal);
  // The user message a signal describes; none when a required key is missing or blank or the
  // generation is negative.
  static std::optional<RivuProjectConversationMessage> messageFromWorkSignal(
      const std::string& signal);
  // "<organization>/<project>/<conversation>/<ticket or "project">"; none without a payload.
  static std::optional<std::string> scopeForSignal(const std::string& signal);
  // Ascending queue order: dated before undated, then by time, message id and raw text.
  static int compareWorkSignals(const std::string& a, const std::string& b);
  // False only for the backend codes that a retry cannot mend.
  static bool shouldRetryWorkSignalFailure(const std::exception_ptr& error);

  // What a failed claim does with its signal.
  struct ClaimFailureOutcome {
    enum class Requeue { none, retry, deferUntilEvent };
    Requeue requeue = Requeue::none;
    bool removeMessage = false;  // retired work: every trace of the message goes
    bool log = true;             // retired work is expected and not logged
  };
  // `observedStop`: the signal's conversation is observed paused or stopping for its scope.
  static ClaimFailureOutcome claimFailureOutcome(const std::exception_ptr& error, bool hasSignal,
                                                 bool observedStop);

  // After a claim that returned no lease, whether the signal's message still waits for a host:
  // true (retry) only when the durable message has the signal's generation, still matches the
  // observed conversation's generation (when one was observed) and is "queued" or "claimed".
  static bool unclaimedSignalStillWaiting(
      const RivuProjectConversationMessage& fromSignal,
      const std::optional<RivuProjectConversationMessage>& durable,
      std::optional<std::int64_t> observedConversationGeneration);
};

// A message sent from this Mac's own interface while it hosts the project.
struct FoundationLocalConversationDispatch {
  RivuProjectConversationMessage message{};
  std::string requestedProvider{};

  // The signal text: the message's identifiers, body, attachments (when any), time, generation
  // (when set) and the provider, in that key order. No ticket or sketch target, so its scope ends
  // in "project".
  std::string workSignal() const;
};

class FoundationConversationWorkQueue {
 public:
  // Delays of the first, second, ... retry of one message; every later retry waits the last.
  static constexpr std::chrono::seconds kRetryDelays[] = {
      std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(5),
      std::chrono::seconds(15), std::chrono::seconds(30)};

  // `onRetryDue` runs (from the event loop) when the earliest retry due time has passed.
  FoundationConversationWorkQueue(Clock& clock, std::function<void()> onRetryDue);
  ~FoundationConversationWorkQueue();
  FoundationConversationWorkQueue(const FoundationConversationWorkQueue&) = delete;
  FoundationConversationWorkQueue& operator=(const FoundationConversationWorkQueue&) = delete;

  const std::vector<std::string>& pendingWorkSignals() const { return m_pending; }
  // What the queue read from the pending signal at `index` (parsed once, when it was queued).
  const std::optional<std::string>& pendingMessageIdAt(std::size_t index) const {
    return m_pendingKeys[index].messageId;
  }
  const std::optional<std::string>& pendingScopeAt(std::size_t index) const {
    return m_pendingKeys[index].scope;
  }
  const std::vector<std::string>& deferredWorkSignals() const { return m_deferred; }

  // Inserts the signal at its place; false when a signal of the same message id (or, without
  // one, the identical text) is already pending.
  bool enqueueWorkSignal(const std::string& signal);
  // The first pending signal whose scope is not `busy` and whose retry is ready; -1 when none.
  int nextClaimableSignalIndex(const std::function<bool(const std::string& scope)>& busy) const;
  // Takes the pending signal at `index` out of the queue.
  std::string takeWorkSignal(int index);

  // Counts a failed attempt, sets the message's due time by the back-off and queues the signal
  // again. Nothing when the signal has no message id.
  void retainWorkSignalForRetry(const std::string& signal);
  bool workSignalRetryReady(const std::string& signal) const;
  // (Re-)arms the one retry timer for the earliest due time still in the future.
  void scheduleWorkSignalRetry();
  std::optional<Instant> retryDueTime(const std::string& messageId) const;

  // Holds the signal until resumeDeferredWorkSignals (the next event).
  void deferWorkSignalUntilEvent(const std::string& signal);
  // Queues every deferred signal again, in the order they were deferred.
  void resumeDeferredWorkSignals();

  // Forgets the message's retries and drops its pending and deferred signals.
  void removePendingMessage(const std::string& messageId);
  // Drops the message's pending and deferred signals; its retries are kept.
  void dropWorkSignals(const std::string& messageId);

  // Cancels the retry timer and makes every later call do nothing.
  void dispose();

 private:
  // A pending signal as read once when queued: its order and identity.
  struct Queued {
    std::optional<Instant> time;
    std::string orderId;  // the message id's text form, or empty
    std::optional<std::string> messageId;
    std::optional<std::string> scope;
  };
  static Queued read(const std::string& signal);
  static bool before(const Queued& a, const std::string& textA, const Queued& b,
                     const std::string& textB);
  void erasePending(std::size_t index);
  bool retryReady(const std::optional<std::string>& messageId) const;

  Clock& m_clock;
  std::function<void()> m_onRetryDue;
  std::vector<std::string> m_pending;
  std::vector<Queued> m_pendingKeys;       // parallel to m_pending
  std::set<std::string> m_pendingIds;      // message ids of pending signals
  std::set<std::string> m_pendingTexts;    // pending signals without a message id
  std::vector<std::string> m_deferred;
  std::map<std::string, int> m_retryAttempts;
  std::map<std::string, Instant> m_retryDueTimes;
  std::unique_ptr<Timer> m_retryTimer;
  bool m_disposed = false;
};

}  // namespace trevix

#pragma once

// The live output of one conversation turn: the local copy (every change within 100 ms, to this
// machine's chat screens) and the remote copy (at most one write a second through a coalescing
// publisher, written again after 30 s of silence, to every other device). Fragments are cut to
// their last 16,000 characters. The turn's own state (its terminal flags, hand-off, steering
// hold, messages) is read through hooks, so the turn keeps one source of truth.
//
// Lifetime: held by std::shared_ptr by the active turn, on its event loop; its timers and the
// publisher's writes hold it weakly and stop when it goes. dispose() cancels both timers and the
// publisher; the clock and the debug log must outlive it.

#include "agents/turns/foundation_live_output_publisher.h"
#include "models/rivu_assistant_message.h"

#include <qcoro/qcorotask.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class Clock;
class DebugLog;
class Timer;

class FoundationConversationLiveOutput
    : public std::enable_shared_from_this<FoundationConversationLiveOutput> {
 public:
  static constexpr std::size_t kFragmentLimit = 16'000;
  static constexpr Duration kLocalInterval = std::chrono::milliseconds(100);
  static constexpr Duration kRemoteInterval = std::chrono::seconds(1);
  static constexpr Duration kRenewalAfter = std::chrono::seconds(30);

  struct LiveValue {
    std::string fragment;
    std::string state;
    friend bool operator==(const LiveValue&, const LiveValue&) = default;
  };
  // One remote write: the value, the next local live sequence and the messages it carries.
  struct RemoteWrite {
    LiveValue value;
    std::int64_t sequence = 0;
    std::vector<RivuAssistantMessage> assistantMessages;
  };

  struct Hooks {
    std::function<bool()> isEnded;       // finished, released or lease lost
    std::function<bool()> isStopping;    // cancelled or release requested
    std::function<bool()> isHandedOff;   // a proposal draft or an accepted ticket took over
    std::function<bool()> isCreatingTicket;
    std::function<bool()> isSketchToolRunning;
    std::function<bool()> steeringPublicationHeld;
    std::function<std::vector<RivuAssistantMessage>()> assistantMessages;
    // The local live turn for this value and messages, to the coordinator's local stream.
    std::function<void(const LiveValue&, const std::vector<RivuAssistantMessage>&)> publishLocal;
    // The remote write (`streamTurn`); its failure is logged and retried on the next tick.
    std::function<QCoro::Task<void>(RemoteWrite)> writeRemote;
  };

  static std::shared_ptr<FoundationConversationLiveOutput> create(Clock& clock, DebugLog& log,
                                                                  Hooks hooks);

  void queueRuntime(std::string activity, std::string text);
  void emitLocalRuntime();
  void flushRuntime(bool renew = false);
  void onFragmentTimer();
  void onLocalRuntimeTimer();
  // The run's closing steps: both timers and the publisher stop.
  void dispose();

  const std::optional<LiveValue>& currentValue() const { return m_current; }
  // The closing live turn of the run continues the same sequence.
  std::int64_t nextLocalLiveSequence() { return ++m_localLiveSequence; }

 private:
  FoundationConversationLiveOutput(Clock& clock, DebugLog& log, Hooks hooks);
  bool held() const;
  void startLocalTimer();
  void startFragmentTimer();
  static QCoro::Task<void> remoteWrite(std::weak_ptr<FoundationConversationLiveOutput> weak,
                                       LiveValue value);

  Clock& m_clock;
  DebugLog& m_log;
  Hooks m_hooks;
  std::optional<LiveValue> m_current;
  std::optional<LiveValue> m_lastOffered;
  std::optional<LiveValue> m_lastLocal;
  std::optional<Instant> m_lastPublish;
  std::int64_t m_localLiveSequence = 0;
  std::unique_ptr<Timer> m_fragmentTimer;
  std::unique_ptr<Timer> m_localTimer;
  std::shared_ptr<FoundationLiveOutputPublisher<LiveValue>> m_publisher;
  bool m_disposed = false;
};

}  // namespace trevix

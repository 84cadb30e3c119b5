/*
 * Paces a turn's activity and text updates into local and remote publications. queueRuntime()
 * stores the newest value in m_current, and both paths compare it with the value they last sent,
 * so values replaced between ticks are skipped. The local path calls its hook directly, while the
 * remote path goes through the publisher to remoteWrite(), which checks the turn's hooks again at
 * the time of writing.
 */
#include "agents/host/conversation/foundation_conversation_live_output.h"

#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"

#include <utility>

namespace trevix {

namespace {

// An unset hook counts as false.
bool liveHookSays(const std::function<bool()>& hook) {
  return hook && hook();
}

bool isWorkingActivity(const std::string& activity) {
  return activity == "thinking" || activity == "typing" || activity == "working";
}

}  // namespace

// The timer callbacks use weak_from_this(), which is empty unless a shared_ptr owns the object, so
// this is the way to make one.
std::shared_ptr<FoundationConversationLiveOutput> FoundationConversationLiveOutput::create(
    Clock& clock, DebugLog& log, Hooks hooks) {
  return std::shared_ptr<FoundationConversationLiveOutput>(
      new FoundationConversationLiveOutput(clock, log, std::move(hooks)));
}

FoundationConversationLiveOutput::FoundationConversationLiveOutput(Clock& clock, DebugLog& log,
                                                                   Hooks hooks)
    : m_clock(clock), m_log(log), m_hooks(std::move(hooks)) {}

bool FoundationConversationLiveOutput::held() const {
  return liveHookSays(m_hooks.steeringPublicationHeld);
}

void FoundationConversationLiveOutput::queueRuntime(std::string activity, std::string text) {
  if (m_disposed || liveHookSays(m_hooks.isEnded) || liveHookSays(m_hooks.isStopping)) return;
  if (liveHookSays(m_hooks.isHandedOff) && activity != "completed") return;
  // The sketch check comes first: with both hooks true, "typing" becomes "working" here, which the
  // next test turns into "creatingTicket".
  if (liveHookSays(m_hooks.isSketchToolRunning)) activity = "working";
  if (liveHookSays(m_hooks.isCreatingTicket) && isWorkingActivity(activity)) {
    activity = "creatingTicket";
  }
  // A text of at most that many bytes has at most that many UTF-16 units: no count needed.
  if (text.size() > kFragmentLimit && text::utf16Length(text) > kFragmentLimit) {
    text = text::utf16Suffix(text, kFragmentLimit);
  }
  m_current = LiveValue{.fragment = std::move(text), .state = std::move(activity)};
  if (held()) return;  // the value waits for the next call or tick
  // With no timer running the value goes out at once; otherwise the tick picks up whatever
  // m_current holds by then.
  if (!m_localTimer) {
    emitLocalRuntime();
    startLocalTimer();
  }
  if (!m_fragmentTimer) {
    flushRuntime();
    startFragmentTimer();
  }
}

void FoundationConversationLiveOutput::startLocalTimer() {
  m_localTimer = m_clock.singleShot(kLocalInterval, [weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->onLocalRuntimeTimer();
  });
}

void FoundationConversationLiveOutput::startFragmentTimer() {
  m_fragmentTimer = m_clock.singleShot(kRemoteInterval, [weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->onFragmentTimer();
  });
}

void FoundationConversationLiveOutput::onLocalRuntimeTimer() {
  m_localTimer.reset();
  if (m_disposed || liveHookSays(m_hooks.isEnded)) return;
  // During a hold the emit does nothing and the values still differ, so the timer retries every
  // 100 ms. Once they match it stays unset, and the next queueRuntime() emits without delay.
  if (m_current != m_lastLocal) {
    emitLocalRuntime();
    startLocalTimer();
  }
}

void FoundationConversationLiveOutput::emitLocalRuntime() {
  if (held() || !m_current || m_current == m_lastLocal) return;
  m_lastLocal = m_current;
  if (m_hooks.publishLocal) {
    m_hooks.publishLocal(*m_current,
                         m_hooks.assistantMessages ? m_hooks.assistantMessages()
                                                   : std::vector<RivuAssistantMessage>{});
  }
}

void FoundationConversationLiveOutput::onFragmentTimer() {
  m_fragmentTimer.reset();
  if (m_disposed || liveHookSays(m_hooks.isEnded)) return;
  if (m_current == m_lastOffered) {
    // An unchanged value is written again once 30 s have passed since the last finished write. A
    // renewal empties m_lastPublish, so no second one starts before a write has finished.
    if (m_lastPublish && m_clock.now() - *m_lastPublish >= kRenewalAfter) flushRuntime(true);
  } else {
    flushRuntime();
  }
  // Unlike the local timer, this one restarts even when nothing changed, because renewals depend
  // on its ticks.
  startFragmentTimer();
}

void FoundationConversationLiveOutput::flushRuntime(bool renew) {
  if (!m_current || (!renew && m_current == m_lastOffered)) return;
  if (liveHookSays(m_hooks.isStopping) || held()) return;
  if (renew) m_lastPublish.reset();
  // The value is marked before it is written; a failed or held write clears the mark so that a
  // later tick offers it again.
  m_lastOffered = m_current;
  if (!m_publisher) {
    const std::weak_ptr<FoundationConversationLiveOutput> weak = weak_from_this();
    m_publisher = FoundationLiveOutputPublisher<LiveValue>::create(
        m_clock, [weak](LiveValue value) { return remoteWrite(weak, std::move(value)); },
        [weak](std::exception_ptr error) {
          const auto self = weak.lock();
          if (!self) return;
          self->m_lastOffered.reset();  // the next fragment tick offers the value again
          self->m_log.failure("Trevix Rivu live conversation publication failed", error);
        },
        kRemoteInterval);
  }
  m_publisher->offer(*m_current);
}

QCoro::Task<void> FoundationConversationLiveOutput::remoteWrite(
    std::weak_ptr<FoundationConversationLiveOutput> weak, LiveValue value) {
  RemoteWrite write;
  std::function<QCoro::Task<void>(RemoteWrite)> writeRemote;
  {
    // The strong reference ends with this block, so a slow write does not keep the object alive.
    // The hook is copied out because the object may be gone while the write runs.
    const auto self = weak.lock();
    if (!self || self->m_disposed) co_return;
    if (self->held()) {
      self->m_lastOffered.reset();  // offered again once the hold ends
      co_return;
    }
    if (liveHookSays(self->m_hooks.isEnded) || liveHookSays(self->m_hooks.isStopping)) co_return;
    if (liveHookSays(self->m_hooks.isHandedOff) && value.state != "completed") co_return;
    // The sequence number is taken here and not on offer, so a value replaced while waiting in the
    // publisher uses none.
    write = RemoteWrite{.value = std::move(value),
                        .sequence = ++self->m_localLiveSequence,
                        .assistantMessages = self->m_hooks.assistantMessages
                                                 ? self->m_hooks.assistantMessages()
                                                 : std::vector<RivuAssistantMessage>{}};
    writeRemote = self->m_hooks.writeRemote;
  }
  if (writeRemote) co_await writeRemote(std::move(write));
  // Reached only when the write did not throw, so a failure does not count as a publication.
  if (const auto self = weak.lock()) self->m_lastPublish = self->m_clock.now();
}

void FoundationConversationLiveOutput::dispose() {
  // The flag makes queueRuntime(), late ticks and writes that have not begun return early.
  m_disposed = true;
  m_fragmentTimer.reset();
  m_localTimer.reset();
  if (m_publisher) m_publisher->dispose();
}

}  // namespace trevix

/*
 * Queues completed assistant messages and publishes them in bounded batches. accept filters and
 * queues, then starts flush, which runs a single drain at a time over the shared pending list. A
 * message leaves that list only after its batch was published, so a failed publish keeps it for a
 * later flush.
 */
#include "agents/turns/foundation_assistant_history.h"

#include "base/log.h"
#include "base/text.h"
#include "base/value.h"

#include <algorithm>

namespace trevix {

namespace {

std::string historyVersionOf(const RivuAssistantMessage& message) {
  // Sequence is not part of the version: a published message that returns with only a new sequence
  // is not sent again.
  return message.phase + ":" + message.text;
}

bool sameHistoryMessage(const RivuAssistantMessage& a, const RivuAssistantMessage& b) {
  return a.id == b.id && a.sequence == b.sequence && a.text == b.text && a.phase == b.phase &&
         a.completed == b.completed;
}

}  // namespace

std::shared_ptr<FoundationAssistantHistory> FoundationAssistantHistory::create(Publish publish,
                                                                               DebugLog& log) {
  // Shared ownership is required, since flush calls shared_from_this.
  return std::shared_ptr<FoundationAssistantHistory>(
      new FoundationAssistantHistory(std::move(publish), log));
}

FoundationAssistantHistory::FoundationAssistantHistory(Publish publish, DebugLog& log)
    : m_publish(std::move(publish)), m_log(log) {}

std::size_t FoundationAssistantHistory::encodedSize(const RivuAssistantMessage& message) {
  Value entry = Value::object();
  entry["id"] = message.id;
  entry["sequence"] = message.sequence;
  entry["text"] = message.text;
  entry["phase"] = message.phase;
  entry["completed"] = message.completed;
  return entry.dump().size();
}

void FoundationAssistantHistory::accept(const std::vector<RivuAssistantMessage>& messages) {
  for (const RivuAssistantMessage& message : messages) {
    if (!message.completed || text::isBlank(message.text)) continue;
    const auto published = m_published.find(message.id);
    if (published != m_published.end() && published->second == historyVersionOf(message)) {
      continue;
    }
    const auto pending = std::find_if(m_pending.begin(), m_pending.end(),
                                      [&message](const auto& held) { return held.id == message.id; });
    if (pending != m_pending.end()) {
      *pending = message;  // a newer version keeps the older one's place
    } else {
      m_pending.push_back(message);
    }
  }
  const Future<void> flushing = flush();
  // The weak pointer keeps this callback from prolonging the history's life. A failure is only
  // logged, as the messages are still pending.
  flushing.whenDone([weak = weak_from_this(), flushing] {
    const auto self = weak.lock();
    if (!self || !flushing.hasError()) return;
    self->m_log.failure("Trevix Rivu assistant history awaits recovery", flushing.error());
  });
}

Future<void> FoundationAssistantHistory::flush() {
  // While a drain runs, callers get its future; its loop also picks up messages queued in the
  // meantime.
  if (!m_drain) {
    Future<void> running = toFuture(drain(shared_from_this()));
    // Registered after m_drain is set, so that a drain that already ended clears it.
    m_drain = running;
    running.whenDone([weak = weak_from_this(), running] {
      const auto self = weak.lock();
      // The comparison ensures that a finished drain clears only itself, not a successor.
      if (self && self->m_drain && *self->m_drain == running) self->m_drain.reset();
    });
    return running;
  }
  return *m_drain;
}

std::vector<RivuAssistantMessage> FoundationAssistantHistory::nextBatch() const {
  std::vector<RivuAssistantMessage> batch;
  std::size_t total = 0;
  for (const RivuAssistantMessage& message : m_pending) {
    if (batch.size() == kMaximumBatchMessages) break;
    const std::size_t size = encodedSize(message);
    // The first message is taken whatever its size. Otherwise an oversized one would yield empty
    // batches and drain would never finish.
    if (!batch.empty() && total + size > kMaximumBatchBytes) break;
    total += size;
    batch.push_back(message);
  }
  return batch;
}

QCoro::Task<void> FoundationAssistantHistory::drain(
    std::shared_ptr<FoundationAssistantHistory> self) {
  while (!self->m_pending.empty()) {
    std::vector<RivuAssistantMessage> batch = self->nextBatch();
    // accept may change m_pending during this wait, so the batch is a copy. A failure leaves the
    // loop here, before anything is marked as published.
    co_await self->m_publish(batch);
    for (const RivuAssistantMessage& saved : batch) {
      self->m_published[saved.id] = historyVersionOf(saved);
      // A version accepted meanwhile stays pending for the next pass.
      const auto pending =
          std::find_if(self->m_pending.begin(), self->m_pending.end(),
                       [&saved](const auto& held) { return sameHistoryMessage(held, saved); });
      if (pending != self->m_pending.end()) self->m_pending.erase(pending);
    }
  }
}

}  // namespace trevix

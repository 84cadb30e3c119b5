/*
 * Reads JSON work signals for conversation messages and keeps those waiting to be claimed in a
 * sorted queue without duplicates. The queue parses a signal once on entry and keeps the result
 * beside its text, so ordering, busy checks and retry checks need no second parse. A claim picks
 * an index and takes the signal out; a failed one comes back with a growing delay or is parked
 * until the owner resumes the parked signals. Retry state is held by message id apart from the
 * queue, so it survives a take. Sorted order, scope and retry rules are each used in more than one
 * place and must stay in agreement.
 */
#include "agents/host/conversation/foundation_conversation_work_queue.h"

#include "agents/host/conversation/conversation_values_p.h"
#include "base/clock.h"
#include "base/text.h"
#include "base/value.h"
#include "gateway/core/rivu_foundation_exception.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>
#include <utility>

namespace trevix {
namespace {

using internal::conversationField;
using internal::conversationTextForm;

// The trimmed text form of a payload key; none when absent or blank.
std::optional<std::string> workSignalText(const Value& payload, std::string_view key) {
  auto text = conversationTextForm(conversationField(payload, key));
  if (!text) return std::nullopt;
  std::string trimmed = text::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// The generation as an integer: absent is none, a text or number that is no integer is refused.
struct WorkSignalGeneration {
  std::optional<std::int64_t> value;
  // Tells a refused generation from an absent one, since both leave the value empty.
  bool valid = true;
};

// A missing or blank generation is valid and empty, so callers need to look at both fields.
WorkSignalGeneration workSignalGeneration(const Value& payload) {
  const auto text = workSignalText(payload, "conversationGeneration");
  if (!text) return {};
  std::int64_t parsed = 0;
  const char* end = text->data() + text->size();
  const auto [ptr, ec] = std::from_chars(text->data(), end, parsed);
  // The whole text has to be used up: "12" gives 12, while "12a" and "3.0" stop early and are
  // refused. Negative and overflowing numbers are refused too.
  if (ec != std::errc() || ptr != end || parsed < 0) return {.value = std::nullopt, .valid = false};
  return {.value = parsed, .valid = true};
}

std::optional<Instant> workSignalTime(const std::optional<Value>& payload) {
  if (!payload) return std::nullopt;
  const auto text = workSignalText(*payload, "createdAtIso8601");
  return text ? parseIso8601(*text) : std::nullopt;
}

// The id is left untrimmed because it serves only as a sort key. A missing id becomes the empty
// string and so sorts before the others.
std::string workSignalMessageIdOrEmpty(const std::optional<Value>& payload) {
  if (!payload) return {};
  return conversationTextForm(conversationField(*payload, "messageId")).value_or(std::string());
}

int workSignalThreeWay(auto a, auto b) { return a < b ? -1 : (b < a ? 1 : 0); }

}  // namespace

// Text that does not parse, and JSON that is not an object, both give none, so the readers below
// can look up keys without checking the shape again.
std::optional<Value> FoundationConversationWorkSignals::workSignalPayload(
    const std::string& signal) {
  auto value = tryParseJson(signal);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

std::optional<std::string> FoundationConversationWorkSignals::messageIdFromWorkSignal(
    const std::string& signal) {
  const auto payload = workSignalPayload(signal);
  return payload ? workSignalText(*payload, "messageId") : std::nullopt;
}

// Rebuilds a queued user message from the signal alone. The three scope ids, the message id and
// the creation time are required; provider, generation and targets may be absent. The creation
// time also fills the update time.
std::optional<RivuProjectConversationMessage>
FoundationConversationWorkSignals::messageFromWorkSignal(const std::string& signal) {
  const auto payload = workSignalPayload(signal);
  if (!payload) return std::nullopt;
  const auto organizationId = workSignalText(*payload, "organizationId");
  const auto projectId = workSignalText(*payload, "projectId");
  const auto conversationId = workSignalText(*payload, "conversationId");
  const auto messageId = workSignalText(*payload, "messageId");
  const auto createdAt = workSignalText(*payload, "createdAtIso8601");
  const auto generation = workSignalGeneration(*payload);
  if (!organizationId || !projectId || !conversationId || !messageId || !createdAt ||
      !generation.valid) {
    return std::nullopt;
  }
  std::vector<RivuAttachment> attachments;
  if (const Value* list = conversationField(*payload, "attachments"); list && list->is_array()) {
    for (const Value& entry : *list) {
      // An entry that cannot be read is skipped without rejecting the message, so the list can end
      // up shorter than the one sent.
      if (auto attachment = RivuAttachment::tryFromObject(entry)) {
        attachments.push_back(std::move(*attachment));
      }
    }
  }
  auto body = workSignalText(*payload, "body");
  // A message needs a body or at least one readable attachment; a blank body counts as none.
  if (!body && attachments.empty()) return std::nullopt;
  RivuProjectConversationMessage message;
  message.id = *messageId;
  message.organizationId = *organizationId;
  message.projectId = *projectId;
  message.conversationId = *conversationId;
  message.author = "user";
  message.body = body.value_or(std::string());
  message.createdAtIso8601 = *createdAt;
  message.updatedAtIso8601 = *createdAt;
  message.dispatchState = "queued";
  message.provider = workSignalText(*payload, "requestedProvider");
  message.conversationGeneration = generation.value;
  message.targetTicketId = workSignalText(*payload, "targetTicketId");
  message.targetSketchId = workSignalText(*payload, "targetSketchId");
  message.attachments = std::move(attachments);
  return message;
}

// Names the lane a signal belongs to, such as "o1/p1/c1/t7" for ticket t7 or "o1/p1/c1/project"
// without a ticket. Missing ids leave empty parts instead of failing. The queue's read() builds
// the same string, so both must change together.
std::optional<std::string> FoundationConversationWorkSignals::scopeForSignal(
    const std::string& signal) {
  const auto payload = workSignalPayload(signal);
  if (!payload) return std::nullopt;
  const auto part = [&](std::string_view key) {
    return workSignalText(*payload, key).value_or(std::string());
  };
  return part("organizationId") + "/" + part("projectId") + "/" + part("conversationId") + "/" +
         workSignalText(*payload, "targetTicketId").value_or("project");
}

// Signals with a readable time come first, earliest first; ties fall to the message id and then to
// the full text, so 0 means identical texts. The queue's before() has to give the same order.
int FoundationConversationWorkSignals::compareWorkSignals(const std::string& a,
                                                          const std::string& b) {
  const auto payloadA = workSignalPayload(a);
  const auto payloadB = workSignalPayload(b);
  const auto timeA = workSignalTime(payloadA);
  const auto timeB = workSignalTime(payloadB);
  if (timeA.has_value() != timeB.has_value()) return timeA ? -1 : 1;
  if (timeA && *timeA != *timeB) return *timeA < *timeB ? -1 : 1;
  if (const int byId =
          workSignalThreeWay(workSignalMessageIdOrEmpty(payloadA), workSignalMessageIdOrEmpty(payloadB));
      byId != 0) {
    return byId;
  }
  return workSignalThreeWay(a, b);
}

// The error must not be null, because rethrowing a null exception pointer is undefined. Only a
// foundation exception with a listed code is final; every other exception counts as retryable.
bool FoundationConversationWorkSignals::shouldRetryWorkSignalFailure(
    const std::exception_ptr& error) {
  static constexpr std::array<std::string_view, 8> kFinalCodes = {
      "aborted",          "already-exists",     "data-loss",
      "invalid-argument", "not-found",          "permission-denied",
      "selected-agent-backend-unavailable",     "conversation-work-retired"};
  try {
    std::rethrow_exception(error);
  } catch (const RivuFoundationException& failure) {
    return std::find(kFinalCodes.begin(), kFinalCodes.end(), failure.code()) == kFinalCodes.end();
  } catch (...) {
    return true;
  }
}

// Combines the retry rule with what the caller saw during the claim. Without a signal there is
// nothing to requeue, whatever the error.
FoundationConversationWorkSignals::ClaimFailureOutcome
FoundationConversationWorkSignals::claimFailureOutcome(const std::exception_ptr& error,
                                                       bool hasSignal, bool observedStop) {
  std::string code;
  try {
    std::rethrow_exception(error);
  } catch (const RivuFoundationException& failure) {
    code = failure.code();
  } catch (...) {
  }
  ClaimFailureOutcome outcome;
  if (shouldRetryWorkSignalFailure(error) && hasSignal) {
    // A deferred claim waits for an event only if a stop was observed; otherwise it takes the
    // timed retry like other retryable failures.
    outcome.requeue = code == "conversation-work-deferred" && observedStop
                          ? ClaimFailureOutcome::Requeue::deferUntilEvent
                          : ClaimFailureOutcome::Requeue::retry;
  }
  // Retired work is also on the final list, so it is never requeued here; its message is removed
  // and nothing is logged.
  if (code == "conversation-work-retired") {
    outcome.removeMessage = true;
    outcome.log = false;
  }
  return outcome;
}

// Compares the signal with the stored message. An absent generation counts as 0 on both sides, so
// a signal without one matches a stored 0. If the observed generation is 2 and the stored one is
// 1, the answer is false even when signal and store agree.
bool FoundationConversationWorkSignals::unclaimedSignalStillWaiting(
    const RivuProjectConversationMessage& fromSignal,
    const std::optional<RivuProjectConversationMessage>& durable,
    std::optional<std::int64_t> observedConversationGeneration) {
  if (!durable) return false;
  const std::int64_t generation = durable->conversationGeneration.value_or(0);
  if (generation != fromSignal.conversationGeneration.value_or(0)) return false;
  if (observedConversationGeneration && generation != *observedConversationGeneration) {
    return false;
  }
  return durable->dispatchState == "queued" || durable->dispatchState == "claimed";
}

// Writes the form that messageFromWorkSignal reads, so the key names must match on both sides. The
// provider comes from the dispatch itself, not from the message.
std::string FoundationLocalConversationDispatch::workSignal() const {
  Value payload = Value::object();
  payload["organizationId"] = message.organizationId;
  payload["projectId"] = message.projectId;
  payload["conversationId"] = message.conversationId;
  payload["messageId"] = message.id;
  payload["body"] = message.body;
  if (!message.attachments.empty()) {
    Value list = Value::array();
    for (const RivuAttachment& attachment : message.attachments) list.push_back(attachment.toMap());
    payload["attachments"] = std::move(list);
  }
  payload["createdAtIso8601"] = message.createdAtIso8601;
  if (message.conversationGeneration) {
    payload["conversationGeneration"] = *message.conversationGeneration;
  }
  payload["requestedProvider"] = requestedProvider;
  return toJson(payload);
}

FoundationConversationWorkQueue::FoundationConversationWorkQueue(Clock& clock,
                                                                 std::function<void()> onRetryDue)
    : m_clock(clock), m_onRetryDue(std::move(onRetryDue)) {}

FoundationConversationWorkQueue::~FoundationConversationWorkQueue() = default;

// Collects what sorting, duplicate checks and claiming need. Text that is no JSON object still
// gives an entry, with no time, id or scope, and can be queued by its text.
FoundationConversationWorkQueue::Queued FoundationConversationWorkQueue::read(
    const std::string& signal) {
  const auto payload = FoundationConversationWorkSignals::workSignalPayload(signal);
  Queued queued{.time = workSignalTime(payload),
                .orderId = workSignalMessageIdOrEmpty(payload),
                .messageId = payload ? workSignalText(*payload, "messageId") : std::nullopt,
                .scope = std::nullopt};
  if (payload) {
    const auto part = [&payload](std::string_view key) {
      return workSignalText(*payload, key).value_or(std::string());
    };
    queued.scope = part("organizationId") + "/" + part("projectId") + "/" +
                   part("conversationId") + "/" +
                   workSignalText(*payload, "targetTicketId").value_or("project");
  }
  return queued;
}

// compareWorkSignals over what was read once.
bool FoundationConversationWorkQueue::before(const Queued& a, const std::string& textA,
                                             const Queued& b, const std::string& textB) {
  // The order is strict: equal entries give false both ways, which the binary search in
  // enqueueWorkSignal relies on.
  if (a.time.has_value() != b.time.has_value()) return a.time.has_value();
  if (a.time && *a.time != *b.time) return *a.time < *b.time;
  if (a.orderId != b.orderId) return a.orderId < b.orderId;
  return textA < textB;
}

// Returns false when the signal is already pending. With a message id the id alone decides, so a
// second signal for the same message is dropped even if its body differs; without one the exact
// text decides.
bool FoundationConversationWorkQueue::enqueueWorkSignal(const std::string& signal) {
  Queued queued = read(signal);
  const bool duplicate = queued.messageId ? m_pendingIds.contains(*queued.messageId)
                                          : m_pendingTexts.contains(signal);
  if (duplicate) return false;
  // The queue is kept sorted, so the new signal goes after every one that does not sort later.
  std::size_t low = 0;
  std::size_t high = m_pending.size();
  while (low < high) {
    // With times 1, 3, 5 pending and 4 arriving, the middle is index 1 and low becomes 2; then 4
    // sorts before 5, high becomes 2, and the signal goes in at index 2.
    const std::size_t middle = low + (high - low) / 2;
    if (before(queued, signal, m_pendingKeys[middle], m_pending[middle])) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  if (queued.messageId) {
    m_pendingIds.insert(*queued.messageId);
  } else {
    m_pendingTexts.insert(signal);
  }
  // Texts and keys are parallel vectors, so both inserts must use the same position. The key is
  // moved last because the id is still needed above.
  m_pending.insert(m_pending.begin() + static_cast<std::ptrdiff_t>(low), signal);
  m_pendingKeys.insert(m_pendingKeys.begin() + static_cast<std::ptrdiff_t>(low),
                       std::move(queued));
  return true;
}

// The lookup sets are cleared before the vectors, since the id is a reference into the key about
// to be erased. A leftover set entry would block the same signal from being queued again.
void FoundationConversationWorkQueue::erasePending(std::size_t index) {
  if (const auto& messageId = m_pendingKeys[index].messageId) {
    m_pendingIds.erase(*messageId);
  } else {
    m_pendingTexts.erase(m_pending[index]);
  }
  m_pending.erase(m_pending.begin() + static_cast<std::ptrdiff_t>(index));
  m_pendingKeys.erase(m_pendingKeys.begin() + static_cast<std::ptrdiff_t>(index));
}

// Returns the first signal in sorted order whose scope is free and whose retry time has come, or
// -1. One without a scope skips the busy check, as does every signal when no check is given. The
// index holds only until the queue next changes.
int FoundationConversationWorkQueue::nextClaimableSignalIndex(
    const std::function<bool(const std::string& scope)>& busy) const {
  for (std::size_t i = 0; i < m_pending.size(); ++i) {
    const auto& scope = m_pendingKeys[i].scope;
    if (scope && busy && busy(*scope)) continue;
    if (!retryReady(m_pendingKeys[i].messageId)) continue;
    return static_cast<int>(i);
  }
  return -1;
}

std::string FoundationConversationWorkQueue::takeWorkSignal(int index) {
  // An index of -1 turns into a huge size, so at() throws instead of reading out of bounds. The
  // text is copied before its entry is erased.
  std::string signal = m_pending.at(static_cast<std::size_t>(index));
  erasePending(static_cast<std::size_t>(index));
  return signal;
}

// Call this after the signal was taken; while it is still pending, the enqueue below finds a
// duplicate and only the retry state changes. A signal without a message id is not kept, because
// attempts and due times are stored by id.
void FoundationConversationWorkQueue::retainWorkSignalForRetry(const std::string& signal) {
  if (m_disposed) return;
  const auto messageId = FoundationConversationWorkSignals::messageIdFromWorkSignal(signal);
  if (!messageId) return;
  constexpr int kLastDelay = static_cast<int>(std::size(kRetryDelays)) - 1;
  const auto found = m_retryAttempts.find(*messageId);
  // The attempt count picks the delay and stops at the last one. With three delays, failures would
  // use indexes 0, 1, 2, 2 and the stored count would stay at 3.
  const int failed = std::min(found == m_retryAttempts.end() ? 0 : found->second, kLastDelay);
  m_retryAttempts[*messageId] = failed + 1;
  m_retryDueTimes[*messageId] = m_clock.now() + kRetryDelays[failed];
  // The due time must be set and the signal pending before scheduling, because the scheduler looks
  // only at pending signals and their due times.
  enqueueWorkSignal(signal);
  scheduleWorkSignalRetry();
}

bool FoundationConversationWorkQueue::workSignalRetryReady(const std::string& signal) const {
  return retryReady(FoundationConversationWorkSignals::messageIdFromWorkSignal(signal));
}

bool FoundationConversationWorkQueue::retryReady(const std::optional<std::string>& messageId) const {
  if (!messageId) return true;
  const auto due = m_retryDueTimes.find(*messageId);
  // A message with no due time is ready at once, and a due time equal to now already counts as
  // reached.
  return due == m_retryDueTimes.end() || due->second <= m_clock.now();
}

std::optional<Instant> FoundationConversationWorkQueue::retryDueTime(
    const std::string& messageId) const {
  const auto due = m_retryDueTimes.find(messageId);
  if (due == m_retryDueTimes.end()) return std::nullopt;
  return due->second;
}

// Keeps one timer, for the earliest due time still ahead. At time 100 with due times 90, 130 and
// 110, it fires after 10. Later due times get a timer when this method next runs.
void FoundationConversationWorkQueue::scheduleWorkSignalRetry() {
  m_retryTimer.reset();
  if (m_disposed) return;
  const Instant now = m_clock.now();
  std::optional<Instant> earliest;
  for (const Queued& queued : m_pendingKeys) {
    const auto& messageId = queued.messageId;
    if (!messageId) continue;
    const auto due = m_retryDueTimes.find(*messageId);
    // Signals already due are claimable, so they need no wake-up; the comparison mirrors
    // retryReady.
    if (due == m_retryDueTimes.end() || due->second <= now) continue;
    if (!earliest || due->second < *earliest) earliest = due->second;
  }
  if (!earliest) return;
  m_retryTimer = m_clock.singleShot(*earliest - now, [this] {
    // The timer is cleared before the callback, since the callback may schedule a new one that a
    // later reset would cancel.
    m_retryTimer.reset();
    if (m_onRetryDue) m_onRetryDue();
  });
}

// Parked signals are outside the sorted queue and have no timer, so they wait for
// resumeDeferredWorkSignals. The same text is parked once.
void FoundationConversationWorkQueue::deferWorkSignalUntilEvent(const std::string& signal) {
  if (m_disposed) return;
  if (std::find(m_deferred.begin(), m_deferred.end(), signal) == m_deferred.end()) {
    m_deferred.push_back(signal);
  }
}

void FoundationConversationWorkQueue::resumeDeferredWorkSignals() {
  if (m_disposed) return;
  // The list is emptied before the signals are queued again. Enqueueing sorts them and drops any
  // whose message is already pending; an earlier due time still applies.
  auto deferred = std::exchange(m_deferred, {});
  for (const std::string& signal : deferred) enqueueWorkSignal(signal);
}

// Forgets the retry history as well, so the message would start again from the first delay.
// dropWorkSignals on its own keeps that history.
void FoundationConversationWorkQueue::removePendingMessage(const std::string& messageId) {
  m_retryAttempts.erase(messageId);
  m_retryDueTimes.erase(messageId);
  dropWorkSignals(messageId);
}

void FoundationConversationWorkQueue::dropWorkSignals(const std::string& messageId) {
  const auto sameMessage = [&](const std::string& signal) {
    return FoundationConversationWorkSignals::messageIdFromWorkSignal(signal) == messageId;
  };
  // Walking backwards keeps the remaining indexes right while entries are erased.
  for (std::size_t i = m_pending.size(); i-- > 0;) {
    if (m_pendingKeys[i].messageId == messageId) erasePending(i);
  }
  // Parked signals have no stored keys, so their ids are read from the text again.
  std::erase_if(m_deferred, sameMessage);
  // The dropped signal may be the one the timer was waiting for, so the earliest due time is
  // worked out anew.
  scheduleWorkSignalRetry();
}

// Afterwards retaining, deferring and resuming do nothing and no timer is armed. Pending signals
// stay in place, and enqueueWorkSignal and takeWorkSignal do not look at the flag.
void FoundationConversationWorkQueue::dispose() {
  m_disposed = true;
  m_retryTimer.reset();
}

}  // namespace trevix

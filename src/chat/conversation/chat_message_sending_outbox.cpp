// The conversation outbox of ChatMessageSending: a failed row kept visible and saved, the saved
// rows a feed page settles, the rows it leaves unsent sent again, and retries of failed rows.

#include "base/enum_names.h"
#include "base/log.h"
#include "chat/conversation/chat_conversation_caches.h"
#include "chat/conversation/chat_message_sending.h"
#include "chat/conversation/chat_message_sending_p.h"
#include "chat/conversation/chat_provider_core.h"
#include "chat/conversation/conversation_delivery.h"
#include "gateway/core/rivu_failures.h"
#include "shell/adapters/chat_context_adapter.h"

#include <exception>
#include <utility>

namespace trevix {

using chat_message_sending::sentRowIn;

namespace {

// Keeps messages that did not reach the backend from being lost, using two places: the confirmed
// conversation state for what is shown and ConversationOutbox for what is saved. retainFailedSend
// writes to both, while recoverOutbox and retryMessage go the other way and pass a row back into
// sendMessage as its retryingMessage. Two members prevent double sends: m_dispatchedMessageIds for
// recovered rows and m_retriesInFlight for retries. Code that needs the provider after a wait
// locks it again first, because it may be gone by then.
QCoro::Task<void> sendIgnoringState(QCoro::Task<RivuMessageDeliveryState> send) {
  co_await std::move(send);
}

}  // namespace

// The row is shown as failed only while its conversation and project are still selected and no
// clear covers it; the save is attempted either way, so leaving the conversation does not lose the
// text. The returned state can differ from failed when the backend turns out to hold the message.
QCoro::Task<ChatMessageSending::SendOutcome> ChatMessageSending::retainFailedSend(SendPtr send) {
  const auto guard = m_core.guard(this);
  send->retainedFailure = true;
  RivuMessage failedRow = projectMessage(*send, nullptr);
  failedRow.deliveryState = RivuMessageDeliveryState::failed;
  if (!m_core.isDisposed() && m_core.confirmed().selectedConversationId() == send->conversationId &&
      m_core.confirmed().selectedProjectId() == send->projectId &&
      survivesClear(m_core.confirmed(), send->optimisticRow)) {
    // The confirmed state, not a prediction: the failed row stays when the prediction goes.
    m_core.updateConfirmed([&send, &failedRow](const ConversationState& state) {
      const RivuMessage* held = sentRowIn(state, send->clientMessageId);
      RivuMessage projected = projectMessage(*send, held);
      // A sequence means the backend accepted the row even though the send reported an error, for
      // example when the reply was lost. The exception is a retry whose held row still has the old
      // failed revision: that sequence belongs to the earlier attempt and proves nothing about
      // this one.
      if (held && held->conversationSequence && !send->stillReplacing(*held)) {
        projected.deliveryState = held->deliveryState;  // the backend already holds it
      } else {
        projected.deliveryState = ConversationDelivery::effectiveDeliveryState(
            held ? std::optional(held->deliveryState) : std::nullopt,
            RivuMessageDeliveryState::failed);
      }
      // Carries the merged row out of the update, so that the row saved below and the state
      // returned agree with what is shown.
      failedRow = projected;
      return state.copyWith(
          {.messages = ConversationDelivery::upsertMessage(state.messages(), projected)});
    });
  }
  QCoro::Task<void> saving = persistOutgoingRow(send, failedRow);
  co_await std::move(saving);
  if (auto self = guard.lock()) m_caches.persistClientCache();
  co_return SendOutcome{send->currentAttachments, failedRow.deliveryState};
}

// Does nothing without a cache, an account or a live provider. The feed generation and the clear
// check are read before the wait, so the outbox gets the values that held when the save began.
QCoro::Task<void> ChatMessageSending::persistOutgoingRow(SendPtr send, RivuMessage row) {
  if (!m_core.cacheEnabled() || m_core.isDisposed() || send->accountId.empty()) co_return;
  const auto guard = m_core.guard(this);
  // Copied first because the row is moved into the outbox request before the id is needed again.
  const std::string id = row.id;
  ConversationOutbox::OutgoingRow outgoing{
      .accountId = send->accountId,
      .projectId = send->projectId,
      .conversationId = send->conversationId,
      .row = std::move(row),
      .feedGeneration = m_core.feedGenerationOf(send->conversationId),
      .survivesClear = survivesClear(m_core.confirmed(), send->optimisticRow)};
  QCoro::Task<bool> saving = m_outbox.persistOutgoingRow(std::move(outgoing));
  const bool saved = co_await std::move(saving);
  if (auto self = guard.lock(); self && saved) m_caches.noteRestoredOutboxRow(id);
}

void ChatMessageSending::removeSavedRows(const std::string& conversationId,
                                         std::set<std::string> ids) {
  // The project is taken from the current selection, so the conversation must belong to the
  // selected project. The removal runs on its own and the caller does not wait for it.
  const std::string accountId = m_core.context()->accountId();
  if (ids.empty() || accountId.empty() || !m_core.services().clientCache) return;
  launch(m_outbox.removeSaved(accountId, m_core.confirmed().selectedProjectId(), conversationId,
                              std::move(ids)),
         "clean up the conversation outbox");
}

void ChatMessageSending::recoverOutbox(const std::string& conversationId,
                                       const RivuConversationFeedPage& page) {
  // A page that arrives after the user has switched conversations says nothing about the rows now
  // held, so it is dropped.
  if (m_core.isDisposed() || m_core.confirmed().selectedConversationId() != conversationId) {
    return;
  }
  std::set<std::string> pageIds;
  for (const auto& entry : page.entries) pageIds.insert(entry.id);
  // The shared pointer keeps this one state alive while its rows are examined, and the clear check
  // uses the same state.
  const ChatProviderCore::StatePtr held = m_core.states().confirmedValue();
  const ConversationDelivery::Recovery recovery = ConversationDelivery::recoverable(
      held->messages(), conversationId, pageIds, m_core.clock().now(),
      [this, held](const RivuMessage& row) { return survivesClear(*held, row); });

  if (!recovery.expired.empty()) {
    // Too old to send on their own: shown failed so the user decides; they stay saved.
    m_core.updateConfirmed([&recovery](const ConversationState& state) {
      // All expired rows go into one copy of the messages, so the state changes once and not once
      // per row.
      std::vector<RivuMessage> messages = state.messages();
      for (RivuMessage row : recovery.expired) {
        row.deliveryState = RivuMessageDeliveryState::failed;
        messages = ConversationDelivery::upsertMessage(std::move(messages), row);
      }
      return state.copyWith({.messages = std::move(messages)});
    });
  }
  DebugLog* log = &m_core.log();
  for (const RivuMessage& row : recovery.resend) {
    // insert reports false for an id that is already in the set. If two pages in a row lack row
    // "m1", the first one sends it and the second one skips it.
    if (!m_dispatchedMessageIds.insert(row.id).second) continue;
    // onlyIfMissing marks this as a recovery rather than a user's retry, which sets
    // replacesFailedMessage instead. The error handler captures just the log, so it does not
    // depend on this object still existing.
    launch(
        sendIgnoringState(sendMessage(row.body, ChatSendOptions{.attachments = row.attachments,
                                                                .intent = row.intent,
                                                                .onlyIfMissing = true,
                                                                .retryingMessage = row,
                                                                .ticketId = row.targetTicketId})),
        [log](std::exception_ptr error) {
          log->failure("Conversation outbox retry failed", error);
        });
  }
}

QCoro::Task<RivuMessageDeliveryState> ChatMessageSending::retryMessage(RivuMessage row) {
  const auto guard = m_core.guard(this);
  const std::string key = row.conversationId + "/" + row.id;
  // Checked before the failed state below, because a running retry may already have changed the
  // row; a second tap then still gets the result of the first.
  if (const auto running = m_retriesInFlight.find(key); running != m_retriesInFlight.end()) {
    const Future<RivuMessageDeliveryState> joined = running->second;
    co_return co_await joined;
  }
  const bool sendable = row.conversationId == m_core.confirmed().selectedConversationId() &&
                        row.deliveryState == RivuMessageDeliveryState::failed;
  if (!sendable) co_return row.deliveryState;

  // The lambda captures nothing and takes its data as parameters, which live in the coroutine's
  // own frame. Captures would live in the closure, which the coroutine does not keep alive.
  auto retry = [](std::weak_ptr<ChatMessageSending> weak,
                  RivuMessage failed) -> QCoro::Task<RivuMessageDeliveryState> {
    auto sending = weak.lock();
    if (!sending) co_return failed.deliveryState;
    std::exception_ptr refused;
    try {
      QCoro::Task<RivuMessageDeliveryState> sent =
          sending->sendMessage(failed.body, ChatSendOptions{.attachments = failed.attachments,
                                                            .intent = failed.intent,
                                                            .replacesFailedMessage = true,
                                                            .retryingMessage = failed,
                                                            .ticketId = failed.targetTicketId});
      // Drops the strong reference before the wait, so that this coroutine does not keep the
      // object alive; it is locked again afterwards if the send was refused.
      sending.reset();
      co_return co_await std::move(sent);
    } catch (...) {
      refused = std::current_exception();
    }
    sending = weak.lock();
    if (sending && !sending->isDisposed()) {
      const std::string message = DebugLog::errorText(refused);
      const std::string kind(enumName(RivuFailures::classify(refused)));
      // A refused send throws before it shows anything, so the reason is written here, onto the
      // row the state holds or, if there is none, onto the row being retried. Callers get failed
      // as a value and not an exception.
      sending->m_core.updateConfirmed([&](const ConversationState& state) {
        RivuMessage marked = failed;
        if (const RivuMessage* held = sentRowIn(state, failed.id)) marked = *held;
        marked.failureMessage = message;
        marked.failureCode = kind;
        marked.deliveryState = RivuMessageDeliveryState::failed;
        return state.copyWith(
            {.messages = ConversationDelivery::upsertMessage(state.messages(), marked)});
      });
    }
    co_return RivuMessageDeliveryState::failed;
  };
  const Future<RivuMessageDeliveryState> running =
      toFuture<RivuMessageDeliveryState>(retry(m_core.weak(this), row));
  // A retry that finished at once has nothing to join, so it is not registered.
  if (!running.isDone()) {
    m_retriesInFlight.insert_or_assign(key, running);
    running.whenDone([guard, key, running] {
      if (auto self = guard.lock()) {
        const auto held = self->m_retriesInFlight.find(key);
        // Erases the entry only if it is still this retry's own, so a newer one under the same key
        // stays.
        if (held != self->m_retriesInFlight.end() && held->second == running) {
          self->m_retriesInFlight.erase(held);
        }
      }
    });
  }
  co_return co_await running;
}

}  // namespace trevix

// Sending a message: the optimistic row, the outbox write before any network call, the uploads,
// the resume of a paused conversation, the gateway call in send order, and a failed row that
// stays visible and saved.

#include "chat/conversation/chat_message_sending.h"

#include "base/async/timeout.h"
#include "base/crypto.h"
#include "base/enum_names.h"
#include "base/log.h"
#include "base/text.h"
#include "chat/conversation/chat_attachment_selection.h"
#include "chat/conversation/chat_conversation_caches.h"
#include "chat/conversation/chat_conversation_clearing.h"
#include "chat/conversation/chat_message_sending_p.h"
#include "chat/conversation/chat_provider_core.h"
#include "chat/conversation/chat_sketch_conversations.h"
#include "chat/conversation/conversation_delivery.h"
#include "gateway/core/rivu_failures.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/core/rivu_sketch_conversation_identity.h"
#include "gateway/workspace/rivu_gateway.h"
#include "shell/adapters/chat_context_adapter.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

namespace trevix {

using chat_message_sending::sentRowIn;

namespace {

constexpr std::string_view kSendWithoutProjectText =
    "Create or select a project before sending a message.";
constexpr std::string_view kSendSelectionChangedText =
    "The selected conversation changed before sending.";
constexpr std::string_view kSendOtherProjectText =
    "The selected conversation belongs to a different project.";

// The status is set through the job's map form, so the other fields in that map pass through
// unchanged. "pause" gives "paused", "resume" gives "working", and everything else falls to
// "cancelled", so a new control word needs its own branch here. The result is empty when fromMap
// yields no job.
std::optional<RivuJob> jobWithControlStatus(const RivuJob& job, const std::string& control) {
  const std::string status = control == "pause"    ? "paused"
                             : control == "resume" ? "working"
                                                   : "cancelled";
  Value map = job.toMap();
  map["status"] = status;
  return RivuJob::fromMap(map);
}

// Compares by id and resolved transfer locator, without regard to order. The size check comes
// first because the search below only proves that each sent attachment is held, not that the row
// holds nothing more: two sent and three held is not a match. Two empty lists match, so a plain
// text message passes.
bool attachmentsConfirmed(const std::vector<RivuAttachment>& held,
                          const std::vector<RivuAttachment>& sent) {
  if (held.size() != sent.size()) return false;
  return std::all_of(sent.begin(), sent.end(), [&held](const RivuAttachment& attachment) {
    return std::any_of(held.begin(), held.end(), [&attachment](const RivuAttachment& other) {
      return other.id == attachment.id &&
             other.resolvedTransferLocator() == attachment.resolvedTransferLocator();
    });
  });
}

Error sendStateError(std::string_view message) {
  return Error("invalid_state", std::string(message));
}

}  // namespace

namespace chat_message_sending {

// The pointer refers into the state's own message list, so it is valid only while the caller keeps
// that state alive. Callers hold the StatePtr in a local or a parameter for as long as they use
// the row. Null when the state has no row with this id.
const RivuMessage* sentRowIn(const ConversationState& state, const std::string& id) {
  const auto& messages = state.messages();
  const auto it = std::find_if(messages.begin(), messages.end(),
                               [&id](const RivuMessage& message) { return message.id == id; });
  return it == messages.end() ? nullptr : &*it;
}

}  // namespace chat_message_sending

// Completes the send's link in the chain once the send before it is done too, and lets the key
// go when no later send took it.
class ChatMessageSending::SendChainRelease {
 public:
  // Copying is deleted and the object is returned as a temporary that initialises the caller's
  // local directly, so the release function runs exactly once, when sendMessage's frame ends. That
  // includes every exit by exception.
  explicit SendChainRelease(std::function<void()> release) : m_release(std::move(release)) {}
  ~SendChainRelease() {
    if (m_release) m_release();
  }
  SendChainRelease(const SendChainRelease&) = delete;
  SendChainRelease& operator=(const SendChainRelease&) = delete;

 private:
  std::function<void()> m_release;
};

ChatMessageSending::ChatMessageSending(ChatProviderCore& core, ChatConversationCaches& caches,
                                       ChatConversationClearing& clearing,
                                       ChatSketchConversations& sketches)
    : m_core(core),
      m_caches(caches),
      m_clearing(clearing),
      m_sketches(sketches),
      m_outbox(core.services().clientCache, core.log()) {}

bool ChatMessageSending::isDisposed() const {
  return m_core.isDisposed();
}

// Recognises a message that is itself a command to the running job. Letters are lowered, each run
// of other characters becomes one space, and the result is compared with fixed phrases. "Stop,
// please!" folds to "stop please" and gives "pause"; "please stop" matches nothing, since phrases
// are only tested from the start of the text.
std::optional<std::string> ChatMessageSending::explicitPipelineControl(const std::string& text) {
  std::string folded;
  for (const char c : text::trim(text)) {
    const char lower = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const bool kept = (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9');
    // Only ASCII letters and digits are kept. A separator is added only after a kept character, so
    // the folded text has no leading or double spaces, and the phrase tables can rely on single
    // spaces.
    if (kept) {
      folded += lower;
    } else if (!folded.empty() && folded.back() != ' ') {
      folded += ' ';
    }
  }
  while (!folded.empty() && folded.back() == ' ') folded.pop_back();
  // Negated commands are turned away before the table is read. Text made only of punctuation or
  // non-ASCII characters folds to nothing and also gives no control.
  if (folded.empty() || folded.starts_with("do not ") || folded.starts_with("dont ") ||
      folded.starts_with("never ")) {
    return std::nullopt;
  }
  struct Rule {
    std::string_view control;
    std::vector<std::string_view> equals;
    std::vector<std::string_view> prefixes;
  };
  // Entries in equals must be the whole folded text, while prefixes may be followed by more words.
  // "wait" alone pauses, but "wait for the build" does not. "hold on " ends in a space so that
  // "hold on a minute" matches and "hold online" does not.
  static const std::vector<Rule> kRules = {
      {"cancel",
       {"cancel", "kill it"},
       {"cancel work", "cancel the work", "cancel the ticket", "kill the ticket"}},
      {"pause",
       {"stop", "pause", "hold on", "wait"},
       {"stop it", "stop now", "stop please", "stop work", "stop the work", "stop the ticket",
        "pause work", "pause the ticket", "hold work", "hold on "}},
      {"resume",
       {"resume", "continue"},
       {"resume work", "resume the ticket", "continue work", "continue the ticket"}},
  };
  for (const Rule& rule : kRules) {
    const bool equal =
        std::find(rule.equals.begin(), rule.equals.end(), folded) != rule.equals.end();
    const bool prefixed =
        std::any_of(rule.prefixes.begin(), rule.prefixes.end(),
                    [&folded](std::string_view p) { return folded.starts_with(p); });
    if (equal || prefixed) return std::string(rule.control);
  }
  return std::nullopt;
}

bool ChatMessageSending::survivesClear(const ConversationState& state,
                                       const RivuMessage& row) const {
  return m_core.hooks().survivesClear ? m_core.hooks().survivesClear(state, row)
                                      : m_clearing.messageSurvivesConversationClear(row);
}

// Builds the row to show or save from the best base there is: the row in the state, else the
// message being retried, else the optimistic row. Prediction, saving and the final row all go
// through here, so they agree on attachments, failure text and delivery state. It works from the
// send's context and the given row alone.
RivuMessage ChatMessageSending::projectMessage(const SendContext& send,
                                               const RivuMessage* stateRow) {
  // The state row's attachments are kept only if there are as many as were sent and none still
  // carries its content inline as a data: locator. Otherwise the send's own list replaces them,
  // which is how uploaded attachments take the place of the embedded ones. Two empty lists count
  // as kept.
  const bool keepsRowAttachments =
      stateRow && stateRow->attachments.size() == send.currentAttachments.size() &&
      std::none_of(stateRow->attachments.begin(), stateRow->attachments.end(),
                   [](const RivuAttachment& attachment) {
                     const auto locator = attachment.resolvedTransferLocator();
                     return locator && locator->starts_with("data:");
                   });
  RivuMessage base = stateRow                       ? *stateRow
                     : send.options.retryingMessage ? *send.options.retryingMessage
                                                    : send.optimisticRow;
  if (!keepsRowAttachments) base.attachments = send.currentAttachments;
  // A recorded failure goes onto the row only while it has no conversation sequence or the send is
  // still replacing it. A row that has its sequence keeps the failure fields it came with, so a
  // late local error does not overwrite them.
  if (send.failureMessage && (!base.conversationSequence || send.stillReplacing(base))) {
    base.failureMessage = send.failureMessage;
    base.failureCode = send.failureCode;
  }
  if (!send.retainedFailure && base.deliveryState == RivuMessageDeliveryState::failed &&
      (ConversationDelivery::isLocalOutboxMessage(base) || send.stillReplacing(base))) {
    // A failed row being sent again shows as sending.
    base.deliveryState = RivuMessageDeliveryState::sending;
  }
  return base;
}

// Policy: stop on the first refusal: every check throws a state error, and the conversation shows
// and saves nothing of the message until they all passed.
QCoro::Task<RivuMessageDeliveryState> ChatMessageSending::sendMessage(std::string text,
                                                                      ChatSendOptions options) {
  if (m_core.isDisposed()) throw sendStateError(kSendWithoutProjectText);
  // The guard does not keep the provider alive. After each wait it is locked again before members
  // are touched, and self is reset before the next wait so that a suspended send does not hold the
  // provider.
  const auto guard = m_core.guard(this);
  const SendPtr send = startSend(std::move(text), std::move(options));
  // Joined before the first suspension, so sends to one conversation are chained in the order they
  // were called, however long each one's preparation takes. The local must live to the end of the
  // function, because its destructor releases the next send.
  const SendChainRelease release = joinSendChain(send);
  collectAttachments(*send);
  // Taken before preparation, so it covers the conversation id as it was at entry;
  // checkPreparedConversation may replace that id later. It needs the sorted attachment lists,
  // hence the order after collectAttachments. The start time is also read here, so the waits below
  // do not shift the message's created time.
  const std::string fingerprint = sendFingerprint(*send);
  const Instant startedAt = m_core.clock().now();

  QCoro::Task<void> preparing = prepareConversation();
  co_await std::move(preparing);
  auto self = guard.lock();
  if (!self) throw sendStateError(kSendWithoutProjectText);
  const ChatProviderCore::StatePtr prepared = m_core.state();
  const bool sketchConversation = checkPreparedConversation(*send, *prepared);
  self.reset();

  QCoro::Task<std::optional<RivuConversation>> reading = readAfterPendingClear(send);
  const std::optional<RivuConversation> readAfterClear = co_await std::move(reading);
  self = guard.lock();
  if (!self) throw sendStateError(kSendSelectionChangedText);
  // The following steps depend on one another: the generation is copied into the row, the sketch
  // context decides whether project activity is noted and is attached to the row, and
  // identifyMessage supplies the id the row is built with. Only then can the prediction start.
  settleGeneration(*send, readAfterClear);
  if (send->options.intent == RivuMessageIntent::conversation) {
    if (sketchConversation) send->messageSketchContext = send->visibleSketch;
    send->pipelineControl = explicitPipelineControl(send->text);
  }
  noteProjectActivity(*send, *prepared, startedAt);
  std::string createdAt = identifyMessage(*send, fingerprint, startedAt);
  buildOptimisticRow(*send, *prepared, std::move(createdAt));
  self.reset();

  QCoro::Task<SendOutcome> predicting = predictSend(send);
  const SendOutcome outcome = co_await std::move(predicting);
  // The final save guards itself: it starts while the provider is held and runs without it.
  std::optional<QCoro::Task<void>> saving;
  if (auto after = guard.lock()) saving.emplace(saveFinalRow(send, outcome));
  if (saving) co_await std::move(*saving);
  co_return outcome.second;
}

// The send's context as the state is at entry; a failure reaches the caller.
ChatMessageSending::SendPtr ChatMessageSending::startSend(std::string text,
                                                          ChatSendOptions options) {
  auto send = std::make_shared<SendContext>();
  send->text = std::move(text);
  send->options = std::move(options);
  send->survivesClear = m_core.hooks().survivesClear;
  if (!send->survivesClear) {
    // The fallback holds the clearing object weakly because the prediction may call it after the
    // provider is gone. In that case the row is treated as surviving, so it is not removed for
    // lack of an answer.
    send->survivesClear = [weak = m_core.weak(&m_clearing)](const ConversationState&,
                                                            const RivuMessage& row) {
      const auto clearing = weak.lock();
      return !clearing || clearing->messageSurvivesConversationClear(row);
    };
  }
  const ChatProviderCore::StatePtr entry = m_core.state();
  if (!entry->project() || entry->selectedProjectId().empty() ||
      entry->selectedConversationId().empty()) {
    throw sendStateError(kSendWithoutProjectText);
  }
  send->projectId = entry->selectedProjectId();
  send->conversationId = entry->selectedConversationId();
  send->accountId = m_core.context()->accountId();
  std::optional<RivuTicket> ticket;
  if (send->options.ticketId) {
    ticket = m_core.context()->tickets().ticketForId(*send->options.ticketId);
  }
  // A ticket's own backend wins. A missing ticket, or one whose backend is absent or only blanks,
  // falls back to the backend in use for the selected conversation.
  if (ticket && ticket->agentBackend && !text::trim(*ticket->agentBackend).empty()) {
    send->requestedProvider = ticket->agentBackend;
  } else {
    send->requestedProvider = m_core.context()->agents().currentAgentBackendForConversation(
        entry->selectedConversation());
  }
  return send;
}

// Appends this send to its conversation's chain: it remembers the future of the send before it and
// puts its own in the map. With sends A, B and C, B waits on A and C waits on B, while the map
// holds only C's future.
ChatMessageSending::SendChainRelease ChatMessageSending::joinSendChain(const SendPtr& send) {
  const std::string chainKey = send->projectId + ":" + send->conversationId;
  if (const auto previous = m_sendChains.find(chainKey); previous != m_sendChains.end()) {
    send->previousSend = previous->second;
  }
  m_sendChains.insert_or_assign(chainKey, send->chainLink.future());
  // The key is captured rather than rebuilt, since the send's conversation id may change once a
  // sketch's conversation is resolved. The erase happens only if the map still holds this send's
  // future; if a later send has replaced it, removing the entry would let the next one start
  // without waiting.
  return SendChainRelease([guard = m_core.guard(this), send, chainKey] {
    const auto finish = [guard, link = send->chainLink, chainKey] {
      link.tryComplete();
      if (auto self = guard.lock()) {
        const auto held = self->m_sendChains.find(chainKey);
        if (held != self->m_sendChains.end() && held->second == link.future()) {
          self->m_sendChains.erase(held);
        }
      }
    };
    // A send that fails early, during its upload for instance, must not open the way while the one
    // before it is still running. Its link therefore completes only after the previous link;
    // otherwise C could overtake A when B fails.
    if (send->previousSend.isValid()) {
      send->previousSend.whenDone(finish);
    } else {
      finish();
    }
  });
}

void ChatMessageSending::collectAttachments(SendContext& send) {
  const ChatSendOptions& opts = send.options;
  for (const RivuAttachment& attachment : opts.attachments) {
    // Attachments that carry their content inline become pending uploads; the rest are already
    // saved and are sent as they are. The explicit uploads are then placed ahead of the embedded
    // ones.
    if (auto embedded = PendingAttachment::fromEmbeddedAttachment(attachment)) {
      send.pendingAttachments.push_back(std::move(*embedded));
    } else {
      send.savedAttachments.push_back(attachment);
    }
  }
  send.pendingAttachments.insert(send.pendingAttachments.begin(), opts.attachmentUploads.begin(),
                                 opts.attachmentUploads.end());
  // Duplicates are dropped only for a new message. A retry keeps its attachments exactly as given.
  if (!opts.retryingMessage) {
    send.savedAttachments = ChatAttachmentSelection::distinctSaved(send.savedAttachments);
    send.pendingAttachments =
        ChatAttachmentSelection::distinctPending(send.pendingAttachments, send.savedAttachments);
  }
  // Saved attachments come first, then one optimistic entry for each pending upload. saveAndUpload
  // rebuilds the list in the same shape, so the count stays the same, and projectMessage relies on
  // that count when it compares a row with the send.
  send.currentAttachments = send.savedAttachments;
  for (const PendingAttachment& pending : send.pendingAttachments) {
    send.currentAttachments.push_back(pending.optimisticAttachment());
  }
}

std::string ChatMessageSending::sendFingerprint(const SendContext& send) {
  const ChatSendOptions& opts = send.options;
  // Separators that do not occur in ordinary text keep neighbouring fields apart, so "ab" followed
  // by "c" does not join to the same string as "a" followed by "bc". The NUL is built by count
  // because a "\0" literal would convert to an empty string.
  const std::string separator(1, '\x01');
  const std::string nul(1, '\0');
  std::string fingerprint = send.projectId + separator + send.conversationId + separator +
                            text::trim(send.text) + separator + std::string(enumName(opts.intent)) +
                            separator +
                            (opts.ticketId ? text::trim(*opts.ticketId) : std::string());
  for (const RivuAttachment& attachment : send.savedAttachments) {
    fingerprint += separator + attachment.id + nul +
                   attachment.resolvedChecksumSha256().value_or(std::string());
  }
  // Pending files enter by name, type, size and content hash, so two files with one name but
  // different bytes give different fingerprints. Absent bytes count as empty: size 0 and the hash
  // of an empty string.
  for (const PendingAttachment& pending : send.pendingAttachments) {
    fingerprint += separator + pending.name + nul + pending.mimeType + nul +
                   std::to_string(pending.bytes ? pending.bytes->size() : 0) + nul +
                   sha256Hex(pending.bytes ? *pending.bytes : std::string());
  }
  return fingerprint;
}

// The backend sees the settings chosen before this message first; then the conversation gets
// ready for a send (a sketch's is resolved and saved).
QCoro::Task<void> ChatMessageSending::prepareConversation() {
  const auto guard = m_core.guard(this);
  // The wait only fixes the order of settings and message. A failed settings write is swallowed
  // here, so it does not stop the message, but the provider may have gone in the meantime and is
  // checked again before its hooks are used.
  if (const Future<void> settings = m_clearing.pendingSettingsWrite(); settings.isValid()) {
    try {
      co_await settings;
    } catch (...) {
    }
    if (!guard.lock()) throw sendStateError(kSendWithoutProjectText);
  }
  QCoro::Task<void> preparing = m_core.hooks().prepareSelectedConversationForSend
                                    ? m_core.hooks().prepareSelectedConversationForSend()
                                    : m_sketches.prepareSelectedConversationForSend();
  co_await std::move(preparing);
}

// Whether the send goes to a sketch's conversation; throws when the prepared conversation is not
// the one the send started for.
bool ChatMessageSending::checkPreparedConversation(SendContext& send,
                                                   const ConversationState& prepared) {
  // The project must be unchanged. The conversation may differ only when the send began in a
  // sketch's conversation, because preparation can resolve that to another id; a change from any
  // other conversation means the user moved away.
  if (prepared.selectedProjectId() != send.projectId ||
      (prepared.selectedConversationId() != send.conversationId &&
       !m_sketches.isSketchConversation(send.conversationId))) {
    throw sendStateError(
        "The selected conversation changed before this message could be sent. Retry in its "
        "original conversation.");
  }
  // From here on the send uses the resolved id, so the lookups, the row and the gateway call all
  // name the prepared conversation.
  send.conversationId = prepared.selectedConversationId();
  send.conversationAtSend = prepared.selectedConversation();
  if (send.conversationAtSend && !send.conversationAtSend->projectId.empty() &&
      send.conversationAtSend->projectId != send.projectId) {
    throw sendStateError(kSendOtherProjectText);
  }
  const bool sketchConversation = m_sketches.isSketchConversation(send.conversationId) &&
                                  !RivuSketchConversationIdentity::isGallery(send.conversationId);
  send.visibleSketch = m_core.context()->sketches().visibleSketchContext();
  if (sketchConversation && !send.visibleSketch) {
    throw sendStateError("The sketch editor closed before its conversation was ready.");
  }
  // Applies whenever a sketch is visible, whatever sketchConversation says: the sketch must belong
  // to this project and already resolve to this very conversation. A retried message must also
  // have come from the same sketch, or it would be sent into another sketch's conversation.
  if (send.visibleSketch) {
    if (send.visibleSketch->projectId != send.projectId ||
        m_sketches.resolvedSketchConversationFor(*send.visibleSketch) != send.conversationId) {
      throw ChatSketchConversations::sketchStillResolvingError();
    }
    if (send.options.retryingMessage &&
        !RivuSketchConversationIdentity::matches(send.options.retryingMessage->conversationId,
                                                 send.visibleSketch->sketchId)) {
      throw sendStateError("The failed message belongs to a different sketch conversation.");
    }
  }
  // The selection and binding are recorded after preparation, since preparation may itself change
  // what is selected. isStillShown compares against these values just before the commit.
  send.selection = m_core.selection().current();
  send.binding = m_core.binding().current();
  return sketchConversation;
}

// A send written while the conversation is being cleared goes after the clear, in the
// generation it starts; the clear's failure fails the send. None without a clear in progress.
QCoro::Task<std::optional<RivuConversation>> ChatMessageSending::readAfterPendingClear(
    SendPtr send) {
  const ConversationSlot* held = m_core.findSlot(send->conversationId);
  if (!held || !held->clearOperation.isValid()) co_return std::nullopt;
  const auto guard = m_core.guard(this);
  // The future is copied out of the slot, so the slot pointer is not needed after the wait. A
  // clear that failed throws from the co_await and so fails the send before any row is shown.
  const Future<void> clear = held->clearOperation;
  co_await clear;
  auto self = guard.lock();
  if (!self || !m_core.selection().isCurrent(send->selection) ||
      m_core.confirmed().selectedConversationId() != send->conversationId ||
      m_core.confirmed().selectedProjectId() != send->projectId) {
    throw sendStateError(kSendSelectionChangedText);
  }
  // The gateway is held by its own shared pointer, so the read can finish after the provider has
  // been let go.
  std::shared_ptr<RivuGateway> gateway = m_core.gateway();
  self.reset();
  QCoro::Task<std::optional<RivuConversation>> reading =
      gateway->readConversation(send->conversationId);
  std::optional<RivuConversation> read = co_await std::move(reading);
  self = guard.lock();
  if (!self) throw sendStateError(kSendSelectionChangedText);
  if (read && !read->projectId.empty() && read->projectId != send->projectId) {
    throw sendStateError(kSendOtherProjectText);
  }
  m_clearing.rememberConversationClearCutoff(read);
  co_return read;
}

void ChatMessageSending::settleGeneration(SendContext& send,
                                          const std::optional<RivuConversation>& readAfterClear) {
  // The fresh read after a clear is preferred, then the conversation seen at preparation, then the
  // generation known from the feed. Example: a read that still says 3 while the slot was cleared
  // into 4 gives 4, through the maximum below.
  if (readAfterClear) {
    send.conversationGeneration = readAfterClear->conversationGeneration;
  } else if (send.conversationAtSend) {
    send.conversationGeneration = send.conversationAtSend->conversationGeneration;
  } else {
    send.conversationGeneration = m_core.feedGenerationOf(send.conversationId);
  }
  // The read after a clear may still be the cached conversation of the generation it ended.
  if (const ConversationSlot* held = m_core.findSlot(send.conversationId);
      held && held->clearedIntoGeneration) {
    send.conversationGeneration =
        std::max(send.conversationGeneration, *held->clearedIntoGeneration);
  }
}

void ChatMessageSending::noteProjectActivity(const SendContext& send,
                                             const ConversationState& prepared,
                                             const Instant& startedAt) {
  const std::optional<RivuProject> project = prepared.project();
  if (project && project->activityState == RivuProjectActivityState::failed) {
    // Started without waiting, so dismissing an old failure does not delay the message. A message
    // that carries a sketch context is not noted as project activity below.
    launch(m_core.context()->projects().dismissProjectFailure(*project),
           "dismiss the project failure");
  }
  if (!send.messageSketchContext) {
    m_core.context()->projects().noteProjectMessageSent(send.projectId, startedAt.toIso8601());
  }
}

// The message's id and created time: a retried row keeps its own; throws when a replaced
// failure has no revision to replace.
std::string ChatMessageSending::identifyMessage(SendContext& send, const std::string& fingerprint,
                                                const Instant& startedAt) {
  const RivuMessage* retried =
      send.options.retryingMessage ? &*send.options.retryingMessage : nullptr;
  // True only for a retry that replaces a failed message which is not merely in the local outbox.
  // Such a replacement must name the dispatch revision it saw fail, which deliver passes on as the
  // expected failure revision.
  send.retryReplacement = send.options.replacesFailedMessage && retried &&
                          !ConversationDelivery::isLocalOutboxMessage(*retried);
  if (send.retryReplacement) {
    if (!retried->dispatchRevision) {
      throw sendStateError(
          "Reopen this conversation to refresh the failed message before retrying.");
    }
    send.expectedFailureRevision = retried->dispatchRevision;
  }
  const std::string separator(1, '\x01');
  // A new id hashes the fingerprint with the start time in microseconds, so sending the same text
  // again later gives a new id. A retry keeps the id and created time of its row, so it updates
  // that row instead of adding a second one.
  send.clientMessageId =
      retried ? retried->id
              : "client-message-" + sha256Hex(fingerprint + separator +
                                              std::to_string(startedAt.microsecondsSinceEpoch()));
  m_dispatchedMessageIds.insert(send.clientMessageId);
  return retried ? retried->createdAtIso8601 : startedAt.toIso8601();
}

void ChatMessageSending::buildOptimisticRow(SendContext& send, const ConversationState& prepared,
                                            std::string createdAt) {
  const ChatSendOptions& opts = send.options;
  const RivuMessage* retried = opts.retryingMessage ? &*opts.retryingMessage : nullptr;
  RivuMessage& row = send.optimisticRow;
  row.id = send.clientMessageId;
  row.conversationId = send.conversationId;
  row.author = RivuMessageAuthor::user;
  row.body = send.text;
  row.createdAtIso8601 = std::move(createdAt);
  // A retry stays with its job. A review critique takes its ticket's job, so ticket "7" gives
  // "job-7". Other messages join the project's active job, if there is one, and else have no job.
  if (retried) {
    row.jobId = retried->jobId;
  } else if (opts.intent == RivuMessageIntent::reviewCritique && opts.ticketId) {
    row.jobId = "job-" + *opts.ticketId;
  } else if (const auto job = prepared.selectedProjectActiveJob()) {
    row.jobId = job->id;
  }
  row.dispatchState = "queued";
  // A new row is placed after those in the prepared state: with 12 messages it gets 13. This is a
  // local position; the conversation sequence, whose presence confirms the row, is left unset
  // here.
  row.sequence =
      retried ? retried->sequence : static_cast<std::int64_t>(prepared.messages().size()) + 1;
  row.conversationGeneration = send.conversationGeneration;
  row.attachments = send.currentAttachments;
  row.isStreaming = false;
  row.deliveryState = RivuMessageDeliveryState::sending;
  row.intent = opts.intent;
  row.targetTicketId = opts.ticketId;
  if (send.messageSketchContext) {
    row.sketchContext = std::make_shared<const RivuSketchContext>(*send.messageSketchContext);
  }
}

// Shows the row at once and commits it; the prediction's steps read only the send's context,
// never the provider.
QCoro::Task<ChatMessageSending::SendOutcome> ChatMessageSending::predictSend(SendPtr send) {
  using StatePtr = ChatProviderCore::StatePtr;
  // May run again on newer states, so it looks the row up each time and upserts by the send's id
  // instead of appending. Other conversations are returned untouched. A recognised command also
  // changes the active job at once: "stop" shows it as paused before the gateway has answered.
  auto apply = [send](const StatePtr& state) -> StatePtr {
    if (state->selectedConversationId() != send->conversationId) return state;
    ConversationState::Changes changes;
    changes.messages = ConversationDelivery::upsertMessage(
        state->messages(), projectMessage(*send, sentRowIn(*state, send->clientMessageId)));
    if (send->pipelineControl) {
      if (const auto job = state->selectedProjectActiveJob()) {
        changes.activeJob = jobWithControlStatus(*job, *send->pipelineControl);
      }
    }
    return std::make_shared<const ConversationState>(state->copyWith(std::move(changes)));
  };
  auto afterCommit = [send](const StatePtr& state, const SendOutcome& outcome) -> StatePtr {
    if (state->selectedConversationId() != send->conversationId ||
        state->selectedProjectId() != send->projectId) {
      return state;
    }
    std::vector<RivuMessage> messages = state->messages();
    // The conversation may have been cleared while the send was running. A row that does not
    // survive the clear is removed here, or the finished send would bring it back.
    if (send->survivesClear && !send->survivesClear(*state, send->optimisticRow)) {
      std::erase_if(messages,
                    [&send](const RivuMessage& m) { return m.id == send->clientMessageId; });
      return std::make_shared<const ConversationState>(
          state->copyWith({.messages = std::move(messages)}));
    }
    const RivuMessage* held = sentRowIn(*state, send->clientMessageId);
    RivuMessage projected = projectMessage(*send, held);
    // While the row has no conversation sequence, or is still being replaced, the send's outcome
    // is merged with the state it holds. Once it has a sequence, its own delivery state is kept.
    if (!held || !held->conversationSequence || send->stillReplacing(*held)) {
      projected.deliveryState = ConversationDelivery::effectiveDeliveryState(
          held ? std::optional(held->deliveryState) : std::nullopt, outcome.second);
    } else {
      projected.deliveryState = held->deliveryState;
    }
    return std::make_shared<const ConversationState>(state->copyWith(
        {.messages = ConversationDelivery::upsertMessage(std::move(messages), projected)}));
  };
  // Decides when the confirmed state carries the message itself. A failed send counts at once, as
  // no matching row is to be expected. Otherwise the row needs this id and conversation, a
  // conversation sequence, no pending replacement and the attachments that were sent.
  auto isConfirmed = [send](const StatePtr& state, const SendOutcome& outcome) {
    if (outcome.second == RivuMessageDeliveryState::failed) return true;
    for (const RivuMessage& message : state->messages()) {
      if (message.id == send->clientMessageId && message.conversationId == send->conversationId &&
          message.conversationSequence && !send->stillReplacing(message) &&
          attachmentsConfirmed(message.attachments, outcome.first)) {
        return true;
      }
    }
    return false;
  };
  QCoro::Task<SendOutcome> predicting = m_core.states().predict(
      [this, send]() { return commitSend(send); }, std::move(apply),
      PredictionOptions<StatePtr, SendOutcome>{.afterCommit = std::move(afterCommit),
                                               .isConfirmed = std::move(isConfirmed)});
  co_return co_await std::move(predicting);
}

// The row as it ended, saved (or removed from the outbox once the backend holds it).
QCoro::Task<void> ChatMessageSending::saveFinalRow(SendPtr send, SendOutcome outcome) {
  const auto guard = m_core.guard(this);
  const ChatProviderCore::StatePtr now = m_core.state();
  // If the user has moved to another conversation, the row cannot be found in the state, and the
  // saved row is built from the retried or optimistic message instead.
  const RivuMessage* held = now->selectedConversationId() == send->conversationId
                                ? sentRowIn(*now, send->clientMessageId)
                                : nullptr;
  RivuMessage finalRow = projectMessage(*send, held);
  finalRow.deliveryState = ConversationDelivery::effectiveDeliveryState(
      held ? std::optional(held->deliveryState) : std::nullopt, outcome.second);
  QCoro::Task<void> saving = persistOutgoingRow(send, std::move(finalRow));
  co_await std::move(saving);
  if (auto again = guard.lock()) m_caches.persistClientCache();
}

// ---- The commit

QCoro::Task<ChatMessageSending::SendOutcome> ChatMessageSending::commitSend(SendPtr send) {
  // Still the conversation the user sees, else the row fails without a recorded failure.
  if (!isStillShown(*send)) {
    // Nothing has been saved or uploaded by the commit at this point, and the gateway is not
    // called; the row goes straight to the failed path.
    QCoro::Task<SendOutcome> retaining = retainFailedSend(send);
    co_return co_await std::move(retaining);
  }
  const auto guard = m_core.guard(this);
  // The gateway and clock are put into the send's context, so uploading, resuming and delivering
  // do not have to reach through the provider once they are suspended.
  send->gateway = m_core.gateway();
  send->clock = &m_core.clock();
  std::exception_ptr failure;
  try {
    // Saving and uploading run before the wait for the previous send, so a large upload can
    // overlap it while the messages still reach the gateway in order. The previous link is only
    // completed, not failed, so an earlier send's error does not fail this one.
    QCoro::Task<void> uploading = saveAndUpload(send);
    co_await std::move(uploading);
    if (send->previousSend.isValid()) co_await send->previousSend;
    QCoro::Task<void> resuming = resumeIfPaused(send);
    co_await std::move(resuming);
    QCoro::Task<void> delivering = deliver(send);
    co_await std::move(delivering);
    // Opens the way for the next send as soon as this one is delivered. Without it the next would
    // wait until the final row is saved and sendMessage's frame ends.
    send->chainLink.tryComplete();
    co_return SendOutcome{send->currentAttachments, RivuMessageDeliveryState::sent};
  } catch (...) {
    // The exception is stored and handled below because co_await is not allowed inside a catch
    // handler, and keeping the failed row needs one.
    failure = std::current_exception();
  }
  noteFailure(*send, failure);
  if (!guard.lock()) {
    co_return SendOutcome{send->currentAttachments, RivuMessageDeliveryState::failed};
  }
  m_core.log().failure("Trevix Rivu message " + send->clientMessageId + " failed", failure);
  QCoro::Task<SendOutcome> retaining = retainFailedSend(send);
  co_return co_await std::move(retaining);
}

bool ChatMessageSending::isStillShown(const SendContext& send) const {
  const bool stillSelected = m_core.selection().isCurrent(send.selection) &&
                             m_core.binding().isCurrent(send.binding) &&
                             m_core.confirmed().selectedConversationId() == send.conversationId &&
                             m_core.confirmed().selectedProjectId() == send.projectId;
  // For a message with a sketch context the selection alone is not enough: the same sketch of the
  // same project must still be visible. Other messages do not depend on the sketch editor.
  if (!stillSelected || !send.messageSketchContext) return stillSelected;
  const auto visible = m_core.context()->sketches().visibleSketchContext();
  return visible && visible->projectId == send.messageSketchContext->projectId &&
         visible->sketchId == send.messageSketchContext->sketchId;
}

// Saved before the first network call: from here the row survives a restart. Policy: every
// upload settles before the first failure is taken.
QCoro::Task<void> ChatMessageSending::saveAndUpload(SendPtr send) {
  const auto guard = m_core.guard(this);
  // Null is passed because this first save does not look at the state: the row comes from the
  // retried message or the optimistic one, with the attachments as they are before upload.
  QCoro::Task<void> saving = persistOutgoingRow(send, projectMessage(*send, nullptr));
  co_await std::move(saving);
  if (auto self = guard.lock()) m_caches.persistClientCache();
  if (send->pendingAttachments.empty()) co_return;

  std::vector<QCoro::Task<RivuAttachment>> uploads;
  for (const PendingAttachment& pending : send->pendingAttachments) {
    const std::string& bytes = pending.bytes ? *pending.bytes : std::string();
    uploads.push_back(send->gateway->uploadAttachment(RivuAttachmentUploadRequest{
        .id = pending.id,
        .bytes = bytes,
        .checksumSha256 = sha256Hex(bytes),
        .kind = RivuAttachmentKind::image,
        .mimeType = pending.mimeType,
        .name = pending.name,
        .sketchId = send->visibleSketch ? std::optional<std::string>(send->visibleSketch->sketchId)
                                        : std::nullopt,
        .projectId = send->projectId}));
  }
  QCoro::Task<std::vector<RivuAttachment>> uploading = whenAll(std::move(uploads));
  std::vector<RivuAttachment> uploaded = co_await std::move(uploading);
  // The optimistic entries are replaced only after all uploads succeeded. If one fails, the
  // exception leaves the earlier list in place, and the failed row still carries what it needs for
  // a retry.
  send->currentAttachments = send->savedAttachments;
  send->currentAttachments.insert(send->currentAttachments.end(), uploaded.begin(), uploaded.end());
  std::optional<QCoro::Task<void>> resaving;
  if (auto self = guard.lock()) {
    // Projects the row again, now with the uploaded attachments.
    m_core.states().reconcile(m_core.states().confirmedValue());
    // The row is read after the reconcile and saved a second time, so the outbox holds the
    // uploaded attachments too. The save is started while the provider is held and awaited after
    // it has been let go.
    const ChatProviderCore::StatePtr shown = m_core.state();
    const RivuMessage* held = sentRowIn(*shown, send->clientMessageId);
    resaving.emplace(persistOutgoingRow(send, projectMessage(*send, held)));
  }
  if (resaving) co_await std::move(*resaving);
}

// Sends the generation settled earlier and the message's own id and created time, so a retry
// reaches the gateway under the same id. The expected failure revision is set only for a
// replacement of a failed message.
QCoro::Task<void> ChatMessageSending::deliver(SendPtr send) {
  RivuSendUserMessageOptions gatewayOptions{
      .attachments = send->currentAttachments,
      .createdAtIso8601 = send->optimisticRow.createdAtIso8601,
      .expectedConversationGeneration = send->conversationGeneration,
      .messageId = send->clientMessageId,
      .onlyIfMissing = send->options.onlyIfMissing,
      .requestedProvider = send->requestedProvider,
      .sketchContext = send->messageSketchContext,
      .ticketId = send->options.ticketId};
  if (send->expectedFailureRevision) {
    gatewayOptions.expectedFailureRevision = Value(*send->expectedFailureRevision);
  }
  QCoro::Task<void> sending = send->gateway->sendUserMessage(
      send->text, send->conversationId, send->projectId, std::move(gatewayOptions));
  co_await std::move(sending);
}

// Works from the execution control as it was when the conversation was prepared. Without a
// control, or in a state other than paused or stopping, there is nothing to resume and the message
// goes straight on.
QCoro::Task<void> ChatMessageSending::resumeIfPaused(SendPtr send) {
  if (!send->conversationAtSend || !send->conversationAtSend->executionControl) co_return;
  const RivuConversationControl control = *send->conversationAtSend->executionControl;
  if (control.state != "paused" && control.state != "stopping") co_return;
  const std::shared_ptr<RivuGateway> gateway = send->gateway;
  const std::int64_t sequence = control.sequence;
  QCoro::Task<std::optional<RivuConversation>> settling =
      gateway->observeConversation(send->conversationId)
          .firstWhere(
              [sequence](const std::optional<RivuConversation>& value) {
                // A stop in progress is waited out, for at most kResumeWait. Example: from
                // "stopping" at sequence 5 it waits for "paused" at 5 and resumes that; if
                // sequence 6 turns up first, the control has changed since and is left alone. The
                // predicate requires a conversation with a control, so both may be dereferenced
                // below.
                return value && value->executionControl &&
                       value->executionControl->sequence >= sequence &&
                       value->executionControl->state != "stopping";
              },
              *send->clock, kResumeWait);
  const std::optional<RivuConversation> settled = co_await std::move(settling);
  const RivuConversationControl& now = *settled->executionControl;
  if (now.sequence != sequence || now.state != "paused") co_return;
  // The expected sequence ties the resume to the pause that was observed, and the key is built
  // from the message id, so a repeated attempt for the same message presents the same key.
  QCoro::Task<RivuConversationControl> resuming = gateway->controlConversationExecution(
      RivuWorkspaceConversationControl{.action = "resume",
                                       .conversationId = send->conversationId,
                                       .expectedControlSequence = sequence,
                                       .idempotencyKey = "resume-for:" + send->clientMessageId,
                                       .projectId = send->projectId});
  co_await std::move(resuming);
}

// Records the text and code that projectMessage later puts on the row. The classified kind is the
// default code; the exception is rethrown only to find out its type, and a foundation exception's
// own, more specific code then takes its place.
void ChatMessageSending::noteFailure(SendContext& send, std::exception_ptr failure) {
  const RivuFailure kind = RivuFailures::classify(failure);
  send.failureMessage = DebugLog::errorText(failure);
  send.failureCode = std::string(enumName(kind));
  try {
    std::rethrow_exception(failure);
  } catch (const RivuFoundationException& error) {
    send.failureCode = error.code();
  } catch (...) {
  }
}

}  // namespace trevix

// Sending a message through ChatProviderImpl: the optimistic row, the outbox write before any
// network call, the uploads, the resume of a paused conversation, the gateway call in send order,
// and a failed row that stays visible and saved.

#include "base/async/timeout.h"
#include "base/crypto.h"
#include "base/enum_names.h"
#include "base/log.h"
#include "base/text.h"
#include "chat/conversation/chat_attachment_selection.h"
#include "chat/conversation/chat_provider_impl.h"
#include "chat/conversation/conversation_delivery.h"
#include "gateway/core/rivu_failures.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/core/rivu_sketch_conversation_identity.h"
#include "gateway/workspace/rivu_gateway.h"
#include "shell/adapters/chat_context_adapter.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace trevix {

using SendOutcome = std::pair<std::vector<RivuAttachment>, RivuMessageDeliveryState>;

// What one send fixes at its start and what it learns on the way; shared by its prediction's
// steps, so it lives until the last of them is dropped.
struct ChatProviderImpl::SendContext {
  std::string text;
  ChatSendOptions options;
  std::string accountId;
  std::string projectId;
  std::string conversationId;
  // Read after preparation. It supplies the generation of the message and the control state that
  // resumeIfPaused looks at.
  std::optional<RivuConversation> conversationAtSend;
  std::optional<RivuSketchContext> visibleSketch;
  // Snapshots of the provider's selection and binding. commitSend refuses to send once either has
  // moved on.
  Generation::Value selection = 0;
  Generation::Value binding = 0;
  std::optional<std::string> requestedProvider;
  // Stamped on the row and passed to the gateway as the expected generation, so both must come
  // from this one value.
  std::int64_t conversationGeneration = 0;
  std::optional<RivuSketchContext> messageSketchContext;
  std::optional<std::string> pipelineControl;
  // True only for a retry that replaces a failed row which is not a local outbox message. Such a
  // retry needs expectedFailureRevision.
  bool retryReplacement = false;
  std::optional<std::string> expectedFailureRevision;
  std::string clientMessageId;
  std::vector<RivuAttachment> savedAttachments;
  std::vector<PendingAttachment> pendingAttachments;
  // What the row shows at the moment: the saved attachments plus placeholders for the pending
  // ones, and after the uploads the saved plus the uploaded ones.
  std::vector<RivuAttachment> currentAttachments;
  RivuMessage optimisticRow;
  // Set by retainFailedSend. Without it projectMessage would turn the failed row back into a
  // sending one.
  bool retainedFailure = false;
  std::optional<std::string> failureMessage;
  std::optional<std::string> failureCode;
  // The next send in the same conversation waits for chainLink, and this send waits for
  // previousSend before its own gateway call.
  Completer<void> chainLink;
  Future<void> previousSend;
  // Held here so the prediction's steps can ask about a clear without a reference to the provider.
  std::function<bool(const ConversationState&, const RivuMessage&)> survivesClear;

  // The backend still shows the failed revision this send replaces.
  bool stillReplacing(const RivuMessage& row) const {
    // Once the backend shows another revision, the row is no longer the one being replaced and its
    // own delivery state counts again.
    return retryReplacement && row.dispatchRevision == expectedFailureRevision;
  }
};

namespace {

// The pointer refers into the state's own message list, so the caller must hold that state for as
// long as it uses the row. Null means the row is not there.
const RivuMessage* sentRowIn(const ConversationState& state, const std::string& id) {
  const auto& messages = state.messages();
  const auto it = std::find_if(messages.begin(), messages.end(),
                               [&id](const RivuMessage& message) { return message.id == id; });
  return it == messages.end() ? nullptr : &*it;
}

// Anything other than pause and resume becomes cancelled, which fits the three controls
// explicitPipelineControl can return. Going through the map leaves the job's other mapped values
// as they were.
std::optional<RivuJob> jobWithControlStatus(const RivuJob& job, const std::string& control) {
  const std::string status = control == "pause"    ? "paused"
                             : control == "resume" ? "working"
                                                   : "cancelled";
  Value map = job.toMap();
  map["status"] = status;
  return RivuJob::fromMap(map);
}

// The order does not matter, but the counts must agree and each sent attachment needs a held one
// with the same id and the same locator. Two empty lists count as confirmed.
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

Error sendStateError(std::string message) {
  return Error("invalid_state", std::move(message));
}

// Completes the send's link in the chain once the send before it is done too, and lets the key
// go when no later send took it.
class SendChainRelease {
 public:
  explicit SendChainRelease(std::function<void()> release) : m_release(std::move(release)) {}
  // Runs on a normal return and on an exception alike, so a send that fails during preparation
  // still gives up its place. Copying is deleted because a second copy would release twice.
  ~SendChainRelease() {
    if (m_release) m_release();
  }
  SendChainRelease(const SendChainRelease&) = delete;
  SendChainRelease& operator=(const SendChainRelease&) = delete;

 private:
  std::function<void()> m_release;
};

}  // namespace

// Folds the text to lowercase words with single spaces and compares it with fixed phrases. "Stop,
// please!" becomes "stop please" and yields pause, while "Please stop" yields nothing, because
// phrases match only in full or at the start.
std::optional<std::string> ChatProviderImpl::explicitPipelineControl(const std::string& text) {
  std::string folded;
  for (const char c : text::trim(text)) {
    // Only ASCII letters are lowered. Any byte outside a-z and 0-9, including those of accented
    // letters, acts as a separator.
    const char lower = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const bool kept = (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9');
    if (kept) {
      folded += lower;
    } else if (!folded.empty() && folded.back() != ' ') {
      // Added only after a kept character, so there is no leading space and a run of punctuation
      // gives one space. The loop below removes the last one.
      folded += ' ';
    }
  }
  while (!folded.empty() && folded.back() == ' ') folded.pop_back();
  if (folded.empty() || folded.starts_with("do not ") || folded.starts_with("dont ") ||
      folded.starts_with("never ")) {
    return std::nullopt;
  }
  struct Rule {
    std::string_view control;
    std::vector<std::string_view> equals;
    std::vector<std::string_view> prefixes;
  };
  // Short words must be the whole message: "wait" pauses, "wait for the build" does not. The
  // prefix "hold on " keeps its trailing space so that another word has to follow.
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

bool ChatProviderImpl::survivesClear(const ConversationState& state, const RivuMessage& row) const {
  // sendMessage builds the same choice of hook or fallback into its context, so a change here has
  // to be made there as well.
  return m_hooks.survivesClear ? m_hooks.survivesClear(state, row)
                               : messageSurvivesConversationClear(row);
}

// Builds the row to show or save. The row in the state comes first, since it may carry what the
// backend added, then the retried message, then the optimistic row. The prediction's steps call
// this without a provider, so it may read nothing but the context.
RivuMessage ChatProviderImpl::projectMessage(const SendContext& send, const RivuMessage* stateRow) {
  // The state's attachments stay when their number matches and none is inline data. With two
  // attachments of which one has a "data:" locator, the send's own list replaces both.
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
  // A row with a conversation sequence is already held by the backend, so a local failure is
  // written on it only while it still shows the revision being replaced.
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

// Checks and prepares first, then hands the send to a prediction that shows the row at once while
// commitSend does the work, and finally saves the row with its outcome. Problems during
// preparation throw; failures caught in commitSend come back as the failed state.
QCoro::Task<RivuMessageDeliveryState> ChatProviderImpl::sendMessage(std::string text,
                                                                    ChatSendOptions options) {
  if (m_disposed) throw sendStateError("Create or select a project before sending a message.");
  // The provider can go away at any await, so it is held weakly and locked again after each one
  // before its members are used.
  const auto guard = weakGuard(this);
  auto send = std::make_shared<SendContext>();
  send->text = std::move(text);
  send->options = std::move(options);
  send->survivesClear = m_hooks.survivesClear;
  if (!send->survivesClear) {
    send->survivesClear = [weak = weak_from_this()](const ConversationState&,
                                                     const RivuMessage& row) {
      const auto provider = weak.lock();
      // With the provider gone the row counts as surviving, so afterCommit does not remove it.
      return !provider || provider->messageSurvivesConversationClear(row);
    };
  }
  const ChatSendOptions& opts = send->options;

  // Preparation: a failure reaches the caller; nothing is shown or saved yet.
  {
    const StatePtr entry = state();
    if (!entry->project() || entry->selectedProjectId().empty() ||
        entry->selectedConversationId().empty()) {
      throw sendStateError("Create or select a project before sending a message.");
    }
    // Fixed before the first await, so the state after preparation can be compared with what the
    // user was looking at.
    send->projectId = entry->selectedProjectId();
    send->conversationId = entry->selectedConversationId();
    send->accountId = m_context->accountId();
    std::optional<RivuTicket> ticket;
    if (opts.ticketId) ticket = m_context->tickets().ticketForId(*opts.ticketId);
    // A backend named on the ticket wins. A missing or blank one falls back to the agent of the
    // selected conversation.
    if (ticket && ticket->agentBackend && !text::trim(*ticket->agentBackend).empty()) {
      send->requestedProvider = ticket->agentBackend;
    } else {
      send->requestedProvider =
          m_context->agents().currentAgentBackendForConversation(entry->selectedConversation());
    }
  }

  // The place in the chain is taken before the first await, so sends keep the order of the calls
  // even when a later one finishes preparing earlier. The key stays the same if a sketch
  // conversation gets another id below.
  const std::string chainKey = send->projectId + ":" + send->conversationId;
  if (const auto previous = m_sendChains.find(chainKey); previous != m_sendChains.end()) {
    send->previousSend = previous->second;
  }
  m_sendChains.insert_or_assign(chainKey, send->chainLink.future());
  const SendChainRelease release([guard, send, chainKey] {
    const auto finish = [guard, link = send->chainLink, chainKey] {
      link.tryComplete();
      if (auto self = guard.lock()) {
        const auto held = self->m_sendChains.find(chainKey);
        // A later send may have put its own link under this key. Erasing that one would let the
        // send after it start without waiting.
        if (held != self->m_sendChains.end() && held->second == link.future()) {
          self->m_sendChains.erase(held);
        }
      }
    };
    // The link completes only after the send before it. If B fails in preparation while A is still
    // running, C, which waits for B, must not overtake A.
    if (send->previousSend.isValid()) {
      send->previousSend.whenDone(finish);
    } else {
      finish();
    }
  });

  for (const RivuAttachment& attachment : opts.attachments) {
    // Embedded content still has to be uploaded, so it joins the pending list. Everything else is
    // taken as saved already.
    if (auto embedded = PendingAttachment::fromEmbeddedAttachment(attachment)) {
      send->pendingAttachments.push_back(std::move(*embedded));
    } else {
      send->savedAttachments.push_back(attachment);
    }
  }
  // Chosen uploads go in front of the embedded ones. The uploaded results are appended in this
  // order later, so the row does not reorder its attachments.
  send->pendingAttachments.insert(send->pendingAttachments.begin(), opts.attachmentUploads.begin(),
                                  opts.attachmentUploads.end());
  // Duplicates are dropped from a new message only. A retry keeps the attachments of the failed
  // row as they are.
  if (!opts.retryingMessage) {
    send->savedAttachments = ChatAttachmentSelection::distinctSaved(send->savedAttachments);
    send->pendingAttachments =
        ChatAttachmentSelection::distinctPending(send->pendingAttachments, send->savedAttachments);
  }
  send->currentAttachments = send->savedAttachments;
  for (const PendingAttachment& pending : send->pendingAttachments) {
    send->currentAttachments.push_back(pending.optimisticAttachment());
  }

  const std::string separator(1, '\x01');
  // Built by count, because a plain "\0" literal would convert to an empty string. The separators
  // keep parts apart: "a" then "bc" must not read like "ab" then "c".
  const std::string nul(1, '\0');
  std::string fingerprint = send->projectId + separator + send->conversationId + separator +
                            text::trim(send->text) + separator +
                            std::string(enumName(opts.intent)) + separator +
                            (opts.ticketId ? text::trim(*opts.ticketId) : std::string());
  for (const RivuAttachment& attachment : send->savedAttachments) {
    fingerprint += separator + attachment.id + nul +
                   attachment.resolvedChecksumSha256().value_or(std::string());
  }
  for (const PendingAttachment& pending : send->pendingAttachments) {
    // Missing bytes count as size 0 and hash like an empty string, so the pointer is never
    // followed when null.
    fingerprint += separator + pending.name + nul + pending.mimeType + nul +
                   std::to_string(pending.bytes ? pending.bytes->size() : 0) + nul +
                   sha256Hex(pending.bytes ? *pending.bytes : std::string());
  }
  // Taken before the waits below, so the row's time and its id reflect when the user sent it, not
  // when preparation ended.
  const Instant startedAt = m_services.clock->now();

  // The backend sees the settings chosen before this message first.
  if (m_pendingSettingsWrite.isValid()) {
    // Copied because the member may be replaced during the wait. A failed settings write does not
    // stop the message, so its exception is swallowed.
    const Future<void> settings = m_pendingSettingsWrite;
    try {
      co_await settings;
    } catch (...) {
    }
    if (!guard.lock()) {
      throw sendStateError("Create or select a project before sending a message.");
    }
  }
  {
    QCoro::Task<void> preparing = m_hooks.prepareSelectedConversationForSend
                                      ? m_hooks.prepareSelectedConversationForSend()
                                      : prepareSelectedConversationForSend();
    co_await std::move(preparing);
  }
  auto self = guard.lock();
  if (!self) throw sendStateError("Create or select a project before sending a message.");

  const StatePtr prepared = state();
  // A change of project always stops the send. A change of conversation is accepted only when it
  // began in a sketch conversation, whose id preparation may resolve to another one; that id is
  // taken over below.
  if (prepared->selectedProjectId() != send->projectId ||
      (prepared->selectedConversationId() != send->conversationId &&
       !isSketchConversation(send->conversationId))) {
    throw sendStateError(
        "The selected conversation changed before this message could be sent. Retry in its "
        "original conversation.");
  }
  send->conversationId = prepared->selectedConversationId();
  send->conversationAtSend = prepared->selectedConversation();
  // An empty project id on the conversation is not treated as a mismatch.
  if (send->conversationAtSend && !send->conversationAtSend->projectId.empty() &&
      send->conversationAtSend->projectId != send->projectId) {
    throw sendStateError("The selected conversation belongs to a different project.");
  }
  // The gallery does not count here, so a message there needs no open sketch editor.
  const bool sketchConversation = isSketchConversation(send->conversationId) &&
                                  !RivuSketchConversationIdentity::isGallery(send->conversationId);
  send->visibleSketch = m_context->sketches().visibleSketchContext();
  if (sketchConversation) {
    if (!send->visibleSketch) {
      throw sendStateError("The sketch editor closed before its conversation was ready.");
    }
  }
  if (send->visibleSketch) {
    if (send->visibleSketch->projectId != send->projectId ||
        resolvedSketchConversationFor(*send->visibleSketch) != send->conversationId) {
      throw sendStateError("The sketch conversation is still resolving. Retry after it loads.");
    }
    // Compared by sketch and not by exact conversation id, since the failed row may carry a
    // different id for the same sketch.
    if (opts.retryingMessage &&
        !RivuSketchConversationIdentity::matches(opts.retryingMessage->conversationId,
                                                 send->visibleSketch->sketchId)) {
      throw sendStateError("The failed message belongs to a different sketch conversation.");
    }
  }
  // Read after preparation, so changes made during it do not fail the send. From here on any move
  // makes commitSend retain the row as failed.
  send->selection = m_selection.current();
  send->binding = m_binding.current();

  std::optional<RivuConversation> readAfterClear;
  if (const auto clearing = m_clearOperations.find(send->conversationId);
      clearing != m_clearOperations.end()) {
    // Written after the clear, in the generation it starts; the clear's failure fails the send.
    const Future<void> clear = clearing->second;
    // The strong reference is dropped before waiting, so a send held up by a clear does not keep
    // the provider alive.
    self.reset();
    co_await clear;
    self = guard.lock();
    if (!self || !m_selection.isCurrent(send->selection) ||
        confirmed().selectedConversationId() != send->conversationId ||
        confirmed().selectedProjectId() != send->projectId) {
      throw sendStateError("The selected conversation changed before sending.");
    }
    // A shared copy keeps the gateway alive during the read even if the provider goes away.
    std::shared_ptr<RivuGateway> gateway = m_gateway;
    self.reset();
    QCoro::Task<std::optional<RivuConversation>> reading =
        gateway->readConversation(send->conversationId);
    readAfterClear = co_await std::move(reading);
    self = guard.lock();
    if (!self) throw sendStateError("The selected conversation changed before sending.");
    if (readAfterClear && !readAfterClear->projectId.empty() &&
        readAfterClear->projectId != send->projectId) {
      throw sendStateError("The selected conversation belongs to a different project.");
    }
    rememberConversationClearCutoff(readAfterClear);
  }

  // The read after a clear is preferred, then the conversation seen at preparation, and the
  // remembered feed generation only when neither exists.
  if (readAfterClear) {
    send->conversationGeneration = readAfterClear->conversationGeneration;
  } else if (send->conversationAtSend) {
    send->conversationGeneration = send->conversationAtSend->conversationGeneration;
  } else {
    send->conversationGeneration = feedGenerationOf(send->conversationId);
  }
  // The read after a clear may still be the cached conversation of the generation it ended.
  if (const auto cleared = m_clearedIntoGenerations.find(send->conversationId);
      cleared != m_clearedIntoGenerations.end()) {
    // If the read still says 4 but the clear led into 5, the message goes out with 5. With 4 it
    // would count as written before the clear.
    send->conversationGeneration = std::max(send->conversationGeneration, cleared->second);
  }
  if (opts.intent == RivuMessageIntent::conversation) {
    if (sketchConversation) send->messageSketchContext = send->visibleSketch;
    // Only plain conversation messages are read as controls. Text sent with another intent never
    // changes the shown job status.
    send->pipelineControl = explicitPipelineControl(send->text);
  }

  const std::optional<RivuProject> project = prepared->project();
  if (project && project->activityState == RivuProjectActivityState::failed) {
    launch(m_context->projects().dismissProjectFailure(*project), "dismiss the project failure");
  }
  if (!send->messageSketchContext) {
    m_context->projects().noteProjectMessageSent(send->projectId, startedAt.toIso8601());
  }

  const RivuMessage* retried = opts.retryingMessage ? &*opts.retryingMessage : nullptr;
  send->retryReplacement = opts.replacesFailedMessage && retried &&
                           !ConversationDelivery::isLocalOutboxMessage(*retried);
  if (send->retryReplacement) {
    // The gateway gets this revision as the one expected to be replaced. Without it the retry
    // stops here, before a row is shown or saved.
    if (!retried->dispatchRevision) {
      throw sendStateError(
          "Reopen this conversation to refresh the failed message before retrying.");
    }
    send->expectedFailureRevision = retried->dispatchRevision;
  }
  const std::string createdAt = retried ? retried->createdAtIso8601 : startedAt.toIso8601();
  // A retry keeps its id, and its creation time above, so it updates the same row. A new id
  // includes the start in microseconds, so the same text sent again later gets a row of its own.
  send->clientMessageId =
      retried ? retried->id
              : "client-message-" + sha256Hex(fingerprint + separator +
                                              std::to_string(startedAt.microsecondsSinceEpoch()));
  // Recorded before the row is saved, so recoverConversationFeedOutbox does not pick it up and
  // send it a second time.
  m_dispatchedMessageIds.insert(send->clientMessageId);

  RivuMessage& row = send->optimisticRow;
  row.id = send->clientMessageId;
  row.conversationId = send->conversationId;
  row.author = RivuMessageAuthor::user;
  row.body = send->text;
  row.createdAtIso8601 = createdAt;
  if (retried) {
    row.jobId = retried->jobId;
  } else if (opts.intent == RivuMessageIntent::reviewCritique && opts.ticketId) {
    row.jobId = "job-" + *opts.ticketId;
  } else if (const auto job = prepared->selectedProjectActiveJob()) {
    row.jobId = job->id;
  }
  row.dispatchState = "queued";
  // A new row is numbered after the messages shown: with five of them it gets 6. A retry keeps its
  // old number and so its place.
  row.sequence =
      retried ? retried->sequence : static_cast<std::int64_t>(prepared->messages().size()) + 1;
  row.conversationGeneration = send->conversationGeneration;
  row.attachments = send->currentAttachments;
  row.isStreaming = false;
  row.deliveryState = RivuMessageDeliveryState::sending;
  row.intent = opts.intent;
  row.targetTicketId = opts.ticketId;
  if (send->messageSketchContext) {
    row.sketchContext = std::make_shared<const RivuSketchContext>(*send->messageSketchContext);
  }

  // The prediction's steps read only the send's context, never the provider.
  auto apply = [send](const StatePtr& state) -> StatePtr {
    // The user may have moved to another conversation while this prediction is held; that one must
    // not receive the row.
    if (state->selectedConversationId() != send->conversationId) return state;
    ConversationState::Changes changes;
    changes.messages = ConversationDelivery::upsertMessage(
        state->messages(), projectMessage(*send, sentRowIn(*state, send->clientMessageId)));
    if (send->pipelineControl) {
      if (const auto job = state->selectedProjectActiveJob()) {
        // Shows the asked-for status ahead of the backend, for example paused after "stop". It
        // lives only in the prediction and is not written to the confirmed state here.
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
    // A clear arrived while the message was under way, so the row is removed instead of appearing
    // in the emptied conversation.
    if (send->survivesClear && !send->survivesClear(*state, send->optimisticRow)) {
      std::erase_if(messages,
                    [&send](const RivuMessage& m) { return m.id == send->clientMessageId; });
      return std::make_shared<const ConversationState>(
          state->copyWith({.messages = std::move(messages)}));
    }
    const RivuMessage* held = sentRowIn(*state, send->clientMessageId);
    RivuMessage projected = projectMessage(*send, held);
    // Until the backend holds the row, the outcome of this send is combined with the shown state.
    // Afterwards the backend's own delivery state stands.
    if (!held || !held->conversationSequence || send->stillReplacing(*held)) {
      projected.deliveryState = ConversationDelivery::effectiveDeliveryState(
          held ? std::optional(held->deliveryState) : std::nullopt, outcome.second);
    } else {
      projected.deliveryState = held->deliveryState;
    }
    return std::make_shared<const ConversationState>(state->copyWith(
        {.messages = ConversationDelivery::upsertMessage(std::move(messages), projected)}));
  };
  auto isConfirmed = [send](const StatePtr& state, const SendOutcome& outcome) {
    // A failed send has no backend row to wait for. retainFailedSend has dealt with the failed row
    // by then.
    if (outcome.second == RivuMessageDeliveryState::failed) return true;
    for (const RivuMessage& message : state->messages()) {
      // A sent message counts as confirmed once the backend's row has a sequence, no longer shows
      // the replaced revision and carries the same attachments.
      if (message.id == send->clientMessageId && message.conversationId == send->conversationId &&
          message.conversationSequence && !send->stillReplacing(message) &&
          attachmentsConfirmed(message.attachments, outcome.first)) {
        return true;
      }
    }
    return false;
  };
  self.reset();

  QCoro::Task<SendOutcome> predicting = m_manager.predict(
      [this, send]() { return commitSend(send); }, std::move(apply),
      PredictionOptions<StatePtr, SendOutcome>{.afterCommit = std::move(afterCommit),
                                               .isConfirmed = std::move(isConfirmed)});
  const SendOutcome outcome = co_await std::move(predicting);

  if (auto after = guard.lock()) {
    const StatePtr now = state();
    // In another conversation the row cannot be looked up, so it is built from the context alone.
    // It is still saved with its outcome.
    const RivuMessage* held = now->selectedConversationId() == send->conversationId
                                  ? sentRowIn(*now, send->clientMessageId)
                                  : nullptr;
    RivuMessage finalRow = projectMessage(*send, held);
    finalRow.deliveryState = ConversationDelivery::effectiveDeliveryState(
        held ? std::optional(held->deliveryState) : std::nullopt, outcome.second);
    QCoro::Task<void> saving = persistOutgoingRow(send, std::move(finalRow));
    co_await std::move(saving);
    if (auto again = guard.lock()) persistClientCache();
  }
  co_return outcome.second;
}

// Does the real work behind the prediction. Exceptions from the save, the uploads, the resume and
// the gateway call are caught and turned into a failed outcome, so the caller sees a state and not
// an error.
QCoro::Task<SendOutcome> ChatProviderImpl::commitSend(std::shared_ptr<SendContext> send) {
  const auto guard = weakGuard(this);
  {
    // Still the conversation the user sees, else the row fails without a recorded failure.
    const bool stillSelected = m_selection.isCurrent(send->selection) &&
                               m_binding.isCurrent(send->binding) &&
                               confirmed().selectedConversationId() == send->conversationId &&
                               confirmed().selectedProjectId() == send->projectId;
    bool sketchStill = true;
    // Only a message tied to a sketch needs that same sketch to be still visible in the same
    // project.
    if (send->messageSketchContext) {
      const auto visible = m_context->sketches().visibleSketchContext();
      sketchStill = visible && visible->projectId == send->messageSketchContext->projectId &&
                    visible->sketchId == send->messageSketchContext->sketchId;
    }
    if (!stillSelected || !sketchStill) {
      QCoro::Task<SendOutcome> retaining = retainFailedSend(send);
      co_return co_await std::move(retaining);
    }
  }

  // Held by its own reference, so uploads and the send can go on after the provider is gone.
  std::shared_ptr<RivuGateway> gateway = m_gateway;
  Clock& clock = *m_services.clock;
  std::exception_ptr failure;
  try {
    // Saved before the first network call: from here the row survives a restart.
    QCoro::Task<void> saving = persistOutgoingRow(send, projectMessage(*send, nullptr));
    co_await std::move(saving);
    if (auto self = guard.lock()) persistClientCache();

    if (!send->pendingAttachments.empty()) {
      std::vector<QCoro::Task<RivuAttachment>> uploads;
      for (const PendingAttachment& pending : send->pendingAttachments) {
        const std::string& bytes = pending.bytes ? *pending.bytes : std::string();
        uploads.push_back(gateway->uploadAttachment(RivuAttachmentUploadRequest{
            .id = pending.id,
            .bytes = bytes,
            .checksumSha256 = sha256Hex(bytes),
            .kind = RivuAttachmentKind::image,
            .mimeType = pending.mimeType,
            .name = pending.name,
            .sketchId = send->visibleSketch
                            ? std::optional<std::string>(send->visibleSketch->sketchId)
                            : std::nullopt,
            .projectId = send->projectId}));
      }
      // Policy: every upload settles before the first failure is taken.
      QCoro::Task<std::vector<RivuAttachment>> uploading = whenAll(std::move(uploads));
      std::vector<RivuAttachment> uploaded = co_await std::move(uploading);
      // Rebuilt and not appended to, because the list still holds the placeholders. One saved and
      // two pending attachments give three entries before and after, the last two now being
      // uploaded ones.
      send->currentAttachments = send->savedAttachments;
      send->currentAttachments.insert(send->currentAttachments.end(), uploaded.begin(),
                                      uploaded.end());
      if (auto self = guard.lock()) {
        // Projects the row again, now with the uploaded attachments.
        m_manager.reconcile(m_manager.confirmedValue());
        const StatePtr shown = state();
        const RivuMessage* held = sentRowIn(*shown, send->clientMessageId);
        // Saved a second time so that the stored row refers to the uploaded attachments and no
        // longer to the placeholders.
        QCoro::Task<void> resaving = persistOutgoingRow(send, projectMessage(*send, held));
        co_await std::move(resaving);
      }
    }

    // Waiting only now lets uploads of several messages overlap while the gateway calls stay in
    // order. A failed earlier send completes its link too, so it delays this one but does not
    // block it.
    if (send->previousSend.isValid()) co_await send->previousSend;
    QCoro::Task<void> resuming = resumeIfPaused(send);
    co_await std::move(resuming);

    RivuSendUserMessageOptions gatewayOptions{
        .attachments = send->currentAttachments,
        .createdAtIso8601 = send->optimisticRow.createdAtIso8601,
        .expectedConversationGeneration = send->conversationGeneration,
        .messageId = send->clientMessageId,
        .onlyIfMissing = send->options.onlyIfMissing,
        .requestedProvider = send->requestedProvider,
        .sketchContext = send->messageSketchContext,
        .ticketId = send->options.ticketId};
    // Set only for a retry that replaces a failed row; other sends leave the gateway's default in
    // place.
    if (send->expectedFailureRevision) {
      gatewayOptions.expectedFailureRevision = Value(*send->expectedFailureRevision);
    }
    QCoro::Task<void> sending = gateway->sendUserMessage(
        send->text, send->conversationId, send->projectId, std::move(gatewayOptions));
    co_await std::move(sending);
    // Lets the next send go as soon as the gateway call is done, without waiting for this send's
    // final save.
    send->chainLink.tryComplete();
    co_return SendOutcome{send->currentAttachments, RivuMessageDeliveryState::sent};
  } catch (...) {
    // Kept for later because a catch block cannot contain co_await, and retaining the row has to
    // wait for a save.
    failure = std::current_exception();
  }
  (void)clock;

  const RivuFailure kind = RivuFailures::classify(failure);
  send->failureMessage = DebugLog::errorText(failure);
  send->failureCode = std::string(enumName(kind));
  try {
    std::rethrow_exception(failure);
  } catch (const RivuFoundationException& error) {
    // The exception's own code is more exact than the classified kind, so it replaces the one set
    // above.
    send->failureCode = error.code();
  } catch (...) {
  }
  auto self = guard.lock();
  // Without the provider there is no state to update and nothing to save through, so only the
  // outcome is returned.
  if (!self) co_return SendOutcome{send->currentAttachments, RivuMessageDeliveryState::failed};
  m_services.log->failure("Trevix Rivu message " + send->clientMessageId + " failed", failure);
  QCoro::Task<SendOutcome> retaining = retainFailedSend(send);
  co_return co_await std::move(retaining);
}

QCoro::Task<SendOutcome> ChatProviderImpl::retainFailedSend(std::shared_ptr<SendContext> send) {
  const auto guard = weakGuard(this);
  // Has to come before the first projectMessage call, which would otherwise show a failed row as
  // sending.
  send->retainedFailure = true;
  // Used as it stands when the conversation or project has changed or the row did not survive a
  // clear. The confirmed state is then left alone, but the row still goes to the outbox as failed.
  RivuMessage failedRow = projectMessage(*send, nullptr);
  failedRow.deliveryState = RivuMessageDeliveryState::failed;
  if (!m_disposed && confirmed().selectedConversationId() == send->conversationId &&
      confirmed().selectedProjectId() == send->projectId &&
      survivesClear(confirmed(), send->optimisticRow)) {
    // The confirmed state, not a prediction: the failed row stays when the prediction goes.
    updateConfirmed([&send, &failedRow](const ConversationState& state) {
      const RivuMessage* held = sentRowIn(state, send->clientMessageId);
      RivuMessage projected = projectMessage(*send, held);
      if (held && held->conversationSequence && !send->stillReplacing(*held)) {
        projected.deliveryState = held->deliveryState;  // the backend already holds it
      } else {
        projected.deliveryState = ConversationDelivery::effectiveDeliveryState(
            held ? std::optional(held->deliveryState) : std::nullopt,
            RivuMessageDeliveryState::failed);
      }
      // What is saved and returned follows the state. If the backend already holds the row as
      // sent, the outcome is sent, although this attempt failed.
      failedRow = projected;
      return state.copyWith(
          {.messages = ConversationDelivery::upsertMessage(state.messages(), projected)});
    });
  }
  QCoro::Task<void> saving = persistOutgoingRow(send, failedRow);
  co_await std::move(saving);
  if (auto self = guard.lock()) persistClientCache();
  co_return SendOutcome{send->currentAttachments, failedRow.deliveryState};
}

QCoro::Task<void> ChatProviderImpl::persistOutgoingRow(std::shared_ptr<SendContext> send,
                                                       RivuMessage row) {
  // No saving without an enabled cache or an account. The send itself goes on, but its row is not
  // kept for a restart.
  if (!m_cacheEnabled || m_disposed || send->accountId.empty()) co_return;
  const auto guard = weakGuard(this);
  // Copied first, since the row is moved into the request below and its id is needed after the
  // save.
  const std::string id = row.id;
  ConversationOutbox::OutgoingRow outgoing{
      .accountId = send->accountId,
      .projectId = send->projectId,
      .conversationId = send->conversationId,
      .row = std::move(row),
      .feedGeneration = feedGenerationOf(send->conversationId),
      .survivesClear = survivesClear(confirmed(), send->optimisticRow)};
  QCoro::Task<bool> saving = m_outbox.persistOutgoingRow(std::move(outgoing));
  const bool saved = co_await std::move(saving);
  // Noted only when the outbox reports the row as written, not when it declined.
  if (auto self = guard.lock(); self && saved) m_restoredOutboxIds.insert(id);
}

// A message to a paused conversation resumes it first. It runs after the previous send is done and
// before this message goes out; an exception here fails the send through commitSend.
QCoro::Task<void> ChatProviderImpl::resumeIfPaused(std::shared_ptr<SendContext> send) {
  if (!send->conversationAtSend || !send->conversationAtSend->executionControl) co_return;
  const RivuConversationControl control = *send->conversationAtSend->executionControl;
  if (control.state != "paused" && control.state != "stopping") co_return;
  std::shared_ptr<RivuGateway> gateway = m_gateway;
  Clock& clock = *m_services.clock;
  const std::int64_t sequence = control.sequence;
  // Waits until a pause in progress has settled. Older values are skipped by their sequence, so a
  // stale "working" cannot end the wait early.
  QCoro::Task<std::optional<RivuConversation>> settling =
      gateway->observeConversation(send->conversationId)
          .firstWhere(
              [sequence](const std::optional<RivuConversation>& value) {
                return value && value->executionControl &&
                       value->executionControl->sequence >= sequence &&
                       value->executionControl->state != "stopping";
              },
              clock, kResumeWait);
  const std::optional<RivuConversation> settled = co_await std::move(settling);
  // The predicate above accepts only values with an execution control, so both dereferences hold.
  const RivuConversationControl& now = *settled->executionControl;
  // With sequence 7 seen at send time, a settled 7 that is paused gets resumed. An 8 means the
  // control has changed since, and that newer decision is left alone.
  if (now.sequence != sequence || now.state != "paused") co_return;
  // The key is built from the message id, so retrying the same message repeats the same request
  // key. The expected sequence ties the resume to the pause that was seen.
  QCoro::Task<RivuConversationControl> resuming = gateway->controlConversationExecution(
      RivuWorkspaceConversationControl{.action = "resume",
                                       .conversationId = send->conversationId,
                                       .expectedControlSequence = sequence,
                                       .idempotencyKey = "resume-for:" + send->clientMessageId,
                                       .projectId = send->projectId});
  co_await std::move(resuming);
}

// Sends a failed row again under its own id. A second call for the same row while the first is
// running joins it and gets the same result.
QCoro::Task<RivuMessageDeliveryState> ChatProviderImpl::retryMessage(RivuMessage row) {
  const auto guard = weakGuard(this);
  const std::string key = row.conversationId + "/" + row.id;
  if (const auto running = m_retriesInFlight.find(key); running != m_retriesInFlight.end()) {
    const Future<RivuMessageDeliveryState> joined = running->second;
    co_return co_await joined;
  }
  const bool sendable = row.conversationId == confirmed().selectedConversationId() &&
                        row.deliveryState == RivuMessageDeliveryState::failed;
  // A row of another conversation, or one that is not failed, is not sent; its current state is
  // returned unchanged.
  if (!sendable) co_return row.deliveryState;

  // The provider and the row come in as parameters, not captures. A coroutine copies its
  // parameters into its frame, while captures would be lost with the lambda object.
  auto retry = [](std::weak_ptr<ChatProviderImpl> weak,
                  RivuMessage failed) -> QCoro::Task<RivuMessageDeliveryState> {
    auto provider = weak.lock();
    if (!provider) co_return failed.deliveryState;
    std::exception_ptr refused;
    try {
      QCoro::Task<RivuMessageDeliveryState> sending =
          provider->sendMessage(failed.body, ChatSendOptions{.attachments = failed.attachments,
                                                             .intent = failed.intent,
                                                             .replacesFailedMessage = true,
                                                             .retryingMessage = failed,
                                                             .ticketId = failed.targetTicketId});
      provider.reset();
      // Awaited inside the try, so an exception from the send is caught here instead of reaching
      // whoever waits on the retry.
      co_return co_await std::move(sending);
    } catch (...) {
      refused = std::current_exception();
    }
    provider = weak.lock();
    if (provider && !provider->isDisposed()) {
      const std::string message = DebugLog::errorText(refused);
      const std::string kind(enumName(RivuFailures::classify(refused)));
      provider->updateConfirmed([&](const ConversationState& state) {
        RivuMessage marked = failed;
        // The row in the state is preferred, as it may have changed since the retry began. This
        // path serves errors thrown by sendMessage, such as a refused preparation, which put no
        // failure on the row themselves.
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
      toFuture<RivuMessageDeliveryState>(retry(weak_from_this(), row));
  // A retry that is already done needs no entry, as there is nothing left to join.
  if (!running.isDone()) {
    m_retriesInFlight.insert_or_assign(key, running);
    running.whenDone([guard, key, running] {
      if (auto self = guard.lock()) {
        const auto held = self->m_retriesInFlight.find(key);
        // Removes only its own entry, so a newer retry stored under the same key stays joinable.
        if (held != self->m_retriesInFlight.end() && held->second == running) {
          self->m_retriesInFlight.erase(held);
        }
      }
    });
  }
  co_return co_await running;
}

}  // namespace trevix

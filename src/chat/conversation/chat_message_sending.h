#pragma once

// Sending the user's messages: the optimistic row, the conversation outbox written before any
// network call, the uploads, the resume of a paused conversation, the gateway call in send
// order, a failed row kept visible and saved, retries of failed rows and the recovery of rows a
// feed page leaves unsent.
//
// Lifetime: a member of ChatProviderImpl over its core and its sibling families, gone with the
// provider. A send's coroutines hold the provider through the core's guard; a send in flight
// still completes for its caller after the provider is disposed. Runs on the engine's event loop.

#include "base/async/future.h"
#include "base/clock.h"
#include "chat/conversation/conversation_outbox.h"
#include "chat/conversation/pending_attachment.h"
#include "models/rivu_attachment.h"
#include "models/rivu_conversation.h"
#include "models/rivu_conversation_feed_page.h"
#include "models/rivu_message.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace trevix {

class ChatConversationCaches;
class ChatConversationClearing;
class ChatProviderCore;
class ChatSketchConversations;
class ConversationState;
class Instant;
class RivuGateway;

// What a message is sent with besides its text.
struct ChatSendOptions {
  std::vector<PendingAttachment> attachmentUploads{};
  std::vector<RivuAttachment> attachments{};
  RivuMessageIntent intent = RivuMessageIntent::conversation;
  bool onlyIfMissing = false;
  bool replacesFailedMessage = false;
  std::optional<RivuMessage> retryingMessage{};
  std::optional<std::string> ticketId{};
};

class ChatMessageSending {
 public:
  static constexpr Duration kResumeWait = std::chrono::seconds(90);

  ChatMessageSending(ChatProviderCore& core, ChatConversationCaches& caches,
                     ChatConversationClearing& clearing, ChatSketchConversations& sketches);
  bool isDisposed() const;

  // The delivery state the message reached; failed when it could not be sent. Fails only when a
  // precondition does not hold, before anything is shown or saved.
  QCoro::Task<RivuMessageDeliveryState> sendMessage(std::string text, ChatSendOptions options = {});
  // Sends a failed row again; repeated calls for one row join one retry.
  QCoro::Task<RivuMessageDeliveryState> retryMessage(RivuMessage row);
  // The control word of a message ("pause", "resume", "cancel"), if the whole text is one.
  static std::optional<std::string> explicitPipelineControl(const std::string& text);

  // Removes rows the feed settled from the conversation's saved outbox.
  void removeSavedRows(const std::string& conversationId, std::set<std::string> ids);
  // Sends again, or shows failed, the saved rows a complete latest page does not hold.
  void recoverOutbox(const std::string& conversationId, const RivuConversationFeedPage& page);

 private:
  struct SendContext;
  using SendPtr = std::shared_ptr<SendContext>;
  using SendOutcome = std::pair<std::vector<RivuAttachment>, RivuMessageDeliveryState>;
  class SendChainRelease;

  // The steps of a send, in order; every check throws a state error before anything is shown.
  SendPtr startSend(std::string text, ChatSendOptions options);
  SendChainRelease joinSendChain(const SendPtr& send);
  static void collectAttachments(SendContext& send);
  static std::string sendFingerprint(const SendContext& send);
  QCoro::Task<void> prepareConversation();
  bool checkPreparedConversation(SendContext& send, const ConversationState& prepared);
  QCoro::Task<std::optional<RivuConversation>> readAfterPendingClear(SendPtr send);
  void settleGeneration(SendContext& send, const std::optional<RivuConversation>& readAfterClear);
  void noteProjectActivity(const SendContext& send, const ConversationState& prepared,
                           const Instant& startedAt);
  std::string identifyMessage(SendContext& send, const std::string& fingerprint,
                              const Instant& startedAt);
  static void buildOptimisticRow(SendContext& send, const ConversationState& prepared,
                                 std::string createdAt);
  QCoro::Task<SendOutcome> predictSend(SendPtr send);
  QCoro::Task<void> saveFinalRow(SendPtr send, SendOutcome outcome);

  // The prediction's commit.
  QCoro::Task<SendOutcome> commitSend(SendPtr send);
  bool isStillShown(const SendContext& send) const;
  QCoro::Task<void> saveAndUpload(SendPtr send);
  static QCoro::Task<void> deliver(SendPtr send);
  static QCoro::Task<void> resumeIfPaused(SendPtr send);
  static void noteFailure(SendContext& send, std::exception_ptr failure);
  QCoro::Task<SendOutcome> retainFailedSend(SendPtr send);
  QCoro::Task<void> persistOutgoingRow(SendPtr send, RivuMessage row);

  bool survivesClear(const ConversationState& state, const RivuMessage& row) const;
  // The row to show for a send, over the state's row with its id (or none).
  static RivuMessage projectMessage(const SendContext& send, const RivuMessage* stateRow);

  ChatProviderCore& m_core;
  ChatConversationCaches& m_caches;
  ChatConversationClearing& m_clearing;
  ChatSketchConversations& m_sketches;
  ConversationOutbox m_outbox;

  // Sends of one conversation reach the gateway in order: the latest send's link by
  // "<project>:<conversation>".
  std::map<std::string, Future<void>> m_sendChains;
  std::set<std::string> m_dispatchedMessageIds;
  std::map<std::string, Future<RivuMessageDeliveryState>> m_retriesInFlight;
};

}  // namespace trevix

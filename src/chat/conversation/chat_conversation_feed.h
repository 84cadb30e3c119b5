#pragma once

// The chat provider's live feed: the bound project, the selected conversation followed through
// the gateway's conversation record and latest feed page, load failures and their retries, the
// view remembered per conversation, and older pages pulled in on request.
//
// Lifetime: a member of ChatProviderImpl over its core and its sibling families, all gone with
// the provider. Stream callbacks, timers and coroutines hold the provider through the core's
// guard and end quietly once it is disposed. Runs on the engine's event loop.

#include "base/async/future.h"
#include "base/async/launch.h"
#include "base/async/stream.h"
#include "base/clock.h"
#include "chat/conversation/conversation_page_load_gate.h"
#include "models/rivu_conversation.h"
#include "models/rivu_conversation_feed_page.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class ChatConversationCaches;
class ChatConversationClearing;
class ChatLiveTurn;
class ChatMessageSending;
class ChatProviderCore;
class ChatSketchConversations;
struct RememberedConversationView;

class ChatConversationFeed {
 public:
  static constexpr int kFeedPageSize = 20;
  static constexpr int kMaximumRetries = 5;
  static constexpr Duration kOlderPageWait = std::chrono::seconds(8);
  static constexpr std::string_view kLoadErrorText =
      "Conversation could not load. Check the connection and try again.";

  ChatConversationFeed(ChatProviderCore& core, ChatConversationCaches& caches,
                       ChatMessageSending& sending, ChatConversationClearing& clearing,
                       ChatLiveTurn& liveTurn, ChatSketchConversations& sketches);
  ~ChatConversationFeed();
  bool isDisposed() const;

  QCoro::Task<void> bindProject(std::string projectId);
  QCoro::Task<void> selectConversation(std::string conversationId, bool force);
  // Whether the selected conversation's latest page is followed.
  bool isFollowing() const { return m_feedSubscription.isActive(); }
  // Keeps what the selected conversation shows, to show it again when it is selected again.
  void rememberCurrentView();
  void reportLoadFailure(const std::string& conversationId, const std::string& error,
                         const std::string& operation, const std::string& detail = {});
  // Stops following on dispose.
  void detach();

  QCoro::Task<void> loadOlderMessages();
  void releaseOlderMessages();

 private:
  // Who a selection was made by; its late events are dropped once any part changes.
  struct SelectionIdentity {
    Generation::Value selection = 0;
    Generation::Value binding = 0;
    std::string projectId;
    std::string conversationId;
  };

  QCoro::Task<void> runSelection(std::string conversationId, bool force);
  void selectNothing();
  void showSelection(const SelectionIdentity& identity, bool subscribed);
  std::optional<RememberedConversationView> viewToRestore(const std::string& conversationId) const;
  // Drops the entries of generations before the conversation's latest one.
  void keepCurrentGeneration(const std::string& conversationId,
                             std::vector<RivuConversationFeedEntry>& feed);
  bool isCurrent(const SelectionIdentity& identity) const;
  void detachSubscriptions();
  void cancelInBackground(StreamSubscription subscription, std::string label);
  void subscribe(const SelectionIdentity& identity);
  void onConversation(const SelectionIdentity& identity,
                      const std::optional<RivuConversation>& value);
  void onLatestPage(const SelectionIdentity& identity, const RivuConversationFeedPage& page);
  void clearLoadErrorIfReady(const SelectionIdentity& identity);
  void scheduleRetry(const std::string& conversationId);
  QCoro::Task<void> restoreOutbox(SelectionIdentity identity);

  void applyPage(const std::string& conversationId, const RivuConversationFeedPage& page,
                 bool latest);
  QCoro::Task<void> runOlderPageLoad();

  ChatProviderCore& m_core;
  ChatConversationCaches& m_caches;
  ChatMessageSending& m_sending;
  ChatConversationClearing& m_clearing;
  ChatLiveTurn& m_liveTurn;
  ChatSketchConversations& m_sketches;

  StreamSubscription m_conversationSubscription;
  StreamSubscription m_feedSubscription;
  std::unique_ptr<Timer> m_retryTimer;
  int m_retryAttempts = 0;
  bool m_receivedLatestSnapshot = false;
  bool m_conversationReceived = false;
  bool m_feedReceived = false;

  std::optional<RivuConversationFeedCursor> m_olderCursor;
  StreamSubscription m_olderSubscription;
  std::optional<RivuConversationFeedCursor> m_olderSubscriptionCursor;
  std::string m_olderSubscriptionConversation;
  std::optional<Completer<void>> m_olderWait;
  ConversationPageLoadGate m_pageGate;
};

}  // namespace trevix

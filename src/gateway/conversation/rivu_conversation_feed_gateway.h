#pragma once

// The conversation feed of the chat timeline: a realtime list per conversation that the backend
// keeps, read in pages of 20 entries (the newest live, older ones behind a cursor). Each page
// stream is bound to the account that opened it and carries whether the client is connected to
// the realtime tree; prepare() asks the backend to materialise a feed before it is read.
//
// Lifetime: held by std::shared_ptr by the workspace gateway that made it. A page stream holds the
// services it listens to, not the gateway, and ends when its listener cancels, its window ends or
// the account changes. A preparation keeps the gateway alive until it ends. Runs on the event loop.

#include "base/async/future.h"
#include "base/async/stream.h"
#include "models/rivu_conversation_feed_page.h"

#include <qcoro/qcorotask.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace trevix {

class Backend;
class RealtimeReference;
class RivuReadTelemetry;
struct RivuRealtimeChildWindowSnapshot;

class RivuConversationFeedGateway
    : public std::enable_shared_from_this<RivuConversationFeedGateway> {
 public:
  static constexpr int kPageSize = 20;
  static constexpr int kPreparationLimit = 20;

  RivuConversationFeedGateway(std::shared_ptr<Backend> backend,
                              std::shared_ptr<RivuReadTelemetry> telemetry);
  ~RivuConversationFeedGateway();

  // Throws "unauthenticated" (nobody signed in) or "invalid-argument" (an identifier that is
  // blank or holds . # $ [ ] /), operation "conversation-feed", at once.
  Stream<RivuConversationFeedPage> observeLatestPage(std::string_view conversationId,
                                                     std::string_view organizationId,
                                                     std::string_view projectId) const;
  Stream<RivuConversationFeedPage> observeOlderPage(std::string_view conversationId,
                                                    const RivuConversationFeedCursor& cursor,
                                                    std::string_view organizationId,
                                                    std::string_view projectId) const;
  // Completes when the backend reports the feed materialised; one preparation per account and
  // feed at a time.
  QCoro::Task<void> prepare(std::string conversationId, std::string organizationId,
                            std::string projectId);

  // A page of a window snapshot: entries decoded and ordered, the newest 20 kept.
  static RivuConversationFeedPage pageOf(const RivuRealtimeChildWindowSnapshot& snapshot);

 private:
  std::string signedInAccount() const;
  RealtimeReference entriesReference(std::string_view conversationId,
                                     std::string_view organizationId,
                                     std::string_view projectId) const;
  Stream<RivuConversationFeedPage> observe(RealtimeReference entries, bool older,
                                           const RivuConversationFeedCursor* cursor) const;

  std::shared_ptr<Backend> m_backend;
  std::shared_ptr<RivuReadTelemetry> m_telemetry;
  std::map<std::string, Future<void>> m_pendingPreparations;
};

}  // namespace trevix

#pragma once

// The message reads of the project conversation gateway: the Main Chat's newest page and the
// pages before it, one message read from the server, and the context a host's turn or run reads
// (the messages before the leased one, the accepted instructions of a run).
//
// Lifetime: held by std::shared_ptr by the gateway's front. Its coroutines copy the services
// they use before their first suspension and touch nothing of the family afterwards. Runs on the
// engine's event loop.

#include "backend/api/document_snapshot.h"
#include "base/async/stream.h"
#include "gateway/conversation/rivu_project_conversation_message_page.h"
#include "gateway/core/rivu_project_conversation_turn_lease.h"
#include "gateway/core/rivu_run_lease.h"
#include "models/rivu_project_conversation.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class RivuConversationCalls;

// One message of a conversation.
struct RivuConversationMessageAddress {
  std::string organizationId{};
  std::string projectId{};
  std::string conversationId{};
  std::string messageId{};
};

class RivuConversationMessages {
 public:
  static constexpr int kMaximumPageSize = 100;

  explicit RivuConversationMessages(std::shared_ptr<const RivuConversationCalls> calls);

  // The newest `limit` (1 to 100) messages of the Main Chat "project", oldest first.
  Stream<std::vector<RivuProjectConversationMessage>> observeLatestMessages(
      std::string_view conversationId, int limit, std::string_view organizationId,
      std::string_view projectId) const;
  QCoro::Task<RivuProjectConversationMessagePage> loadOlderMessages(
      std::string conversationId, RivuProjectConversationCursor cursor, int limit,
      std::string organizationId, std::string projectId) const;
  static RivuProjectConversationCursor cursorFor(const RivuProjectConversationMessage& message);
  // From the server only; with `waitForPersistence`, the first snapshot that exists and the
  // server has confirmed, within 15 s. Backend errors and the time-out pass unchanged.
  QCoro::Task<std::optional<RivuProjectConversationMessage>> readMessage(
      RivuConversationMessageAddress message, bool waitForPersistence = false) const;
  // The records of newest-first query documents, oldest first; the server's creation time
  // replaces a stored text.
  static std::vector<RivuProjectConversationMessage> messagesFromDocuments(
      std::string_view conversationId, const std::vector<DocumentSnapshot>& documents,
      std::string_view organizationId, std::string_view projectId);

  // The newest `limit` messages before the leased message (after `afterSequence` when given),
  // oldest first; nothing is read when the lease shows nothing lies between.
  QCoro::Task<std::vector<RivuProjectConversationMessage>> loadContextMessages(
      std::optional<std::int64_t> afterSequence, RivuProjectConversationTurnLease lease,
      int limit) const;
  // The accepted instructions of the run and of the runs it corrects, earliest run first.
  QCoro::Task<std::vector<RivuProjectConversationMessage>> loadRunSourceInstructions(
      RivuRunLease runLease) const;

 private:
  std::shared_ptr<const RivuConversationCalls> m_calls;
};

}  // namespace trevix

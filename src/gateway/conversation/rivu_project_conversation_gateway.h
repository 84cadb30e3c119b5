#pragma once

// The typed client of everything a project conversation exchanges with the backend:
// conversation documents and messages, message ingress and live runtime entries, and the
// conversation callables. Runs on the engine's event loop.

#include "base/async/stream.h"
#include "gateway/conversation/rivu_project_conversation_message_page.h"
#include "models/rivu_project_conversation_message.h"

#include <qcoro/qcorotask.h>

#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class RivuProjectConversationGateway {
 public:
  virtual ~RivuProjectConversationGateway() = default;

  // The newest page of the conversation's messages, oldest first, again at each change; `limit`
  // is 1 to 100.
  virtual Stream<std::vector<RivuProjectConversationMessage>> observeLatestMessages(
      std::string_view conversationId, int limit, std::string_view organizationId,
      std::string_view projectId) const = 0;
  // The page of messages just before `cursor`, oldest first.
  virtual QCoro::Task<RivuProjectConversationMessagePage> loadOlderMessages(
      std::string conversationId, RivuProjectConversationCursor cursor, int limit,
      std::string organizationId, std::string projectId) const = 0;
};

}  // namespace trevix

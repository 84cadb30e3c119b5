/*
 * Opens the selected project's own conversation, keeping the chat provider alive in a local during
 * the wait.
 */
#include "shell/adapters/conversation_adapters.h"

namespace trevix {

QCoro::Task<void> TicketConversationAdapter::openMainConversation() {
  const std::shared_ptr<ChatProvider> chat = m_chat;
  const std::string conversationId = chat->projectConversationId(chat->selectedProjectId());
  co_await chat->selectConversation(conversationId, false);
}

}  // namespace trevix

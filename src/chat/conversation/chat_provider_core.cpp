/*
 * Keeps the confirmed conversation state and the per-conversation slots shared by the chat
 * families. Changes are computed from the confirmed state and passed to the predicted value
 * manager, until disposal turns them into no-ops.
 */
#include "chat/conversation/chat_provider_core.h"

#include "base/async/listenable.h"
#include "shell/adapters/chat_context_adapter.h"

#include <utility>

namespace trevix {

// The first state is built from the member m_context, because the parameter is already moved from;
// m_context must stay declared before m_states.
ChatProviderCore::ChatProviderCore(bool cacheEnabled, std::shared_ptr<ChatContext> context,
                                   std::shared_ptr<RivuGateway> gateway,
                                   ChatProviderServices services, ChatProviderHooks hooks,
                                   Listenable& listeners)
    : m_cacheEnabled(cacheEnabled),
      m_context(std::move(context)),
      m_gateway(std::move(gateway)),
      m_services(std::move(services)),
      m_hooks(std::move(hooks)),
      m_listeners(listeners),
      m_states(std::make_shared<const ConversationState>(m_context)) {}

void ChatProviderCore::markDisposed() {
  m_disposed = true;
  m_binding.next();
  m_selection.next();
}

void ChatProviderCore::updateConfirmed(
    const std::function<ConversationState(const ConversationState&)>& change) {
  if (m_disposed) return;
  // The change starts from the confirmed value, not from state(), so pending predictions are not
  // baked into it.
  m_states.reconcile(std::make_shared<const ConversationState>(change(confirmed())));
}

void ChatProviderCore::setConfirmed(ConversationState::Changes changes) {
  // The reference capture holds because updateConfirmed runs the function before returning.
  updateConfirmed([&changes](const ConversationState& state) { return state.copyWith(changes); });
}

void ChatProviderCore::notifyListeners() {
  m_listeners.notifyListeners();
}

const ConversationSlot* ChatProviderCore::findSlot(const std::string& conversationId) const {
  const auto it = m_slots.find(conversationId);
  return it == m_slots.end() ? nullptr : &it->second;
}

// Goes through findSlot, not slot(), so an unknown id gives 0 and creates no slot.
std::int64_t ChatProviderCore::feedGenerationOf(const std::string& conversationId) const {
  const ConversationSlot* held = findSlot(conversationId);
  return held ? held->feedGeneration : 0;
}

}  // namespace trevix

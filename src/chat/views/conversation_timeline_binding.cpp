#include "chat/views/conversation_timeline_binding.h"

#include "base/async/launch.h"
#include "chat/conversation/chat_provider_impl.h"
#include "chat/timeline/conversation_provider_impl.h"

#include <QtCore/QPointer>

#include <utility>

namespace trevix {

ConversationTimelineBinding::ConversationTimelineBinding(std::shared_ptr<ChatProviderImpl> chat,
                                                         ConversationTimelineModel& model,
                                                         std::optional<RivuTicket> ticket,
                                                         QObject* parent)
    : QObject(parent), m_chat(chat), m_model(model), m_ticket(std::move(ticket)) {
  if (chat) {
    const QPointer<ConversationTimelineBinding> self(this);
    m_listener = chat->addListener([self] {
      if (self) self->refresh();
    });
  }
  refresh();
}

ConversationTimelineBinding::~ConversationTimelineBinding() {
  if (const auto chat = m_chat.lock()) chat->removeListener(m_listener);
}

ConversationTimelineModel::Actions ConversationTimelineBinding::actionsFor(
    std::weak_ptr<ChatProviderImpl> chat) {
  return {.loadOlder = [chat]() -> QCoro::Task<void> {
            const auto provider = chat.lock();
            if (!provider || provider->isDisposed()) co_return;
            co_await provider->loadOlderMessages();
          },
          .releaseOlder =
              [chat] {
                const auto provider = chat.lock();
                if (provider && !provider->isDisposed()) provider->releaseOlderMessages();
              },
          .ticketProviderChange =
              [chat](const std::string& ticketId) {
                ConversationTimelineModel::TicketProviderChange change;
                const auto provider = chat.lock();
                if (!provider || provider->isDisposed()) return change;
                change.changing = provider->isChangingTicketProvider(ticketId);
                change.error = provider->ticketProviderChangeError(ticketId);
                return change;
              },
          .retryTicketProviderChange =
              [chat](std::string ticketId) {
                const auto provider = chat.lock();
                if (!provider || provider->isDisposed()) return;
                launch(provider->retryTicketProviderChange(std::move(ticketId)),
                       "retry a ticket's provider change");
              }};
}

void ConversationTimelineBinding::setTicket(std::optional<RivuTicket> ticket) {
  m_ticket = std::move(ticket);
  refresh();
}

void ConversationTimelineBinding::refresh() {
  const auto chat = m_chat.lock();
  if (!chat || chat->isDisposed()) return;
  const ChatProviderImpl::StatePtr state = chat->state();
  m_model.setTimeline(state->selectedConversationId(),
                      ConversationProviderImpl::read(*state, m_ticket),
                      state->isLoadingOlderMessages(), state->hasMoreMessages());
}

}  // namespace trevix

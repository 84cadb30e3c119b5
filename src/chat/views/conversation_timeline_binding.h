#pragma once

// Feeds the timeline model from the chat provider: on each notification the selected
// conversation's rows (a ticket's only while its conversation is selected), and the model's
// older-history requests and releases go back to the provider.
//
// Lifetime: owned by the view that shows the timeline (QObject parent), next to its model; it
// holds the chat provider weakly and stops listening when destroyed. Runs on the GUI thread.

#include "chat/views/conversation_timeline_model.h"
#include "models/rivu_ticket.h"

#include <QtCore/QObject>

#include <cstdint>

#include <memory>
#include <optional>
#include <string>

namespace trevix {

class ChatProviderImpl;

class ConversationTimelineBinding final : public QObject {
  Q_OBJECT

 public:
  ConversationTimelineBinding(std::shared_ptr<ChatProviderImpl> chat,
                              ConversationTimelineModel& model,
                              std::optional<RivuTicket> ticket = std::nullopt,
                              QObject* parent = nullptr);
  ~ConversationTimelineBinding() override;

  // The model's history actions over the provider; they do nothing once it is gone.
  static ConversationTimelineModel::Actions actionsFor(std::weak_ptr<ChatProviderImpl> chat);

  // A proposal card's action over the provider (the editor is opened by the model).
  static void runProposalAction(ChatProviderImpl& chat, const ConversationTimelineEntry& entry,
                                const std::string& action, std::string value);

  void setTicket(std::optional<RivuTicket> ticket);
  void refresh();

 private:
  std::weak_ptr<ChatProviderImpl> m_chat;
  ConversationTimelineModel& m_model;
  std::optional<RivuTicket> m_ticket;
  std::uint64_t m_listener = 0;
};

}  // namespace trevix

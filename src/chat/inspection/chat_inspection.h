#pragma once

// The chat's commands of the workspace settings inspection hook: they read the selected
// conversation, send and retry messages, act on the Main Chat's plan proposals and change the
// model settings, always through the provider operations the screens use.
//
// Lifetime: made by the account's inspection container, held by std::shared_ptr by it and by the
// handlers it hands out (weakly: a handler called after it is gone fails). The chat provider and
// the gateway are shared with it; a command holds them, never the inspection, until it ends. Runs
// on the engine's event loop.

#include "models/rivu_ticket.h"
#include "shell/inspection/app_inspection_service.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace trevix {

class ChatProviderImpl;
class RivuGateway;

class ChatInspection : public std::enable_shared_from_this<ChatInspection> {
 public:
  using TicketLabel = std::function<std::string(const RivuTicket& ticket)>;

  ChatInspection(std::shared_ptr<ChatProviderImpl> chat, std::shared_ptr<RivuGateway> gateway,
                 TicketLabel ticketLabel);

  // In the hook's order.
  std::vector<std::pair<std::string, InspectionCommand>> handlers();

  QCoro::Task<std::optional<Value>> sendManagerMessage(InspectionParameters parameters);
  QCoro::Task<std::optional<Value>> updateExactProposal(InspectionParameters parameters);
  QCoro::Task<std::optional<Value>> dismissExactProposal(InspectionParameters parameters);
  QCoro::Task<std::optional<Value>> startExactProposal(InspectionParameters parameters);
  QCoro::Task<std::optional<Value>> sendTicketMessage(InspectionParameters parameters);
  QCoro::Task<std::optional<Value>> retryTicketMessage(InspectionParameters parameters);
  QCoro::Task<std::optional<Value>> conversation(InspectionParameters parameters);
  QCoro::Task<std::optional<Value>> setPerformance(InspectionParameters parameters);
  QCoro::Task<std::optional<Value>> roleContext(InspectionParameters parameters);
  QCoro::Task<std::optional<Value>> compressContext(InspectionParameters parameters);
  QCoro::Task<std::optional<Value>> lastMessages(InspectionParameters parameters);

 private:
  std::shared_ptr<ChatProviderImpl> m_chat;
  std::shared_ptr<RivuGateway> m_gateway;
  TicketLabel m_ticketLabel;
};

}  // namespace trevix

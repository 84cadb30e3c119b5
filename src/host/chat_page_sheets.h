#pragma once

// The sheets that the chat page shows over itself: a ticket's settings sheet and its retry
// dialog, opened from the chat's header and AI-mode control, and the composer's AI mode sheet of
// a conversation outside a ticket.
//
// Lifetime: what it returns holds the page weakly and the services it was given; a sheet still
// open when the page goes ends unanswered. Runs on the engine's event loop.

#include "tickets/views/ticket_settings_opener.h"

#include <QtCore/QPointer>

#include <functional>
#include <memory>

namespace trevix {

class AgentAvailabilityProvider;
class ChatPageView;
class ChatProviderImpl;
class ChatSettingsProviderImpl;

struct ChatPageSheets {
  // The settings sheet of a ticket, shown over the page `page` points to (none opens nothing).
  static std::function<void(RivuTicket)> ticketSettings(
      TicketSettingsOpener::Services services, std::shared_ptr<QPointer<ChatPageView>> page);
  // The composer's AI mode sheet of the selected conversation: its choices go to `settings`.
  static std::function<void()> agentSettings(std::shared_ptr<ChatProviderImpl> chat,
                                             std::shared_ptr<ChatSettingsProviderImpl> settings,
                                             std::weak_ptr<AgentAvailabilityProvider> agents,
                                             std::shared_ptr<QPointer<ChatPageView>> page);
};

}  // namespace trevix

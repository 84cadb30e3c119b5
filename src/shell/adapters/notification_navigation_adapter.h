#pragma once

// Opens the conversation a clicked notification leads to, over five operations bound to the
// feature bindings. Owns nothing and is never disposed; runs on the engine's event loop. A
// notification's payload comes from outside the application: a route whose project, ticket or
// conversation id is not a document identifier is ignored.

#include "models/rivu_project.h"
#include "shell/notifications/notification_navigation.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <string>

namespace trevix {

class NotificationNavigationAdapter final : public NotificationNavigation {
 public:
  struct Operations {
    std::function<std::string()> selectedProjectId;
    std::function<std::optional<RivuProject>(std::string projectId)> projectForId;
    // As a user action.
    std::function<QCoro::Task<void>(std::string projectId)> selectProject;
    // With force.
    std::function<QCoro::Task<void>(std::string conversationId)> selectConversation;
    std::function<void()> clearTicketSelection;
  };

  explicit NotificationNavigationAdapter(Operations operations)
      : m_operations(std::move(operations)) {}

  // Fails with "invalid_state" when the route's project is not in the catalog, before anything
  // changed.
  QCoro::Task<void> openNotification(RivuNotificationRoute route) override;

  // The conversation a route opens, or absent when one of its ids is not an identifier.
  static std::optional<std::string> conversationIdFor(const RivuNotificationRoute& route);

 private:
  Operations m_operations;
};

}  // namespace trevix

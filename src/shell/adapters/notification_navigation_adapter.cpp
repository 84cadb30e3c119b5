#include "shell/adapters/notification_navigation_adapter.h"

#include "backend/contract/identifiers.h"
#include "base/error.h"
#include "base/text.h"

namespace trevix {

namespace {

// An id from a notification's payload: empty means the route leaves it out; anything else must
// be a document identifier once trimmed (a blank one is not), and "." or ".." name no document.
std::optional<std::string> notificationRouteId(std::string_view raw) {
  if (raw.empty()) return std::string();
  const std::string trimmed = text::trim(raw);
  if (trimmed == "." || trimmed == "..") return std::nullopt;
  return contract::trimmedIdentifier(trimmed);
}

}  // namespace

std::optional<std::string> NotificationNavigationAdapter::conversationIdFor(
    const RivuNotificationRoute& route) {
  const auto projectId = notificationRouteId(route.projectId);
  const auto ticketId = notificationRouteId(route.ticketId.value_or(""));
  const auto conversationId = notificationRouteId(route.conversationId);
  if (!projectId || !ticketId || !conversationId) return std::nullopt;
  if (!ticketId->empty() && !projectId->empty()) {
    return "ticket::" + *projectId + "::" + *ticketId;
  }
  if (*conversationId == "project") return "project-" + *projectId;
  if (!conversationId->empty()) return *conversationId;
  if (projectId->empty()) return std::string("manager");
  return "project-" + *projectId;
}

QCoro::Task<void> NotificationNavigationAdapter::openNotification(RivuNotificationRoute route) {
  const std::optional<std::string> conversationId = conversationIdFor(route);
  if (!conversationId) co_return;
  const Operations operations = m_operations;  // the adapter may go while the selection runs
  const std::string projectId = text::trim(route.projectId);
  if (!projectId.empty() && projectId != operations.selectedProjectId()) {
    if (!operations.projectForId(projectId)) {
      throw Error("invalid_state",
                  "Trevix Rivu could not open notification project " + projectId + ".");
    }
    co_await operations.selectProject(projectId);
  }
  operations.clearTicketSelection();
  co_await operations.selectConversation(*conversationId);
}

}  // namespace trevix

#pragma once

// What the ticket board needs of navigation: the selected project, a project by id and opening a
// conversation. The shell's adapter holds the navigation provider and two lookups bound to the
// feature bindings; it owns nothing and is never disposed. Runs on the engine's event loop.

#include "models/rivu_project.h"
#include "shell/navigation/navigation_provider.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class TicketNavigation {
 public:
  virtual ~TicketNavigation() = default;
  virtual NavigationProvider& navigation() const = 0;
  virtual std::optional<RivuProject> projectForId(std::string projectId) const = 0;
  virtual QCoro::Task<void> selectConversation(std::string conversationId) = 0;
};

class TicketNavigationAdapter final : public TicketNavigation {
 public:
  using ProjectLookup = std::function<std::optional<RivuProject>(std::string projectId)>;
  using ConversationSelector =
      std::function<QCoro::Task<void>(std::string conversationId, bool force)>;

  TicketNavigationAdapter(std::shared_ptr<NavigationProvider> navigation, ProjectLookup projects,
                          ConversationSelector selectConversation)
      : m_navigation(std::move(navigation)),
        m_projects(std::move(projects)),
        m_selectConversation(std::move(selectConversation)) {}

  NavigationProvider& navigation() const override { return *m_navigation; }
  std::optional<RivuProject> projectForId(std::string projectId) const override {
    return m_projects(std::move(projectId));
  }
  QCoro::Task<void> selectConversation(std::string conversationId) override {
    return m_selectConversation(std::move(conversationId), false);
  }

 private:
  std::shared_ptr<NavigationProvider> m_navigation;
  ProjectLookup m_projects;
  ConversationSelector m_selectConversation;
};

}  // namespace trevix

#pragma once

// What the usage views need of the rest of the workspace: the current project with its tickets and
// review items, and the usage records of the account's meter. Each adapter forwards to the
// providers it was given; none owns anything or is disposed. Runs on the engine's event loop.

#include "agents/usage/usage_provider.h"
#include "models/rivu_project.h"
#include "models/rivu_review_item.h"
#include "models/rivu_ticket.h"
#include "models/rivu_usage_record.h"
#include "shell/features/project_catalog_provider.h"
#include "shell/features/ticket_actions_provider.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class UsageHistoryContext {
 public:
  virtual ~UsageHistoryContext() = default;
  virtual std::optional<RivuProject> project() const = 0;
  // The empty text while no project is current.
  virtual std::string projectId() const = 0;
  virtual std::vector<RivuTicket> tickets() const = 0;
  virtual std::vector<RivuReviewItem> reviewItems() const = 0;
};

class UsageHistoryAdapter final : public UsageHistoryContext {
 public:
  UsageHistoryAdapter(std::shared_ptr<ProjectCatalogProvider> projects,
                      std::shared_ptr<TicketActionsProvider> tickets)
      : m_projects(std::move(projects)), m_tickets(std::move(tickets)) {}

  std::optional<RivuProject> project() const override { return m_projects->currentProject(); }
  // The tickets follow the bound project, which is the catalog's current one.
  std::string projectId() const override {
    const std::optional<RivuProject> current = m_projects->currentProject();
    return current ? current->id : std::string();
  }
  std::vector<RivuTicket> tickets() const override { return m_tickets->tickets(); }
  std::vector<RivuReviewItem> reviewItems() const override { return m_tickets->reviewItems(); }

 private:
  std::shared_ptr<ProjectCatalogProvider> m_projects;
  std::shared_ptr<TicketActionsProvider> m_tickets;
};

class TicketUsageAccess {
 public:
  virtual ~TicketUsageAccess() = default;
  virtual std::vector<RivuUsageRecord> records() const = 0;
};

class TicketUsageAdapter final : public TicketUsageAccess {
 public:
  explicit TicketUsageAdapter(std::shared_ptr<UsageProvider> usage) : m_usage(std::move(usage)) {}

  std::vector<RivuUsageRecord> records() const override { return m_usage->records(); }

 private:
  std::shared_ptr<UsageProvider> m_usage;
};

}  // namespace trevix

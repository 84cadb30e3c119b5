#pragma once

// Everything chat reads from the rest of the workspace: the account, the projects, tickets,
// sketches and agent backends, and one change source over the providers behind them. Owns
// nothing and is never disposed; runs on the engine's event loop.

#include "base/async/listenable.h"
#include "shell/adapters/chat_agent_adapter.h"
#include "shell/adapters/chat_project_adapter.h"
#include "shell/adapters/chat_sketch_adapter.h"
#include "shell/adapters/chat_ticket_adapter.h"

#include <memory>
#include <string>

namespace trevix {

class ChatContext {
 public:
  virtual ~ChatContext() = default;
  virtual const std::string& accountId() const = 0;
  virtual ChatProjectAccess& projects() const = 0;
  virtual ChatTicketAccess& tickets() const = 0;
  virtual ChatSketchAccess& sketches() const = 0;
  virtual ChatAgentAccess& agents() const = 0;
  // Notifies when the navigation, projects, tickets, sketches, agents or preferences change.
  virtual Listenable& changes() const = 0;
};

class ChatContextAdapter final : public ChatContext {
 public:
  struct Parts {
    std::string accountId;
    std::shared_ptr<ChatProjectAccess> projects;
    std::shared_ptr<ChatTicketAccess> tickets;
    std::shared_ptr<ChatSketchAccess> sketches;
    std::shared_ptr<ChatAgentAccess> agents;
    std::shared_ptr<Listenable> changes;
  };

  explicit ChatContextAdapter(Parts parts) : m_parts(std::move(parts)) {}

  const std::string& accountId() const override { return m_parts.accountId; }
  ChatProjectAccess& projects() const override { return *m_parts.projects; }
  ChatTicketAccess& tickets() const override { return *m_parts.tickets; }
  ChatSketchAccess& sketches() const override { return *m_parts.sketches; }
  ChatAgentAccess& agents() const override { return *m_parts.agents; }
  Listenable& changes() const override { return *m_parts.changes; }

 private:
  Parts m_parts;
};

}  // namespace trevix

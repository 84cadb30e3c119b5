#pragma once

// What the agent session reads of the workspace: the setup's project and organization, the tickets and their jobs,
// the selected conversation and its messages, and the agent backend of the workspace settings;
// it listens to changes of the feature bindings and project setup. Owns nothing and is never
// disposed; runs on the engine's event loop.

#include "base/async/listenable.h"
#include "models/rivu_conversation.h"
#include "models/rivu_job.h"
#include "models/rivu_message.h"
#include "models/rivu_project.h"
#include "models/rivu_ticket.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class ChatProvider;
class PreferencesProvider;
class ProjectSetupProvider;
class TicketActionsProvider;

class AgentRuntimeContext {
 public:
  virtual ~AgentRuntimeContext() = default;
  virtual std::optional<RivuProject> project() const = 0;
  // The organization project setup is bound to, with or without a selected project.
  virtual std::optional<std::string> organizationId() const = 0;
  virtual std::vector<RivuTicket> tickets() const = 0;
  // The jobs of the selected project's tickets.
  virtual std::vector<RivuJob> jobs() const = 0;
  virtual std::vector<RivuMessage> messages() const = 0;
  virtual std::optional<RivuConversation> conversation() const = 0;
  virtual std::string backend() const = 0;
  virtual Listenable& changes() const = 0;
};

class AgentRuntimeAdapter final : public AgentRuntimeContext {
 public:
  struct Sources {
    std::shared_ptr<TicketActionsProvider> tickets;
    std::shared_ptr<ChatProvider> chat;
    std::shared_ptr<PreferencesProvider> preferences;
    std::shared_ptr<ProjectSetupProvider> setup;
    // The feature bindings' change source.
    std::shared_ptr<Listenable> features;
  };

  explicit AgentRuntimeAdapter(Sources sources);

  std::optional<RivuProject> project() const override;
  std::optional<std::string> organizationId() const override;
  std::vector<RivuTicket> tickets() const override;
  std::vector<RivuJob> jobs() const override;
  std::vector<RivuMessage> messages() const override;
  std::optional<RivuConversation> conversation() const override;
  std::string backend() const override;
  Listenable& changes() const override { return *m_changes; }

 private:
  Sources m_sources;
  std::shared_ptr<Listenable> m_changes;
};

}  // namespace trevix

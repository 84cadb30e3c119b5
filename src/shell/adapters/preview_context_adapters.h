#pragma once

// What a preview instance's views need of its workspace: the agent inspection's usage, project
// and jobs with the preview's identity, and the host label of a selected preview resource. The
// adapters forward to what they were given (the providers of the preview instance's feature
// bindings, never the bindings themselves, which are made above the adapters); none owns
// anything or is disposed. Runs on the engine's event loop.

#include "agents/availability/agent_availability_provider.h"
#include "agents/usage/usage_provider.h"
#include "base/value.h"
#include "models/rivu_job.h"
#include "shell/features/preview_resource_provider.h"
#include "shell/features/ticket_actions_provider.h"
#include "shell/navigation/navigation_provider.h"

#include <memory>
#include <string>
#include <vector>

namespace trevix {

class AgentPreviewContext {
 public:
  virtual ~AgentPreviewContext() = default;
  virtual std::shared_ptr<UsageProvider> usage() const = 0;
  virtual std::string projectId() const = 0;
  virtual std::vector<RivuJob> jobs() const = 0;
  // The preview's identity as a map.
  virtual const Value& identity() const = 0;
};

class AgentPreviewContextAdapter final : public AgentPreviewContext {
 public:
  // What the adapter reads of the preview instance's feature bindings.
  struct Sources {
    std::shared_ptr<AgentAvailabilityProvider> agents;
    std::shared_ptr<NavigationProvider> navigation;
    std::shared_ptr<TicketActionsProvider> tickets;
  };

  AgentPreviewContextAdapter(Sources sources, Value identity)
      : m_sources(std::move(sources)), m_identity(std::move(identity)) {}

  std::shared_ptr<UsageProvider> usage() const override {
    return m_sources.agents->usageProvider();
  }
  std::string projectId() const override { return m_sources.navigation->selectedProjectId(); }
  std::vector<RivuJob> jobs() const override { return m_sources.tickets->selectedProjectJobs(); }
  const Value& identity() const override { return m_identity; }

 private:
  Sources m_sources;
  Value m_identity;
};

class ChatResource {
 public:
  virtual ~ChatResource() = default;
  virtual std::string hostLabel() const = 0;
};

class ChatPreviewResourceAdapter final : public ChatResource {
 public:
  explicit ChatPreviewResourceAdapter(std::shared_ptr<const PreviewResource> resource)
      : m_resource(std::move(resource)) {}

  std::string hostLabel() const override { return m_resource->hostLabel(); }

 private:
  std::shared_ptr<const PreviewResource> m_resource;
};

}  // namespace trevix

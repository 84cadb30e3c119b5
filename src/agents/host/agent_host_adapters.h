#pragma once

// What the host coordinator asks of the application shell: the preview host's live previews and
// lifecycle, and the installed version of the application. The shell implements both; the least
// forms below serve a host without a preview host or an update service.
//
// Lifetime: held by std::shared_ptr by the account bindings, which hand them to the coordinator;
// callers keep an adapter alive until each task they started has finished. Runs on the engine's
// event loop.

#include "agents/runtimes/agent_backend.h"
#include "agents/turns/agent_preview_access.h"
#include "platform/host/rivu_host_launch_identity.h"

#include <qcoro/qcorotask.h>

#include <optional>

namespace trevix {

class AgentPreviewAdapter : public AgentPreviewAccess {
 public:
  // Starts this host's live previews for the launch.
  virtual void startLivePreviews(RivuHostLaunchIdentity identity) = 0;
  virtual QCoro::Task<void> stopLivePreviews() = 0;
  virtual QCoro::Task<void> shutdown() = 0;
  virtual void dispose() = 0;
};

// The adapter of a host without a preview host: nothing starts, every move succeeds and no
// folder declares a surface.
class NoAgentPreviewAdapter : public AgentPreviewAdapter {
 public:
  void startLivePreviews(RivuHostLaunchIdentity) override {}
  QCoro::Task<void> stopLivePreviews() override { co_return; }
  QCoro::Task<void> shutdown() override { co_return; }
  void dispose() override {}
  QCoro::Task<void> advanceManagedMain(RivuRepositoryMaterializationDescriptor,
                                       RivuFoundationProject, RivuRepository,
                                       std::string) override {
    co_return;
  }
  QCoro::Task<std::optional<std::vector<Value>>> readDeclaredSurfaces(std::string, std::string,
                                                                      std::string,
                                                                      std::string) override {
    co_return std::nullopt;
  }
};

// The installed version of this application as the host registration reports it.
class AgentVersionAccess {
 public:
  virtual ~AgentVersionAccess() = default;
  // Absent when the native service does not know this build's version; failures propagate.
  virtual QCoro::Task<std::optional<AgentInstalledVersion>> read() = 0;
};

}  // namespace trevix

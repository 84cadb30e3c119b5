#pragma once

// What preview launching needs of the host side: whether previews run on this machine now, the
// host's launch identity, the source-work reservation, the project's window icon and the
// selected project. The adapter owns nothing and is never disposed; it runs on the engine's
// event loop.

#include "models/rivu_project.h"
#include "models/rivu_repository.h"
#include "platform/host/rivu_host_launch_identity.h"
#include "shell/features/preview_launch_service.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class HostCoordinatorControl;
class NavigationProvider;
class RivuGateway;

class PreviewLaunchAccess {
 public:
  virtual ~PreviewLaunchAccess() = default;
  // Whether this machine hosts right now.
  virtual bool canRunLocalWorker() const = 0;
  // Absent while this machine does not host or the host has not registered.
  virtual std::optional<RivuHostLaunchIdentity> identity() const = 0;
  // Only for previews that run on this machine: fails in a process without a host side.
  virtual QCoro::Task<void> exclusive(std::function<QCoro::Task<void>()> work,
                                      std::string owner) = 0;
  virtual QCoro::Task<std::vector<std::uint8_t>> projectIcon(RivuProject project,
                                                             RivuRepository repository) = 0;
  // For the selected project.
  virtual const NavigationProvider& navigation() const = 0;
};

class PreviewLaunchAdapter final : public PreviewLaunchAccess {
 public:
  struct Sources {
    // Null in a process that may not run local work.
    std::shared_ptr<HostCoordinatorControl> coordinator;
    // The agent session's hosting flag, read when asked.
    std::function<bool()> hosting;
    std::shared_ptr<NavigationProvider> navigation;
    std::shared_ptr<RivuGateway> gateway;
    // Null draws no icon.
    ProjectPreviewIconRender icon;
  };

  explicit PreviewLaunchAdapter(Sources sources) : m_sources(std::move(sources)) {}

  bool canRunLocalWorker() const override { return m_sources.hosting(); }
  std::optional<RivuHostLaunchIdentity> identity() const override;
  QCoro::Task<void> exclusive(std::function<QCoro::Task<void>()> work, std::string owner) override;
  QCoro::Task<std::vector<std::uint8_t>> projectIcon(RivuProject project,
                                                     RivuRepository repository) override;
  const NavigationProvider& navigation() const override { return *m_sources.navigation; }

 private:
  Sources m_sources;
};

}  // namespace trevix

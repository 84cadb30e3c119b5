/*
 * Gives preview launches their host identity, exclusive source work and project icon from the
 * sources supplied, with a defined result where a coordinator or icon loader is absent.
 */
#include "shell/adapters/preview_launch_adapter.h"

#include "base/error.h"
#include "shell/features/host_coordinator_control.h"

namespace trevix {

namespace {

// A coroutine so that projectIcon, which is a plain function, can return a finished task with no
// bytes.
QCoro::Task<std::vector<std::uint8_t>> noPreviewLaunchIcon() {
  co_return std::vector<std::uint8_t>{};
}

}  // namespace

std::optional<RivuHostLaunchIdentity> PreviewLaunchAdapter::identity() const {
  if (!m_sources.coordinator || !canRunLocalWorker()) return std::nullopt;
  return m_sources.coordinator->launchIdentity();
}

QCoro::Task<void> PreviewLaunchAdapter::exclusive(std::function<QCoro::Task<void>()> work,
                                                  std::string owner) {
  // Held here so the task does not depend on the adapter.
  const std::shared_ptr<HostCoordinatorControl> coordinator = m_sources.coordinator;
  // Raised inside the coroutine, so the caller sees it when awaiting the task, and the work is
  // never started.
  if (!coordinator) throw Error("unsupported", "This workspace does not run previews on this Mac.");
  co_await coordinator->runSourceWorkExclusive(std::move(work), std::move(owner));
}

QCoro::Task<std::vector<std::uint8_t>> PreviewLaunchAdapter::projectIcon(
    RivuProject project, RivuRepository repository) {
  if (!m_sources.icon) return noPreviewLaunchIcon();
  return m_sources.icon(m_sources.gateway, std::move(project), std::move(repository));
}

}  // namespace trevix

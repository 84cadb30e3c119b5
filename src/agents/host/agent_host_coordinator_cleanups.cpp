// The coordinator's lane cleanups: the completed-lane and review discard drains over its gateways,
// git orchestrator and source-work reservations, started after each registration.

#include "agents/host/agent_host_coordinator.h"

#include "agents/host/foundation_lane_cleanup_drains.h"
#include "agents/host/main_chat/foundation_main_chat_change_scheduler.h"
#include "agents/runs/foundation_run_scheduler.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "gateway/host/rivu_host_gateway_impl.h"
#include "platform/process/rivu_platform_command_runner.h"

namespace trevix {

// Hands the lane cleanup drains what they work with: gateways, storage and reservations as they
// stand now, and callbacks for what can change later. The identity is read when a drain asks for
// it, so a registration that changes after this call is still seen. When a drain gives up its
// source-work reservation, the run and Main Chat schedulers are woken, since either may have work
// that was held back by it. Both callbacks hold the coordinator weakly, because it owns the drains
// and a strong hold would tie the two together in a cycle.
void AgentHostCoordinator::createLaneCleanupDrains() {
  const std::weak_ptr<AgentHostCoordinator> weak = weak_from_this();
  laneCleanupDrains =
      FoundationLaneCleanupDrains::create(FoundationLaneCleanupDrains::Collaborators{
          .hostAccountId = hostAccountId,
          .identity = [weak]() -> std::optional<RivuHostLaunchIdentity> {
            const auto self = weak.lock();
            return self ? self->registeredIdentity() : std::nullopt;
          },
          .hostGateway = hostGateway,
          .foundationGateway = foundationGateway,
          .repositoryAttachments = repositoryAttachments,
          .workspaceStorage = workspaceStorage,
          .orchestrator = orchestrator,
          .runner = services.runner,
          .mintToken = FoundationMainChatRepositoryService::mintThrough(foundationGateway),
          .preview = previewAdapter,
          .sourceWork = sourceWorkCoordinator,
          .sourceWorkReleased =
              [weak] {
                const auto self = weak.lock();
                if (!self) return;
                if (self->runScheduler) self->runScheduler->schedule();
                if (self->mainChatScheduler) self->mainChatScheduler->schedule();
              },
          .clock = services.clock,
          .log = services.log});
}

}  // namespace trevix

/*
 * Connects the host coordinator to its cleanup drains and to the publisher that announces this
 * machine as reachable. createLaneCleanupDrains needs a coordinator that a shared pointer already
 * owns, because its callbacks capture a weak one. publishReachability starts the publisher, whose
 * connection callback leads to handleReachabilityConnected and, from the second connection on, to
 * resumed work and a fresh host report. Failures end in a log line, and work is left alone while
 * hosting is off or the coordinator is disposed.
 */
#include "agents/host/agent_host_cleanups.h"

#include "agents/host/agent_host_coordinator.h"
#include "agents/host/conversation/foundation_conversation_scheduler.h"
#include "agents/host/foundation_lane_cleanup_drains.h"
#include "agents/host/main_chat/foundation_main_chat_change_scheduler.h"
#include "agents/runs/foundation_run_scheduler.h"
#include "backend/api/backend.h"
#include "base/async/launch.h"
#include "base/log.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "gateway/host/rivu_host_gateway_impl.h"
#include "gateway/host/rivu_host_presence_publisher.h"
#include "platform/process/rivu_platform_command_runner.h"

#include <utility>

namespace trevix {

// Runs while the coordinator is still being constructed, so it may store the reference but must
// not use what is behind it.
AgentHostCleanups::AgentHostCleanups(AgentHostCoordinator& host) : m_host(host) {}

AgentHostCleanups::~AgentHostCleanups() = default;

void AgentHostCleanups::createLaneCleanupDrains() {
  // In the coordinator's constructor this pointer would still be empty, and the callbacks below
  // would do nothing for good.
  const std::weak_ptr<AgentHostCoordinator> weak = m_host.weak_from_this();
  const AgentHostContext& context = m_host.context();
  m_laneCleanupDrains =
      FoundationLaneCleanupDrains::create(FoundationLaneCleanupDrains::Collaborators{
          .hostAccountId = context.hostAccountId,
          .identity = [weak]() -> std::optional<RivuHostLaunchIdentity> {
            // Read at each call, so the drains see the current registration instead of the one at
            // creation.
            const auto self = weak.lock();
            return self ? self->state().registeredIdentity() : std::nullopt;
          },
          .hostGateway = context.hostGateway,
          .foundationGateway = context.foundationGateway,
          .repositoryAttachments = context.repositoryAttachments,
          .workspaceStorage = context.workspaceStorage,
          .orchestrator = context.orchestrator,
          .runner = context.services.runner,
          .mintToken = FoundationMainChatRepositoryService::mintThrough(context.foundationGateway),
          .preview = context.previewAdapter,
          .sourceWork = context.sourceWorkCoordinator,
          .sourceWorkReleased =
              [weak] {
                // Work that was held back by a reservation can go on once it is released, so both
                // schedulers are asked to look again. Either may not exist at this moment.
                const auto self = weak.lock();
                if (!self) return;
                if (self->runs()) self->runs()->schedule();
                if (self->mainChat()) self->mainChat()->schedule();
              },
          .clock = context.services.clock,
          .log = context.services.log});
}

void AgentHostCleanups::publishReachability(RivuHostLaunchIdentity launch) {
  if (!m_host.hostingIsOn() || m_host.isDisposed()) return;
  const AgentHostContext& context = m_host.context();
  try {
    // Made on first use and kept, so a later call starts the same publisher again.
    if (!m_presencePublisher) {
      m_presencePublisher = RivuHostPresencePublisher::create(
          context.services.backend->services().realtime, *context.services.log);
    }
    // The coordinator owns this object, which owns the publisher, which holds the callbacks; a
    // strong pointer in them would close the circle and keep all of them alive.
    const std::weak_ptr<AgentHostCoordinator> weak = m_host.weak_from_this();
    m_presencePublisher->start(
        context.hostAccountId, std::move(launch),
        [weak] {
          if (const auto self = weak.lock()) self->cleanups().handleReachabilityConnected();
        },
        [weak](std::exception_ptr) {
          if (const auto self = weak.lock()) self->cleanups().beginUnreachableFallbackReports();
        });
  } catch (...) {
    context.services.log->couldNot(
        "begin publishing " + RivuHostPresencePublisher::thisMachine() + " as reachable",
        std::current_exception());
    // A failure to start is handled like a lost connection and does not reach the caller.
    beginUnreachableFallbackReports();
  }
}

void AgentHostCleanups::beginUnreachableFallbackReports() {
  // Checked again because the publisher's failure callback can arrive after hosting was turned
  // off.
  if (!m_host.hostingIsOn() || m_host.isDisposed()) return;
  m_host.context().services.log->write("Trevix Rivu could not publish " +
                                       RivuHostPresencePublisher::thisMachine() +
                                       " as reachable; waiting for the connection to recover.");
}

void AgentHostCleanups::handleReachabilityConnected() {
  // An unset flag counts as false: the first connection sets it and returns, the second goes on to
  // recover. After forgetReachability() the next one is a first again.
  if (!m_reachabilityConnectedOnce.value_or(false)) {
    m_reachabilityConnectedOnce = true;
    return;
  }
  // A reconnection: the backend may have lost what it held of this host, so send it all again.
  m_host.state().publishedCapabilityFingerprint.reset();
  recoverPendingWork();
  // Launched because this plain callback cannot await. The fingerprint is cleared beforehand, so
  // the report starts without a remembered one.
  launch(m_host.reportHostState(), "refresh this Mac host");
}

void AgentHostCleanups::recoverPendingWork() {
  if (!m_host.hostingIsOn() || m_host.isDisposed()) return;
  // The schedulers are optional here, and a missing one is skipped without holding up the others.
  if (m_host.runs()) m_host.runs()->resumePendingWork();
  if (m_host.mainChat()) m_host.mainChat()->resumePendingWork();
  if (m_host.conversations()) m_host.conversations()->resumePendingWork();
}

QCoro::Task<void> AgentHostCleanups::stopPresence() {
  // The local copy keeps the publisher alive across the await. The member stays set, so
  // publishReachability can start it again.
  if (std::shared_ptr<RivuHostPresencePublisher> presence = m_presencePublisher) {
    co_await presence->stop();
  }
}

void AgentHostCleanups::disposePresence() {
  if (m_presencePublisher) m_presencePublisher->dispose();
}

}  // namespace trevix

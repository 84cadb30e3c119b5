/*
 * Replaces this host with a delivered build. A hand-off first checks the run's authority and its
 * job, then saves the current holds, sets them, drains claims, runs, the Main Chat change and the
 * conversation turn, and only then launches the job and waits. Success and failure leave through
 * the same restoring steps, so holds and pause get back their earlier values. The drain adapter is
 * the hand-off's view of the schedulers, and one stored future lets overlapping calls share a
 * hand-off. Coroutines lock the coordinator briefly between suspensions and never across one.
 */
#include "agents/host/agent_host_self_update.h"

#include "agents/host/agent_host_coordinator.h"
#include "agents/host/agent_host_switch.h"

#include "agents/host/build_revision.h"
#include "agents/host/conversation/foundation_conversation_scheduler.h"
#include "agents/host/foundation_host_delivery.h"
#include "agents/host/host_delivery_drain.h"
#include "agents/host/main_chat/foundation_main_chat_change_scheduler.h"
#include "agents/runs/foundation_active_run_executor.h"
#include "agents/runs/foundation_run_scheduler.h"
#include "agents/runtimes/agent_exceptions.h"
#include "base/async/timeout.h"
#include "base/log.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

namespace trevix {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLeaseNoLongerValid = "The fenced run lease is no longer valid.";
constexpr const char* kMissingLaneContext =
    "Trevix Rivu cannot complete without its exact ticket lane context.";

// The coordinator's own schedulers, read at each call: a scheduler that is not there (yet) has
// nothing in flight.
class SchedulerHostDeliveryDrain final : public HostDeliveryDrain {
 public:
  explicit SchedulerHostDeliveryDrain(std::weak_ptr<AgentHostCoordinator> host)
      : m_host(std::move(host)) {}

  // Empty means the run is not among the active executors, which the hand-off reports as having no
  // delivery owner. An active run without its cleanup context throws instead, since neither the
  // cache folder nor the lane checkout could be named.
  std::optional<DeliveringRun> deliveringRun(const std::string& runId) override {
    const std::shared_ptr<FoundationActiveRunExecutor> executor = activeExecutor(runId);
    if (!executor) return std::nullopt;
    const auto& context = executor->state().delivery.completedLaneCleanupContext;
    if (!context) throw PlatformStateError(kMissingLaneContext);
    return DeliveringRun{.cacheRoot = context->materializationDescriptor.cacheRootDirectory(),
                         .laneCheckout = context->ticketLane.sourceDirectory()};
  }
  // A run that has left the active map counts as having lost its lease; for one still there, its
  // executor decides.
  void assertDeliveryAuthority(const std::string& runId) override {
    const std::shared_ptr<FoundationActiveRunExecutor> executor = activeExecutor(runId);
    if (!executor) throw PlatformStateError(kLeaseNoLongerValid);
    executor->assertDeliveryAuthority();
  }
  Holds holds() const override {
    const auto host = m_host.lock();
    if (!host) return {};
    return Holds{.runs = host->runs() && host->runs()->admissionPaused,
                 .mainChat = host->mainChat() && host->mainChat()->deliveryHold()};
  }
  // Writes both holds at once, so a caller must pass the value it wants for each. A scheduler that
  // does not exist is skipped, and holds() reports it as not held.
  void setHolds(Holds holds) override {
    const auto host = m_host.lock();
    if (!host) return;
    if (host->runs()) host->runs()->admissionPaused = holds.runs;
    if (host->mainChat()) host->mainChat()->setDeliveryHold(holds.mainChat);
  }
  // Covers runs and Main Chat only. Conversation claims are asked for separately because the drain
  // waits for them under a deadline, and for these without one.
  bool claimsInFlight() const override {
    const auto host = m_host.lock();
    if (!host) return false;
    return (host->runs() && host->runs()->claimInFlight()) ||
           (host->mainChat() && host->mainChat()->claiming());
  }
  QCoro::Task<void> preserveOtherRuns(std::string deliveringRunId) override {
    const auto host = m_host.lock();
    if (!host) return endedTask();
    return host->selfUpdate().handOffActiveRunsForHostDelivery(std::move(deliveringRunId));
  }
  // The scheduler is copied out and the coordinator's lock dropped before the await: the
  // checkpoint keeps the scheduler alive, but not the whole coordinator.
  QCoro::Task<void> checkpointMainChat() override {
    std::shared_ptr<FoundationMainChatChangeScheduler> mainChat;
    if (const auto host = m_host.lock()) mainChat = host->mainChat();
    if (mainChat) co_await mainChat->checkpointActiveChange(false);
  }
  bool conversationClaimInFlight() const override {
    const auto host = m_host.lock();
    return host && host->conversations() && host->conversations()->isClaimInFlight();
  }
  QCoro::Task<void> releaseConversationTurn() override {
    std::shared_ptr<FoundationConversationScheduler> conversations;
    if (const auto host = m_host.lock()) conversations = host->conversations();
    if (conversations) co_await conversations->releaseActiveTurn();
  }

 private:
  // Returns an owning copy, so the executor stays valid for the caller even if its run leaves the
  // map meanwhile.
  std::shared_ptr<FoundationActiveRunExecutor> activeExecutor(const std::string& runId) const {
    const auto host = m_host.lock();
    if (!host || !host->runs()) return nullptr;
    const auto& active = host->runs()->activeExecutors();
    const auto found = active.find(runId);
    return found == active.end() ? nullptr : found->second;
  }

  std::weak_ptr<AgentHostCoordinator> m_host;
};

}  // namespace

AgentHostSelfUpdate::AgentHostSelfUpdate(AgentHostCoordinator& host) : m_host(host) {}

AgentHostSelfUpdate::~AgentHostSelfUpdate() = default;

// A drain given in the services wins. Otherwise each call makes a new adapter, which is harmless
// because the holds live in the schedulers and not in the adapter.
std::shared_ptr<HostDeliveryDrain> AgentHostSelfUpdate::hostDeliveryDrain() {
  const AgentHostServices& services = m_host.context().services;
  if (services.hostDeliveryDrain) return services.hostDeliveryDrain;
  return std::make_shared<SchedulerHostDeliveryDrain>(m_host.weak_from_this());
}

Future<> AgentHostSelfUpdate::performHostDelivery(std::string jobPath, std::string runId,
                                                  std::string revision) {
  if (m_hostDelivery) return *m_hostDelivery;
  // Numbers the hand-off so that its completion can recognise its own slot: if hand-off 1 reports
  // its end when the counter already stands at 2, the numbers differ and the slot of hand-off 2
  // stays.
  const std::uint64_t generation = ++m_hostDeliveryGeneration;
  Future<> running =
      toFuture(coordinateHostDelivery(std::move(jobPath), std::move(runId), std::move(revision)));
  // Stored before the completion callback is attached, so a hand-off that has already ended still
  // gets its slot cleared.
  m_hostDelivery = running;
  // Only this hand-off's end frees the slot: a later one may hold it by then.
  const std::weak_ptr<AgentHostCoordinator> weak = m_host.weak_from_this();
  running.whenDone([weak, generation] {
    const auto self = weak.lock();
    if (!self) return;
    AgentHostSelfUpdate& update = self->selfUpdate();
    if (update.m_hostDeliveryGeneration == generation) update.m_hostDelivery.reset();
  });
  // The local copy is returned because the callback may already have emptied the member.
  return running;
}

QCoro::Task<void> AgentHostSelfUpdate::coordinateHostDelivery(std::string jobPath,
                                                              std::string runId,
                                                              std::string revision) {
  const std::weak_ptr<AgentHostCoordinator> weak = m_host.weak_from_this();
  const std::shared_ptr<HostDeliveryDrain> drain = hostDeliveryDrain();
  const std::optional<HostDeliveryDrain::DeliveringRun> owner = drain->deliveringRun(runId);
  if (!owner) throw PlatformStateError(std::string(kNoDeliveryOwner));
  const fs::path deliveryCache = owner->cacheRoot / "delivery";
  drain->assertDeliveryAuthority(runId);
  const AgentHostServices& services = m_host.context().services;
  const auto delivery = std::make_shared<const FoundationHostDelivery>(
      *services.clock, std::string(buildRevision()), services.runner);
  const Value job = co_await delivery->readJob(deliveryCache, jobPath, revision, runId);
  // Checked before anything is paused: a job this host will not hand over leaves every hold,
  // pause and run as it was.
  const FoundationHostDelivery::HandOff handOff =
      delivery->checkHandOff(job, deliveryCache, owner->laneCheckout);

  bool pausedBefore = false;
  {
    // Reading the job suspended this coroutine, so the coordinator may be gone or disposed by now.
    // Nothing has been changed yet, so it can simply end here without restoring anything.
    const auto self = weak.lock();
    if (!self || self->isDisposed()) co_return;
    pausedBefore = self->state().queueClaimingPaused;
  }
  // Remembered because a hold may already be set for another reason: if runs were held and Main
  // Chat was not, exactly that pair is put back afterwards.
  const HostDeliveryDrain::Holds holdsBefore = drain->holds();
  drain->setHolds(HostDeliveryDrain::Holds{.runs = true, .mainChat = true});
  // Policy: the first failure ends the hand-off; the holds and the pause are put back first.
  std::exception_ptr failure;
  try {
    co_await drainForHostDelivery(drain, runId);
    {
      // Throws where the earlier check returned, because the holds are now set and must pass
      // through the restoring steps below.
      const auto self = weak.lock();
      if (!self || self->isDisposed()) {
        throw AgentStateError(std::string(AgentHostSwitch::kAccountClosed));
      }
      self->selfUpdate().m_selfUpdateLaunch = runId;
    }
    co_await delivery->launch(jobPath, handOff.sourceDirectory);
    co_await delivery->waitForReplacement(job);
  } catch (...) {
    // Kept for later because C++ allows no co_await inside a catch handler, and restoring the
    // pause has to be awaited.
    failure = std::current_exception();
  }
  drain->setHolds(holdsBefore);
  // The task is created while the coordinator is locked and awaited after the lock is released.
  // With the coordinator gone there is no pause left to restore.
  std::optional<QCoro::Task<void>> restoring;
  if (const auto self = weak.lock()) {
    self->selfUpdate().m_selfUpdateLaunch.reset();
    restoring.emplace(self->hostingSwitch().setQueueClaimingPaused(pausedBefore));
  }
  if (restoring) co_await std::move(*restoring);
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> AgentHostSelfUpdate::drainForHostDelivery(
    std::shared_ptr<HostDeliveryDrain> drain, std::string runId) {
  const std::weak_ptr<AgentHostCoordinator> weak = m_host.weak_from_this();
  Clock& clock = *m_host.context().services.clock;
  // The holds keep new claims from starting; the ones already in flight end on their own.
  while (drain->claimsInFlight()) co_await clock.sleep(kDeliveryPoll);
  // The delivering run is left out and stays active, since its authority is checked once more at
  // the end of the drain.
  co_await drain->preserveOtherRuns(runId);
  co_await drain->checkpointMainChat();
  std::optional<QCoro::Task<void>> pausing;
  {
    const auto self = weak.lock();
    if (!self || self->isDisposed()) {
      throw AgentStateError(std::string(AgentHostSwitch::kAccountClosed));
    }
    pausing.emplace(self->hostingSwitch().setQueueClaimingPaused(true));
  }
  co_await std::move(*pausing);
  // One 30-second budget covers both the wait for a claim and the release of the turn: a claim
  // that ends after 12 seconds leaves 18 for the release.
  const Instant deadline = clock.now() + kConversationClaimDeadline;
  while (drain->conversationClaimInFlight()) {
    if (clock.now() >= deadline) {
      throw TimedOut(kConversationClaimDeadline, std::string(kChatStillAccepting));
    }
    co_await clock.sleep(kDeliveryPoll);
  }
  bool releaseTimedOut = false;
  try {
    // The last poll can sleep past the deadline. A claim seen at 29.5 seconds is looked at again
    // at 31.5, leaving -1.5 seconds, which is raised to zero.
    co_await withTimeout(clock, std::max(deadline - clock.now(), Duration::zero()),
                         drain->releaseConversationTurn());
  } catch (const TimedOut&) {
    releaseTimedOut = true;
  }
  // Reports the full 30 seconds and the chat message, not the remainder the release was given, so
  // both ways of running out of time look alike to the caller.
  if (releaseTimedOut) {
    throw TimedOut(kConversationClaimDeadline, std::string(kChatStillAccepting));
  }
  // Draining can take long enough for the lease to be lost, so authority is confirmed again just
  // before the launch.
  drain->assertDeliveryAuthority(runId);
}

QCoro::Task<void> AgentHostSelfUpdate::publishHostDeliveryReadiness(RivuHostLaunchIdentity launch) {
  // Copied before the await, so a failure can be logged without going back to the coordinator.
  std::shared_ptr<DebugLog> log = m_host.context().services.log;
  const FoundationHostDelivery delivery(*m_host.context().services.clock,
                                        std::string(buildRevision()));
  try {
    co_await delivery.publishReadiness(std::move(launch));
  } catch (...) {
    // The new host stays registered and running, only without its proof.
    log->failure("Trevix Rivu host update readiness failed", std::current_exception());
  }
}

QCoro::Task<void> AgentHostSelfUpdate::handOffActiveRunsForHostDelivery(
    std::string deliveringRunId) {
  // This copy keeps the scheduler, and the executor map walked below, alive while the tasks are
  // gathered.
  std::shared_ptr<FoundationRunScheduler> runs = m_host.runs();
  if (!runs) co_return;
  // Kept by this frame until every hand-off has ended.
  const auto delivery = std::make_shared<const FoundationHostDelivery>(
      *m_host.context().services.clock, std::string(buildRevision()));
  std::shared_ptr<DebugLog> log = m_host.context().services.log;
  std::vector<QCoro::Task<void>> handOffs;
  // With runs A, B and C active and B delivering, two hand-offs are gathered, for A and C, and
  // awaited together.
  for (const auto& [runId, executor] : runs->activeExecutors()) {
    if (runId != deliveringRunId) handOffs.push_back(delivery->handOffRun(executor, log));
  }
  co_await whenAll(std::move(handOffs));
}

}  // namespace trevix

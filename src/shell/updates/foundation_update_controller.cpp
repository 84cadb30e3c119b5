/*
 * Connects the update coordinator to its two surroundings: listeners, who are notified on its
 * snapshots, and the release gateway, whose policies are passed to it. start() subscribes to the
 * coordinator and then launches a coroutine that initializes it and afterwards follows the policy
 * stream. Stream callbacks hold the controller weakly and check m_disposed, so they do nothing
 * once it is disposed or gone.
 */
#include "shell/updates/foundation_update_controller.h"

#include "base/async/launch.h"
#include "base/log.h"
#include "gateway/workspace/rivu_release_gateway.h"

namespace trevix {

std::shared_ptr<FoundationUpdateController> FoundationUpdateController::create(Services services,
                                                                               Clock& clock) {
  // The constructor is private, which rules out std::make_shared; shared ownership is needed for
  // weak_from_this() in start().
  return std::shared_ptr<FoundationUpdateController>(
      new FoundationUpdateController(std::move(services), clock));
}

FoundationUpdateController::FoundationUpdateController(Services services, Clock& clock)
    : m_services(std::move(services)),
      m_coordinator(UpdateCoordinator::create(m_services.bridge, m_services.actions, clock)) {}

FoundationUpdateController::~FoundationUpdateController() = default;

void FoundationUpdateController::start() {
  if (m_started || m_disposed) return;
  m_started = true;
  const std::weak_ptr<FoundationUpdateController> weak = weak_from_this();
  // Subscribed before the initialization is launched, so that the snapshots it emits also reach
  // the listeners.
  m_coordinatorSubscription = m_coordinator->observe().listen([weak](const auto&) {
    const auto self = weak.lock();
    if (self && !self->m_disposed) self->notifyListeners();
  });
  launch(initializeThenFollowPolicy(), "start the Mac update controller");
}

QCoro::Task<void> FoundationUpdateController::initializeThenFollowPolicy() {
  const auto guard = weakGuard(this);
  // The local copy keeps the coordinator alive across the await even if the controller goes.
  std::shared_ptr<UpdateCoordinator> coordinator = m_coordinator;
  co_await coordinator->initialize();
  auto self = guard.lock();
  if (!self) co_return;
  const std::weak_ptr<FoundationUpdateController> weak = weak_from_this();
  const std::shared_ptr<DebugLog> log = m_services.log;
  // Followed only after initialize(), because applyPolicy() judges a policy against the native
  // state that initialization brings in.
  m_policySubscription =
      m_services.releases->observeMacPolicy(kPolicyChannel)
          .listen(
              [weak](const std::optional<RivuAppReleasePolicy>& policy) {
                const auto owner = weak.lock();
                if (!owner || owner->m_disposed) return;
                launch(owner->m_coordinator->applyPolicy(policy), "apply the Mac release policy");
              },
              [log](std::exception_ptr error) {
                if (log) log->couldNot("read the Mac release policy", error);
              });
}

QCoro::Task<void> FoundationUpdateController::choose(UpdateDecision decision) {
  return m_coordinator->choose(decision);
}

void FoundationUpdateController::dispose() {
  if (m_disposed) return;
  // Set before the cancellations, so a callback that still runs returns early and a second
  // dispose() has no effect.
  m_disposed = true;
  m_coordinatorSubscription.cancel();
  m_policySubscription.cancel();
  launch(m_coordinator->dispose(), "dispose the Mac update coordinator");
  Listenable::dispose();
}

}  // namespace trevix

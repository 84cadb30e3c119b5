#pragma once

// The change-notifying owner of the update coordinator: it starts the coordinator, feeds it the
// stable channel's Mac release policy, and notifies on every coordinator snapshot (the update
// banner reads it).
//
// Lifetime: made by create() and held by std::shared_ptr by the account bindings, which call
// dispose() with the account; dispose ends both subscriptions and disposes the coordinator.
// Its start coroutine keeps a weak guard. Runs on the engine's event loop; the clock must
// outlive it.

#include "base/async/listenable.h"
#include "base/async/stream.h"
#include "shell/updates/update_coordinator.h"

#include <qcoro/qcorotask.h>

#include <memory>

namespace trevix {

class Clock;
class DebugLog;
class RivuReleaseGateway;
class UpdateBridge;
class UpdateHostActions;

class FoundationUpdateController final
    : public Listenable,
      public std::enable_shared_from_this<FoundationUpdateController> {
 public:
  static constexpr const char* kPolicyChannel = "stable";

  struct Services {
    std::shared_ptr<UpdateBridge> bridge;
    std::shared_ptr<UpdateHostActions> actions;
    std::shared_ptr<RivuReleaseGateway> releases;
    // Failures of the policy stream; none drops them.
    std::shared_ptr<DebugLog> log{};
  };

  static std::shared_ptr<FoundationUpdateController> create(Services services, Clock& clock);
  ~FoundationUpdateController() override;

  // Once, and not after dispose().
  void start();
  const UpdateCoordinatorSnapshot& snapshot() const { return m_coordinator->snapshot(); }
  QCoro::Task<void> choose(UpdateDecision decision);
  void dispose();
  bool isDisposed() const { return m_disposed; }

 private:
  FoundationUpdateController(Services services, Clock& clock);
  QCoro::Task<void> initializeThenFollowPolicy();

  Services m_services;
  std::shared_ptr<UpdateCoordinator> m_coordinator;
  StreamSubscription m_coordinatorSubscription;
  StreamSubscription m_policySubscription;
  bool m_started = false;
  bool m_disposed = false;
};

}  // namespace trevix

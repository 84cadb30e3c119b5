#pragma once

// The host's schedulers as a self-update hand-off sees them: the delivering run and its lane, the
// delivery holds and the claims the hand-off waits for, and the work it sets aside before the
// update supervisor takes over.
//
// Lifetime: made by the host coordinator over its own schedulers (or given to it), and kept by
// each hand-off until it ends. Runs on the engine's event loop; a drain whose schedulers are gone
// answers as if they had nothing in flight.

#include <qcoro/qcorotask.h>

#include <filesystem>
#include <optional>
#include <string>

namespace trevix {

class HostDeliveryDrain {
 public:
  // The run scheduler's and the Main Chat change scheduler's delivery holds.
  struct Holds {
    bool runs = false;
    bool mainChat = false;
    friend bool operator==(const Holds&, const Holds&) = default;
  };
  // Where the delivering run's lane lives on this machine.
  struct DeliveringRun {
    std::filesystem::path cacheRoot;     // the materialisation's cache root
    std::filesystem::path laneCheckout;  // the ticket lane's source folder
  };

  virtual ~HostDeliveryDrain() = default;

  // None when no run scheduler holds an active executor for the run; a state error when the
  // executor lacks its exact ticket lane context.
  virtual std::optional<DeliveringRun> deliveringRun(const std::string& runId) = 0;
  // "The fenced run lease is no longer valid." once the run may no longer deliver.
  virtual void assertDeliveryAuthority(const std::string& runId) = 0;
  virtual Holds holds() const = 0;
  virtual void setHolds(Holds holds) = 0;
  // A ticket run claim in flight, or the Main Chat change scheduler claiming.
  virtual bool claimsInFlight() const = 0;
  // Every active run but the delivering one released or settled here; see
  // FoundationHostDelivery::handOffRun.
  virtual QCoro::Task<void> preserveOtherRuns(std::string deliveringRunId) = 0;
  // The active Main Chat change checkpointed for a drain, failures passed on.
  virtual QCoro::Task<void> checkpointMainChat() = 0;
  virtual bool conversationClaimInFlight() const = 0;
  virtual QCoro::Task<void> releaseConversationTurn() = 0;
};

}  // namespace trevix

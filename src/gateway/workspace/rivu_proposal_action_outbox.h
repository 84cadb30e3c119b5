#pragma once

// The account's durable outbox of plan-proposal decisions: each decision is journaled before the
// backend is asked, executed through the foundation gateway's ticket-draft operations, reconciled
// against the draft document when the outcome is uncertain, retried 15 s after a transient
// failure, on application resume and after a restart, and its journal entry is removed once the
// chat shows the proposal in its final state. Every step first checks that the account is still
// the signed-in one: work of one account never reaches the backend after another signed in.
//
// Lifetime: created through create() and held by std::shared_ptr by its owner (the workspace
// gateway, one per signed-in account), which disposes it when the account changes. Its
// coroutines hold a WeakGuard and end quietly once it is disposed or gone; the recovery timer and
// the lifecycle subscription end with dispose(). The clock and the foundation gateway must outlive
// it. Runs on the engine's event loop.

#include "base/async/future.h"
#include "base/async/listenable.h"
#include "base/async/stream.h"
#include "base/time.h"
#include "gateway/workspace/rivu_proposal_action.h"
#include "gateway/workspace/rivu_proposal_action_store.h"

#include <QtCore/qnamespace.h>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace trevix {

class Clock;
class RivuFoundationGateway;
class SerialQueue;
class Timer;

class RivuProposalActionOutbox : public Listenable,
                                 public std::enable_shared_from_this<RivuProposalActionOutbox> {
 public:
  static constexpr Duration kRecoveryDelay = std::chrono::seconds(15);
  static constexpr Duration kStepTimeout = std::chrono::seconds(60);

  struct Dependencies {
    std::string accountUid;
    // The signed-in uid, trimmed; empty when signed out.
    std::function<std::string()> currentUid;
    std::shared_ptr<RivuFoundationGateway> foundation;
    Clock* clock = nullptr;
    // The application support folder of the journal and the engine's journal chain.
    std::filesystem::path journalRoot;
    std::shared_ptr<SerialQueue> journalChain;
    // The application's state changes (Qt::ApplicationActive is a resume); none in some hosts.
    std::optional<Stream<Qt::ApplicationState>> applicationStates;
    // The debug log.
    std::function<void(const std::string&)> log;
  };

  // Starts reading the journal at once.
  static std::shared_ptr<RivuProposalActionOutbox> create(Dependencies dependencies);
  ~RivuProposalActionOutbox() override;

  const std::string& accountUid() const { return m_deps.accountUid; }
  bool isCurrent() const;

  // Records the decision (an existing action keeps its mode and request id) and runs it; completes
  // when the run has finished. The run's failure is recorded on the action, never raised.
  QCoro::Task<void> submit(std::optional<RivuPlanProposalApprovalMode> approvalMode,
                           std::string organizationId, std::string projectId,
                           RivuPlanProposal proposal);
  std::optional<RivuProposalAction> actionFor(const std::string& organizationId,
                                              const std::string& projectId,
                                              const RivuPlanProposal& proposal) const;
  // The chat shows `proposal`: the journal entry goes once its state confirms the action.
  void acknowledge(const std::string& organizationId, const std::string& projectId,
                   const RivuPlanProposal& proposal);
  // Every action of the account, in the journal's key order.
  std::vector<RivuProposalAction> actions() const;
  // Whether the chat has acknowledged the action, so that its journal entry goes.
  bool isAcknowledged(const RivuProposalAction& action) const;
  // Runs every unresolved action without a failure or with a retryable one.
  void recover();
  void didChangeAppLifecycleState(Qt::ApplicationState state);

  // Completes when the journal read started at construction has ended.
  Future<void> restoration() const { return m_restoration; }
  bool isRecoveryScheduled() const;

  void dispose();

 private:
  struct Outcome {
    RivuPlanProposalStatus status;
    std::optional<RivuPlanProposalApprovalMode> mode;
    std::optional<RivuFailure> failure;
  };

  explicit RivuProposalActionOutbox(Dependencies dependencies);
  void start();

  QCoro::Task<void> restore();
  QCoro::Task<void> run(std::string key);
  QCoro::Task<void> runSteps(std::string key);
  QCoro::Task<void> recordFailure(std::string key, std::exception_ptr error);
  QCoro::Task<Outcome> execute(RivuProposalAction action);
  QCoro::Task<Outcome> decide(RivuProposalAction action, Value edits);
  QCoro::Task<std::optional<Outcome>> reconcile(RivuProposalAction action, Value edits);
  QCoro::Task<void> preparePolicy(RivuProposalAction action);
  QCoro::Task<void> removeEntry(std::string key);
  void scheduleRecovery();
  void requireCurrent() const;
  // The key of this account's action on `proposal` in the project.
  std::string actionKey(const std::string& organizationId, const std::string& projectId,
                        const RivuPlanProposal& proposal) const;
  void writeLog(const std::string& line) const;

  RivuProposalActionStore store() const;

  Dependencies m_deps;
  std::map<std::string, RivuProposalAction> m_actions;
  std::set<std::string> m_running;
  std::set<std::string> m_acknowledging;
  std::exception_ptr m_journalError;
  std::unique_ptr<Timer> m_recoveryTimer;
  StreamSubscription m_lifecycle;
  Future<void> m_restoration;
};

}  // namespace trevix

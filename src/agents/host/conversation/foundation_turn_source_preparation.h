#pragma once

// Settles, once per conversation turn, the folder the agent works in, its model and its
// reasoning effort. The folder is the project inside a managed lane of the repository on this
// host (the ticket's lane, else the main lane), else the recovered linked source. When the
// source cannot be made available the turn is not failed: the failure is recorded, and the turn
// works in an empty per-message routing folder with a read-only sandbox and a prompt addendum.
//
// Lifetime: held by std::shared_ptr by the active turn, which keeps it alive until
// prepareTurnInternal() has finished. Holds its collaborators and the recorded outcome; runs on
// the event loop.

#include "gateway/core/rivu_project_conversation_turn_lease.h"
#include "gateway/source/rivu_source_readiness_exception.h"
#include "models/rivu_ticket_work_profile.h"
#include "platform/host/rivu_host_launch_identity.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class Clock;
class RivuFoundationGateway;
class RivuGitRepositoryOrchestrator;
class RivuPlatformCommandRunner;
class RivuRepositoryAttachmentsImpl;
class RivuRepositoryWorkspaceStorageImpl;

// What a prepared turn runs with.
struct FoundationPreparedConversationAssignment {
  std::string model{};
  std::string projectDirectory{};
  std::string reasoningEffort{};
};

class FoundationTurnSourcePreparation {
 public:
  struct Services {
    std::shared_ptr<RivuRepositoryAttachmentsImpl> repositoryAttachments;
    std::shared_ptr<RivuRepositoryWorkspaceStorageImpl> workspaceStorage;
    std::shared_ptr<RivuGitRepositoryOrchestrator> orchestrator;
    std::shared_ptr<RivuPlatformCommandRunner> runner;
    std::shared_ptr<RivuFoundationGateway> foundation;
  };

  FoundationTurnSourcePreparation(Services services, RivuHostLaunchIdentity identity,
                                  RivuProjectConversationTurnLease lease, std::string backend,
                                  RivuTicketWorkProfile workProfile, Clock& clock);

  // Readiness problems are recorded, never raised; anything else raises.
  QCoro::Task<FoundationPreparedConversationAssignment> prepareTurnInternal();
  QCoro::Task<FoundationPreparedConversationAssignment> prepareSourceTurn();
  QCoro::Task<std::string> recoverProjectDirectory();
  // "<launch temporary folder>/chat-routing/<organization>/<project>/<message>", created.
  QCoro::Task<std::string> resolveRoutingDirectory() const;
  RivuWorkTierAssignment conversationWorkAssignment() const;
  // The prompt addendum; empty without a readiness failure.
  std::string sourceReadinessInstructions() const;

  const std::optional<RivuSourceReadinessException>& sourceReadinessFailure() const {
    return m_sourceReadinessFailure;
  }
  bool linkedSourceSnapshot() const { return m_linkedSourceSnapshot; }

  // The project folder inside a lane candidate, every part of the repository path checked as a
  // safe segment, and no link along it leaving the lane; none when it does not exist. Throws
  // RivuPlatformFoundationException for an unsafe path before anything outside the lane is read.
  static std::optional<std::string> projectDirectoryIn(const std::string& candidate,
                                                       const std::string& pathInRepository);
  // The recorded failure for an error of preparation; none for an error that fails the turn.
  static std::optional<RivuSourceReadinessException> readinessFailureOf(
      const std::exception_ptr& error);

 private:
  Services m_services;
  RivuHostLaunchIdentity m_identity;
  RivuProjectConversationTurnLease m_lease;
  std::string m_backend;
  RivuTicketWorkProfile m_workProfile;
  Clock& m_clock;
  std::optional<RivuSourceReadinessException> m_sourceReadinessFailure;
  bool m_linkedSourceSnapshot = false;
};

}  // namespace trevix

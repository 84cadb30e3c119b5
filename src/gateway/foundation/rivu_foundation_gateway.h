#pragma once

// The lower gateway of the application: typed operations over the backend's documents and
// callables for organizations, projects, repositories, ticket drafts, tickets and the ticket
// board. Every failure is a RivuFoundationException labelled with its operation. Runs on the
// engine's event loop; see RivuFoundationGatewayImpl for its lifetime.

#include "base/async/stream.h"
#include "base/value.h"
#include "gateway/foundation/rivu_foundation_project.h"
#include "gateway/foundation/rivu_foundation_ticket.h"
#include "gateway/foundation/rivu_ticket_acceptance.h"
#include "gateway/foundation/rivu_ticket_board.h"
#include "gateway/foundation/rivu_ticket_run_transition.h"
#include "models/rivu_automatic_merge_consent.h"
#include "models/rivu_merge_policy.h"
#include "models/rivu_organization_work_policy.h"
#include "models/rivu_plan_proposal.h"
#include "models/rivu_project.h"
#include "models/rivu_repository.h"
#include "models/rivu_run.h"
#include "models/rivu_ticket.h"
#include "models/rivu_ticket_draft.h"

#include <qcoro/qcorotask.h>

#include <optional>
#include <string>
#include <vector>

namespace trevix {

struct RivuProjectCreationRequest {
  std::string idempotencyKey{};
  std::string organizationId{};
  std::string projectName{};
  std::string ticketPrefix{};
};

// Creating a project over a local repository, or attaching one to a project (`projectId`).
struct RivuLocalRepositoryProjectRequest {
  std::string defaultBranch{};
  std::string idempotencyKey{};
  std::string organizationId{};
  std::string projectId{};    // attaching only
  std::string projectName{};  // creating only
  std::string projectRootPath{};
  std::string repositoryName{};
  std::string repositoryStorageKey{};
  std::string ticketPrefix{};  // creating only
  RivuRepositoryTopology topology = RivuRepositoryTopology::dedicated;
};

struct RivuTicketDraftRequest {
  std::string title{};
  std::string description{};
  std::string organizationId{};
  std::string projectId{};
  RivuMergePolicy mergePolicy = RivuMergePolicy::review;
  std::optional<std::string> idempotencyKey{};
  std::vector<std::string> requestedHostCapabilities{};
  std::optional<std::string> sourceConversationId{};
  std::optional<std::string> sourceMessageId{};
  std::optional<std::string> workTier{};
};

struct RivuTicketDraftAcceptance {
  std::string draftId{};
  Value edits = Value::object();
  std::string idempotencyKey{};
  RivuTicketLifecycle initialState = RivuTicketLifecycle::planned;
  std::string organizationId{};
  std::string projectId{};
};

struct RivuTicketReorder {
  std::optional<std::string> afterTicketId{};
  std::optional<std::string> beforeTicketId{};
  std::string idempotencyKey{};
  std::string organizationId{};
  std::string projectId{};
  std::string ticketId{};
};

// A ticket that a host should be executing, with its current run.
struct RivuFoundationHostWork {
  RivuFoundationTicket ticket;
  RivuRun run;
};

struct RivuTicketSearchPage {
  std::vector<RivuFoundationTicket> tickets{};
  bool hasMore = false;
  std::optional<std::string> afterUpdatedAtIso8601{};
  std::optional<std::string> afterTicketId{};
};

struct RivuTicketSearchRequest {
  std::string organizationId{};
  std::string projectId{};
  std::string query{};
  int limit = 20;
  std::optional<std::string> afterTicketId{};
  std::optional<std::string> afterUpdatedAtIso8601{};
};

// An answer to the automatic-merge consent request with the merge policies it comes with.
struct RivuAutomaticMergeConsentResolution {
  std::string consentVersion{};
  RivuAutomaticMergeConsentDecision decision = RivuAutomaticMergeConsentDecision::accept;
  std::string idempotencyKey{};
  RivuMergePolicy mainChatQuickFixMergePolicy = RivuMergePolicy::review;
  std::string organizationId{};
  RivuMergePolicy ticketMergePolicy = RivuMergePolicy::review;
};

class RivuFoundationGateway {
 public:
  virtual ~RivuFoundationGateway() = default;

  // The account.
  virtual Stream<std::vector<RivuOrganizationAccess>> observeAccessibleOrganizations() = 0;
  virtual QCoro::Task<void> updateAccountProfile(std::string displayName) = 0;
  virtual QCoro::Task<void> markProjectOpened(std::string projectId) = 0;

  // The organization's work policy. Each observation has a listener of its own; a missing
  // document is a policy with no merge policies and no consent.
  virtual Stream<RivuOrganizationWorkPolicy> observeOrganizationWorkPolicy(
      std::string organizationId) = 0;
  virtual QCoro::Task<RivuOrganizationWorkPolicy> setOrganizationWorkPolicy(
      std::string idempotencyKey, std::string organizationId, RivuMergePolicy ticketMergePolicy,
      std::optional<RivuMergePolicy> mainChatQuickFixMergePolicy) = 0;
  virtual QCoro::Task<RivuOrganizationWorkPolicy> resolveAutomaticMergeConsent(
      RivuAutomaticMergeConsentResolution resolution) = 0;

  // Projects and repositories.
  virtual Stream<std::vector<RivuProjectDrawerRow>> observeProjectDrawer() = 0;
  virtual QCoro::Task<RivuFoundationProject> createProject(RivuProjectCreationRequest request) = 0;
  virtual QCoro::Task<RivuRepositoryProjectCreation> createLocalRepositoryProject(
      RivuLocalRepositoryProjectRequest request) = 0;
  virtual QCoro::Task<RivuRepositoryProjectCreation> attachLocalRepositoryProject(
      RivuLocalRepositoryProjectRequest request) = 0;
  virtual QCoro::Task<void> updateProjectSettings(std::string organizationId,
                                                  RivuProject project) = 0;
  virtual QCoro::Task<void> updateProjectSourcePath(std::string organizationId,
                                                    std::string projectId,
                                                    std::string projectRootPath) = 0;
  virtual QCoro::Task<void> reconcileSurfaceProjections(std::string projectId) = 0;
  virtual QCoro::Task<void> archiveProject(std::string idempotencyKey, std::string organizationId,
                                           std::string projectId) = 0;

  // Ticket drafts.
  virtual QCoro::Task<RivuTicketDraft> createTicketDraft(RivuTicketDraftRequest request) = 0;
  virtual QCoro::Task<RivuTicketDraft> updateTicketDraft(RivuTicketDraft draft) = 0;
  virtual QCoro::Task<RivuTicketAcceptance> acceptTicketDraft(
      RivuTicketDraftAcceptance acceptance) = 0;
  virtual QCoro::Task<RivuPlanProposalStatus> discardTicketDraft(std::string draftId,
                                                                 std::string organizationId,
                                                                 std::string projectId) = 0;

  // Ticket commands.
  virtual QCoro::Task<RivuTicketRunTransition> queueTicket(std::string idempotencyKey,
                                                           std::string organizationId,
                                                           std::string projectId,
                                                           bool startImmediately,
                                                           std::string ticketId) = 0;
  virtual QCoro::Task<void> reorderTicket(RivuTicketReorder reorder) = 0;
  virtual QCoro::Task<void> archiveTicket(std::string idempotencyKey, std::string organizationId,
                                          std::string projectId, std::string ticketId) = 0;
  virtual QCoro::Task<RivuTicket> updateTicketDetails(std::string idempotencyKey,
                                                      std::string organizationId,
                                                      RivuTicket ticket) = 0;

  // Ticket and board reads.
  virtual QCoro::Task<std::optional<RivuFoundationTicket>> readTicket(std::string organizationId,
                                                                      std::string projectId,
                                                                      std::string ticketId) = 0;
  virtual QCoro::Task<std::vector<RivuTicketBoardEntry>> readTicketBoardEntries(
      std::string organizationId, std::string projectId, std::vector<std::string> ticketIds) = 0;
  virtual QCoro::Task<RivuTicketBoardWindow> loadTicketBoardPage(
      std::optional<std::string> afterBoardOrder, std::string organizationId, std::string projectId,
      RivuTicketBoardSection section) = 0;
  virtual Stream<RivuTicketBoardEvents> observeTicketBoardEvents(std::string organizationId,
                                                                 std::string projectId) = 0;
  virtual Stream<std::vector<RivuFoundationHostWork>> observeHostWork(std::string organizationId,
                                                                      std::string projectId) = 0;
  virtual QCoro::Task<RivuTicketSearchPage> searchTickets(RivuTicketSearchRequest request) = 0;
};

}  // namespace trevix

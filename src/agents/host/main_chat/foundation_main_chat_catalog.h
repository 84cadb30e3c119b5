#pragma once

// The Main Chat scheduler's view of the account: the non-archived projects and repositories of
// the organizations the account is an unrevoked member of (followed through the foundation
// gateway, one projects and one repositories subscription per organization), one realtime
// subscription per project's Main Chat lane document, and the lane work signals derived from
// those documents. Every map is keyed by "<organization id>/<project id>".
//
// Lifetime: owned by its scheduler; it owns its subscriptions, which end when it is disposed or
// destroyed, so a value never reaches a catalog that is gone. Runs on the engine's event
// loop; the change and error callbacks are the scheduler's and run synchronously.

#include "agents/host/main_chat/foundation_main_chat_context.h"
#include "base/async/stream.h"
#include "models/rivu_main_chat_lane.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class RivuFoundationGateway;
class RivuProjectConversationGateway;
struct RivuOrganizationAccess;

class FoundationMainChatCatalog {
 public:
  using ChangeCallback = std::function<void()>;
  using ErrorCallback = std::function<void(std::exception_ptr)>;

  // Without a foundation gateway start() follows no organizations: projects and repositories
  // come only through synchronizeProjects and synchronizeRepositories.
  FoundationMainChatCatalog(ChangeCallback onChange, ErrorCallback onError,
                            std::shared_ptr<RivuFoundationGateway> foundation = nullptr);

  // Synchronises the lane subscriptions and follows the account's organization accesses (once).
  void start();
  // Follows the organizations of the unrevoked accesses; the others are removed.
  void synchronizeOrganizations(const std::vector<RivuOrganizationAccess>& accesses);
  // Cancels the organization's subscriptions and forgets its projects and repositories.
  void removeOrganization(const std::string& organizationId);
  std::vector<std::string> organizationSubscriptionKeys() const;
  std::size_t projectCount() const { return m_projects.size(); }
  std::size_t repositoryCount() const { return m_repositories.size(); }

  void setConversationGateway(std::shared_ptr<const RivuProjectConversationGateway> gateway);
  bool hasConversationGateway() const { return m_conversations != nullptr; }

  // The coordinator's: an organization's non-archived projects (or repositories) replace its
  // earlier ones. A repository whose managed default revision moved lets its projects be tried
  // again.
  void synchronizeProjects(const std::string& organizationId,
                           const std::vector<RivuFoundationProject>& projects);
  void synchronizeRepositories(const std::string& organizationId,
                               const std::vector<RivuRepository>& repositories);

  // One subscription per project: new projects are subscribed, those that left are cancelled.
  void synchronizeLaneSubscriptions();
  // The projects with unattempted work, latest activity first, then by project id.
  std::vector<FoundationMainChatContext> contexts() const;
  std::optional<FoundationMainChatContext> context(const std::string& organizationId,
                                                   const std::string& projectId) const;
  void markClaimAttempt(const std::string& organizationId, const std::string& projectId);
  bool hasPendingStopCleanup() const;
  void retryPendingWork();
  void forgetAttempt(const std::string& key) { m_attemptedWorkSignals.erase(key); }
  void dispose();

  // The last lane of `key` that asks for stop cleanup.
  std::optional<RivuMainChatLane> stopCleanupLane(const std::string& key) const;
  // Grows whenever the projects or repositories change.
  std::uint64_t revision() const { return m_revision; }
  std::size_t laneSubscriptionCount() const { return m_laneSubscriptions.size(); }
  const std::map<std::string, std::string>& workSignals() const { return m_workSignals; }

  static std::string scopedKey(const std::string& first, const std::string& second);
  // The JSON text of the lane's nine work values; the change time only with a stop cleanup.
  static std::string laneWorkSignal(const RivuMainChatLane& lane, bool stopCleanup);
  static bool asksForStopCleanup(const std::optional<RivuMainChatLane>& lane);
  static bool asksForHostWork(const std::optional<RivuMainChatLane>& lane);

 private:
  void handleLane(const std::string& key, const std::optional<RivuMainChatLane>& lane);

  void subscribeOrganization(const std::string& organizationId);

  ChangeCallback m_onChange;
  ErrorCallback m_onError;
  std::shared_ptr<RivuFoundationGateway> m_foundation;
  // "<organization id>/repositories" and "<organization id>/projects".
  std::map<std::string, StreamSubscription> m_organizationSubscriptions;
  std::optional<StreamSubscription> m_accessSubscription;
  std::shared_ptr<const RivuProjectConversationGateway> m_conversations;
  std::map<std::string, RivuFoundationProject> m_projects;
  std::map<std::string, RivuRepository> m_repositories;
  std::map<std::string, StreamSubscription> m_laneSubscriptions;
  std::map<std::string, std::string> m_workSignals;
  std::map<std::string, std::string> m_attemptedWorkSignals;
  std::map<std::string, RivuMainChatLane> m_stopCleanupLanes;
  std::uint64_t m_revision = 0;
  bool m_synchronizing = false;
  bool m_disposed = false;
};

}  // namespace trevix

#pragma once

// A live projection, for the signed-in account on a hosting machine, of what the run scheduler
// chooses work from: the active organizations, their projects and repositories, and each ready
// project's host work (tickets with their current runs). It re-subscribes a failing host-work
// stream with a bounded back-off and tells its owner after every change.
//
// Lifetime: owned by the run scheduler (held by std::shared_ptr), which starts and disposes it.
// Runs on the engine's event loop; the stream handlers and retry timers hold `this` but are
// owned by the catalog and end with it (or with dispose). Binding tokens make the late events of
// a replaced subscription harmless.

#include "agents/runs/foundation_run_context.h"
#include "base/async/stream.h"
#include "base/clock.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace trevix {

class RivuFoundationGateway;
struct RivuFoundationHostWork;
struct RivuOrganizationAccess;

class FoundationRunCatalog {
 public:
  // The document streams the catalog follows; from the foundation gateway in the product.
  struct Sources {
    std::function<Stream<std::vector<RivuOrganizationAccess>>()> accessibleOrganizations;
    std::function<Stream<std::vector<RivuFoundationProject>>(const std::string& organizationId)>
        projects;
    std::function<Stream<std::vector<RivuRepository>>(const std::string& organizationId)>
        repositories;
    std::function<Stream<std::vector<RivuFoundationHostWork>>(const std::string& organizationId,
                                                              const std::string& projectId)>
        hostWork;

    static Sources of(std::shared_ptr<RivuFoundationGateway> gateway);
  };

  using ChangedCallback = std::function<void()>;
  using ErrorCallback = std::function<void(std::exception_ptr)>;

  // The host-work back-off: 5 s doubled per consecutive failure, at most 60 s.
  static Duration hostWorkRetryDelay(int failures);

  FoundationRunCatalog(Sources sources, Clock& clock, ChangedCallback onChanged,
                       ErrorCallback onError);
  FoundationRunCatalog(const FoundationRunCatalog&) = delete;
  FoundationRunCatalog& operator=(const FoundationRunCatalog&) = delete;

  void start();
  // The runs that are their ticket's current run, with project, repository and ticket, in the
  // order the runs entered the projection.
  std::vector<FoundationRunContext> contexts() const;
  void dispose();

  const std::map<std::string, RivuRun>& runs() const { return m_runs; }

 private:
  using Token = std::uint64_t;

  void synchronizeOrganizations(const std::vector<RivuOrganizationAccess>& accesses);
  void bindOrganization(const std::string& organizationId);
  void removeOrganization(const std::string& organizationId);
  void synchronizeProjects(const std::string& organizationId,
                           const std::vector<RivuFoundationProject>& projects, Token token);
  void synchronizeRepositories(const std::string& organizationId,
                               const std::vector<RivuRepository>& repositories, Token token);
  void bindHostWork(const RivuFoundationProject& project);
  void receiveHostWork(const std::string& key, Token token,
                       const std::vector<RivuFoundationHostWork>& items);
  void retryHostWork(const std::string& key, Token token, std::exception_ptr error);
  void removeProject(const std::string& key);
  // Drops every ticket and run whose key starts with `prefix`.
  void forgetHostWorkUnder(const std::string& prefix);
  bool boundWith(const std::string& organizationId, Token token) const;
  void report(std::exception_ptr error) const;

  Sources m_sources;
  Clock& m_clock;
  ChangedCallback m_onChanged;
  ErrorCallback m_onError;
  std::map<std::string, RivuFoundationProject> m_projects;
  std::map<std::string, RivuRepository> m_repositories;
  std::map<std::string, RivuFoundationTicket> m_tickets;
  std::map<std::string, RivuRun> m_runs;
  std::vector<std::string> m_runOrder;  // run keys in the order they entered
  std::map<std::string, StreamSubscription> m_organizationSubscriptions;
  std::map<std::string, StreamSubscription> m_projectSubscriptions;
  std::optional<StreamSubscription> m_organizationsSubscription;
  bool m_disposed = false;
  bool m_started = false;
  std::set<std::string> m_projectedProjects;
  std::map<std::string, Token> m_projectBindingTokens;
  std::set<std::string> m_migrationPendingProjects;
  std::map<std::string, std::unique_ptr<Timer>> m_hostWorkRetryTimers;
  std::map<std::string, int> m_hostWorkFailures;
  std::optional<std::set<std::string>> m_activeOrganizationIds;
  std::optional<std::map<std::string, Token>> m_organizationBindingTokens;
  Token m_nextToken = 1;
};

}  // namespace trevix

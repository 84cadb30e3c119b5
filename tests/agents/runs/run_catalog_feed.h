#pragma once

// The run catalog's streams as a test feeds them instead of the backend: the host work items the
// test shows, with the organization, repository "repo-1" and project that hold them.

#include "agents/runs/foundation_run_catalog.h"
#include "base/async/stream.h"
#include "gateway/foundation/rivu_foundation_gateway.h"

#include <string>
#include <utility>
#include <vector>

namespace trevix::test {

class RunCatalogFeed {
 public:
  // The feed must outlive the catalog that listens to these.
  FoundationRunCatalog::Sources sources() {
    return FoundationRunCatalog::Sources{
        .accessibleOrganizations = [this] { return m_organizations.stream(); },
        .projects = [this](const std::string&) { return m_projects.stream(); },
        .repositories = [this](const std::string&) { return m_repositories.stream(); },
        .hostWork = [this](const std::string&, const std::string&) { return hostWork.stream(); }};
  }

  // `items`, in place of those shown before, as the host work of the project.
  void show(std::vector<RivuFoundationHostWork> items, const std::string& organizationId,
            const std::string& projectId) {
    RivuOrganizationAccess access;
    access.organization.id = organizationId;
    m_organizations.add({access});
    RivuRepository repository;
    repository.id = "repo-1";
    m_repositories.add({repository});
    RivuFoundationProject project;
    project.id = projectId;
    project.organizationId = organizationId;
    project.repositoryId = "repo-1";
    project.hostWorkVersion = 1;
    project.hostWorkReady = true;
    m_projects.add({project});
    hostWork.add(std::move(items));
  }

  StreamController<std::vector<RivuFoundationHostWork>> hostWork{StreamKind::ReplayLast};

 private:
  StreamController<std::vector<RivuOrganizationAccess>> m_organizations{StreamKind::ReplayLast};
  StreamController<std::vector<RivuFoundationProject>> m_projects{StreamKind::ReplayLast};
  StreamController<std::vector<RivuRepository>> m_repositories{StreamKind::ReplayLast};
};

}  // namespace trevix::test

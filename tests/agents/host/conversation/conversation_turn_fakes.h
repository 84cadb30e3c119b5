/*
 * Answers each observe call with a new stream that already carries the current value of a public
 * field. A test must fill the fields before the code under test observes, because a later change
 * reaches only streams opened afterwards. The controllers stay in the private lists, and nothing
 * here adds a second value to them.
 */
#pragma once

// The foundation gateway of conversation turn tests: the tool fakes' gateway plus the project
// and repository lists, the work policy stream and ticket drafts, each request kept.

#include "agents/turns/conversation_tool_fakes.h"
#include "base/async/stream.h"
#include "gateway/foundation/rivu_foundation_project.h"
#include "models/rivu_organization_work_policy.h"
#include "models/rivu_repository.h"
#include "models/rivu_ticket_draft.h"

#include <optional>
#include <string>
#include <vector>

namespace trevix::test {

class TurnFoundation : public FakeToolFoundation {
 public:
  std::vector<RivuFoundationProject> projects;
  std::vector<RivuRepository> repositories;
  std::optional<RivuOrganizationWorkPolicy> workPolicy;
  std::vector<std::string> policyReads;

  Stream<std::vector<RivuFoundationProject>> observeProjects(std::string) override {
    return replayed(m_projects, projects);
  }
  Stream<std::vector<RivuRepository>> observeRepositories(std::string) override {
    return replayed(m_repositories, repositories);
  }
  Stream<RivuOrganizationWorkPolicy> observeOrganizationWorkPolicy(
      std::string organizationId) override {
    policyReads.push_back(organizationId);
    // Without a policy set, the stream still yields a default one. The id is overwritten either
    // way, so a policy prepared under another organization arrives under the id that was asked
    // for.
    RivuOrganizationWorkPolicy policy = workPolicy.value_or(RivuOrganizationWorkPolicy{});
    policy.organizationId = organizationId;
    return replayed(m_policies, policy);
  }

 private:
  template <typename T>
  static Stream<T> replayed(std::vector<StreamController<T>>& controllers, T value) {
    controllers.emplace_back();
    controllers.back().add(std::move(value));
    return controllers.back().stream();
  }

  std::vector<StreamController<std::vector<RivuFoundationProject>>> m_projects;
  std::vector<StreamController<std::vector<RivuRepository>>> m_repositories;
  std::vector<StreamController<RivuOrganizationWorkPolicy>> m_policies;
};

}  // namespace trevix::test

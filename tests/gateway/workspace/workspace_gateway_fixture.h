#pragma once

// A test of the workspace gateway over the foundation and conversation gateways on the embedded
// backend, with a user signed in by e-mail code and one project ("Shop") in the personal
// organization.

#include "gateway/conversation/rivu_project_conversation_gateway_impl.h"
#include "gateway/conversation/rivu_project_conversation_registries.h"
#include "gateway/workspace/rivu_foundation_workspace_gateway.h"
#include "support/foundation_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace trevix::test {

class WorkspaceGatewayTest : public FoundationProjectTest {
 protected:
  void TearDown() override {
    workspace->dispose();
    FoundationProjectTest::TearDown();
  }

  std::shared_ptr<RivuFoundationWorkspaceGateway> makeWorkspace(
      std::shared_ptr<RivuFoundationGatewayImpl> lower) {
    return RivuFoundationWorkspaceGateway::create(
        RivuGatewayServices{.backend = backend,
                            .auth = auth,
                            .telemetry = telemetry,
                            .proposalJournalRoot = journal.path()},
        std::make_shared<RivuProjectConversationGatewayImpl>(
            backend, std::make_shared<RivuProjectConversationRegistries>(clock, telemetry)),
        std::move(lower), clock);
  }

  // The lists of the gateway's project stream once one satisfies `until`.
  std::vector<RivuProject> projectsOnce(
      const std::function<bool(const std::vector<RivuProject>&)>& until) {
    std::vector<std::vector<RivuProject>> lists;
    StreamSubscription subscription = workspace->observeProjects().listen(
        [&lists](const std::vector<RivuProject>& list) { lists.push_back(list); },
        [](std::exception_ptr error) {
          ADD_FAILURE() << "the project list failed: " << describeException(error);
        });
    EXPECT_TRUE(spinUntil([&] { return !lists.empty() && until(lists.back()); }));
    subscription.cancel();
    return lists.empty() ? std::vector<RivuProject>{} : lists.back();
  }

  // The proposal journal's folder; declared before the gateway that writes into it.
  TempDir journal;
  std::shared_ptr<RivuFoundationWorkspaceGateway> workspace = makeWorkspace(foundation);
};

}  // namespace trevix::test

/*
 * Checks how a run executor obtains a short-lived GitHub installation token and puts it into a
 * repository descriptor, with the code host played by scripted replies. The fixture seeds a
 * project and its GitHub repository, and builds executors directly from a launch identity and a
 * hand-made context. Each test scripts a token reply before asking for a credential, then inspects
 * the returned descriptor, the recorded backend calls, the log lines and the number of requests
 * the code host received. Refusals are checked by error code and message.
 */
#include "agents/runs/foundation_active_run_executor.h"

#include "base/crypto.h"
#include "base/log.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "gateway/foundation/rivu_git_hub_installation_token.h"
#include "platform/git/rivu_repository_materialization_descriptor.h"
#include "platform/git/rivu_workspace_root_descriptor.h"
#include "platform/paths/rivu_managed_paths.h"
#include "support/code_host_stand_in.h"
#include "support/error_matchers.h"
#include "support/host_gateway_fixture.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace trevix {
namespace foundation_run_delivery_guards_test {

using test::runTask;

class FoundationRunDeliveryGuardsTest : protected test::CodeHostStandIn,
                                        public test::HostGatewayTest {
 protected:
  // Bases are constructed in the order they are declared, so CodeHostStandIn is complete before
  // backendConfiguration() is evaluated for HostGatewayTest. Swapping the two bases would evaluate
  // that argument first.
  FoundationRunDeliveryGuardsTest() : HostGatewayTest(backendConfiguration()) {}

  void SetUp() override {
    HostGatewayTest::SetUp();
    // The project points at its repository through repositoryId, so "repo-1" must match the record
    // seeded next and the ids that executor() puts in its context.
    seed("ostrel/v2/organizations/" + std::string(kOrganization) + "/projects/" + kProject,
         Value{{"name", "Project"}, {"repositoryId", "repo-1"}});
    seed("ostrel/v2/organizations/" + std::string(kOrganization) + "/repositories/repo-1",
         Value{{"name", "widgets"},
               {"defaultBranch", "main"},
               {"sourceControlProvider", "github"},
               {"providerRepositoryId", kRepositoryId},
               {"providerInstallationId", kInstallationId}});
  }

  // Client and road stay null because the tests call the credential methods directly and never
  // drive a whole run. The clock is passed by address, so an executor must not outlive the
  // fixture.
  std::shared_ptr<FoundationActiveRunExecutor> executor(const RivuHostLaunchIdentity& launch) {
    FoundationRunContext context;
    context.project.id = kProject;
    context.project.organizationId = kOrganization;
    context.repository.id = "repo-1";
    context.run.id = "run-1";
    return std::make_shared<FoundationActiveRunExecutor>(
        FoundationActiveRunExecutor::Services{.hostGateway = gateway,
                                              .foundationGateway = foundation,
                                              .client = nullptr,
                                              .road = nullptr,
                                              .log = log,
                                              .clock = &clock},
        launch, std::move(context), RivuRunLease{});
  }
  // localDefault is the one input that varies: false describes a remote checkout that needs a
  // credential, true a local default branch that needs none.
  RivuRepositoryMaterializationDescriptor descriptor(bool localDefault) const {
    const RivuWorkspaceRootDescriptor root = RivuWorkspaceRootDescriptor::fromManagedPaths(
        RivuManagedPaths{(temp.path() / "support").string(), (temp.path() / "cache").string(),
                         (temp.path() / "runtime").string()},
        "workspace");
    return RivuRepositoryMaterializationDescriptor::create(
        "main", "https://github.com/octo/widgets.git", "repo-1", localDefault, root);
  }
  // The caller chooses the expiry relative to the fixture's clock, so validity never depends on
  // real time.
  static Reply freshTokenReply(Instant expiresAt) {
    return json(201, Value{{"token", kToken}, {"expires_at", expiresAt.toIso8601()}});
  }

  test::TempDir temp;
  std::shared_ptr<RivuFoundationGatewayImpl> foundation = RivuFoundationGatewayImpl::create(
      backend, clock, std::make_shared<RivuReadTelemetry>(clock, [](const std::string&) {}));
  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  // Members are initialised in declaration order, and this one reads sink, so it has to stay below
  // it.
  std::shared_ptr<DebugLog> log = std::make_shared<DebugLog>(clock, sink);
};

TEST_F(FoundationRunDeliveryGuardsTest, TheCredentialReachesOnlyTheDescriptorsHeader) {
  const RivuHostLaunchIdentity launch = registeredLaunch();
  const auto run = executor(launch);
  api.script(freshTokenReply(clock.now() + std::chrono::hours(1)));
  const RivuRepositoryMaterializationDescriptor authenticated =
      runTask(run->authenticatedRemoteDescriptor(descriptor(false)));
  // Basic authorization carries user and password joined by a colon in base64. The encoded form
  // does not contain the raw token as text, which is why the search below looks for both forms.
  const std::string encoded = base64Encode(std::string("x-access-token:") + kToken);
  EXPECT_EQ(authenticated.remoteAuthorizationHeader(), "Authorization: Basic " + encoded);

  // Nowhere else: not the descriptor's map form, not a payload sent to the backend, not a log.
  for (const std::string& secret : {std::string(kToken), encoded}) {
    EXPECT_THAT(authenticated.toMap().dump(), ::testing::Not(::testing::HasSubstr(secret)));
    // These are the calls recorded on the way to the backend; the call's name is printed on
    // failure to show which payload carried the secret.
    for (const auto& call : recorded->calls) {
      EXPECT_THAT(call.payload.dump(), ::testing::Not(::testing::HasSubstr(secret))) << call.name;
    }
    for (const std::string& line : sink->lines()) {
      EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr(secret)));
    }
  }

  // A new credential for every use.
  api.script(freshTokenReply(clock.now() + std::chrono::hours(1)));
  runTask(run->authenticatedRemoteDescriptor(descriptor(false)));
  // One request for the first descriptor and one for this one; a cached token would leave the
  // count at 1.
  EXPECT_EQ(api.requests().size(), 2u);

  // A local default branch has no remote to authenticate to: nothing is minted.
  const RivuRepositoryMaterializationDescriptor local =
      runTask(run->authenticatedRemoteDescriptor(descriptor(true)));
  EXPECT_FALSE(local.remoteAuthorizationHeader());
  // The count is still 2, which shows that the code host was not asked at all, rather than asked
  // and its answer dropped.
  EXPECT_EQ(api.requests().size(), 2u);
}

TEST_F(FoundationRunDeliveryGuardsTest, AStaleCredentialOrALaunchWithoutProofIsRefused) {
  const RivuHostLaunchIdentity launch = registeredLaunch();
  // The boundary case: an expiry equal to the current time already counts as expired, so a token
  // needs an expiry strictly later than now.
  api.script(freshTokenReply(clock.now()));  // expired at exactly now
  EXPECT_THAT(executor(launch)->authenticatedRemoteDescriptor(descriptor(false)),
              test::FailsWithCode("invalid_state",
                                  "The GitHub installation credential already expired."));

  // Host and session are copied from the registered launch and only the proof is emptied, so the
  // refusal can come from nothing but the missing proof.
  const RivuHostLaunchIdentity unproven(launch.hostId(), launch.sessionId(), "");
  // Taken after the stale case, which has already used a request, so only requests made by the
  // unproven launch would show as a difference.
  const std::size_t asked = api.requests().size();
  EXPECT_THAT(executor(unproven)->freshGitHubInstallationToken(),
              test::FailsWithCode("invalid_state",
                                  "This Mac launch predates host-proof enrollment and must "
                                  "restart."));
  EXPECT_EQ(api.requests().size(), asked);
}

}  // namespace foundation_run_delivery_guards_test
}  // namespace trevix

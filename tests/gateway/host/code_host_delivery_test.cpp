// A run's authorized pull request merged, and a repository token minted, by a backend opened
// with a code host: the scripted code host API on loopback answers, and records what it was asked.

#include "backend/api/callable_error.h"
#include "base/clock.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/core/rivu_host_gateway_exception.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "gateway/foundation/rivu_foundation_ticket.h"
#include "gateway/foundation/rivu_git_hub_installation_token.h"
#include "models/rivu_run.h"
#include "platform/pending_task.h"
#include "support/code_host_stand_in.h"
#include "support/error_matchers.h"
#include "support/host_gateway_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace trevix {
namespace {

using test::FailsWithCode;
using test::runTask;

class CodeHostDeliveryTest : protected test::CodeHostStandIn, public test::HostGatewayTest {
 protected:
  CodeHostDeliveryTest() : HostGatewayTest(backendConfiguration()) {}

  // The revision shared by the checkpoint, the draft pull request and the validation. A pull
  // request that the code host reports at another head is not merged.
  static constexpr const char* kHead = "aaa111";

  // Links the project to repo-1 and gives that repository its provider ids. These are the numbers
  // that show up in the requests to the code host: 42 for the repository and 77 for the
  // installation.
  void SetUp() override {
    HostGatewayTest::SetUp();
    seed(projectPath(), Value{{"name", "Project"}, {"repositoryId", "repo-1"}});
    seed(repositoryPath(), Value{{"name", "widgets"},
                                 {"defaultBranch", "main"},
                                 {"sourceControlProvider", "github"},
                                 {"providerRepositoryId", kRepositoryId},
                                 {"providerInstallationId", kInstallationId}});
    // Obtained anew for each test; the claim and the steps after it all take this launch.
    launch = registeredLaunch();
  }
  static std::string projectPath() {
    return "ostrel/v2/organizations/" + std::string(kOrganization) + "/projects/" + kProject;
  }
  static std::string repositoryPath() {
    return "ostrel/v2/organizations/" + std::string(kOrganization) + "/repositories/repo-1";
  }

  // A run whose validated candidate (checkpoint kHead, draft pull request 7) is ready for
  // delivery; merged without review when `extra` says so.
  struct Prepared {
    RivuRunLease lease;
    RivuCandidateValidationRecord validation;
  };
  // Goes through the steps in the order the data requires: the claim yields the lease, the
  // checkpoint is recorded under it, the draft pull request and the validation refer to that
  // checkpoint, and the last step needs the validation's record. None of this asks the code host
  // anything, so a case scripts its replies after calling it.
  Prepared prepareRun(const std::string& runId, const Value& extra) {
    seedRun(runId, extra);
    // The key contains the session and the run, so preparing several runs in one test gives each
    // claim its own key.
    const RivuRunLease lease = runTask(gateway->claimRun(
        launch, RivuRunClaim{.organizationId = kOrganization,
                             .runId = runId,
                             .idempotencyKey = "claim:" + launch.sessionId() + ":" + runId}));
    const RivuRunCheckpoint checkpoint{.id = "cp-1",
                                       .branch = "rivu/ticket-1",
                                       .commitSha = kHead,
                                       .baseCommitSha = "base000",
                                       .message = "Add the parser",
                                       .paths = {"src/parser.cpp"}};
    runTask(gateway->checkpointRun(launch, lease, std::nullopt, checkpoint, true));
    // Branch and head are copied from the checkpoint, so the pull request and the validated
    // revision agree by construction.
    runTask(gateway->recordDraftPullRequest(
        launch, lease, checkpoint,
        RivuGitHubPullRequest{.pullRequestNumber = 7,
                              .pullRequestUrl = "https://example.test/pull/7",
                              .providerRepositoryId = kRepositoryId,
                              .headBranch = checkpoint.branch,
                              .headSha = checkpoint.commitSha,
                              .baseBranch = "main",
                              .state = "draft",
                              .createdAt = clock.now()}));
    const RivuCandidateValidationRecord validation = runTask(gateway->recordCandidateValidation(
        launch, lease, checkpoint,
        RivuCandidateValidation{.checkResults = {Value{{"key", "build"}, {"passed", true}}},
                                .stepKeys = {"build"},
                                .summary = "All checks passed.",
                                .validationId = "cp-1-main-preview",
                                .validationLaneRevision = "lane-rev-1"}));
    // The key is derived from the validation record, as is the different one that integrate uses,
    // so a step and its repeat share a key without the test having to store it.
    runTask(gateway->prepareRunPullRequest(
        launch, lease, validation.candidateReadyKey(),
        RivuRetiredCandidate{.branch = checkpoint.branch, .revision = checkpoint.commitSha},
        validation));
    return Prepared{lease, validation};
  }
  // Calling this twice with the same Prepared sends the same key and the same record, which is how
  // the repeated merge is tested.
  QCoro::Task<RivuRunIntegrationOutcome> integrate(const Prepared& run) {
    return gateway->integrateRunPullRequest(launch, run.lease, run.validation.integrationKey(),
                                            run.validation);
  }
  // Replies are used up in the order given, so a case lists them in the order in which the backend
  // will ask.
  void script(std::vector<Reply> replies) {
    for (Reply& reply : replies) api.script(std::move(reply));
  }

  // Calls the callable directly and not through a gateway, so a refusal surfaces as a
  // CallableError. The launch's ids and proof go along to identify the host.
  QCoro::Task<Value> mint(std::string repositoryId) {
    Value payload{{"organizationId", kOrganization},         {"projectId", kProject},
                  {"repositoryId", std::move(repositoryId)}, {"hostId", launch.hostId()},
                  {"hostSessionId", launch.sessionId()},     {"hostProof", launch.hostProof()}};
    return backend->functions().call("mintGitHubInstallationToken", std::move(payload));
  }

  RivuHostLaunchIdentity launch{"", "", ""};
};

TEST_F(CodeHostDeliveryTest, AnAuthorizedPullRequestIsMergedOnceAndTheRecordsShowIt) {
  const Prepared run = prepareRun("run-1", Value{{"mergeWhenReady", true}});
  // The true makes the pull request a draft, which is why a reply for making it ready stands
  // between it and the merge. The refusal cases further down pass false and script no such reply.
  script({tokenReply(), repositoryReply(), json(200, pullRequest(kHead, true)), readyReply(),
          mergeReply("merge-sha-1")});

  const RivuRunIntegrationOutcome outcome = runTask(integrate(run));
  ASSERT_NE(outcome.result(), nullptr);
  const RivuRunIntegrationResult& merged = *outcome.result();
  EXPECT_FALSE(merged.idempotent);
  EXPECT_FALSE(merged.noSourceChange);
  EXPECT_EQ(merged.mergeMethod, "squash");
  EXPECT_EQ(merged.pullRequestNumber, 7);
  EXPECT_EQ(merged.mergeCommitSha, "merge-sha-1");
  EXPECT_EQ(merged.defaultBranch, "main");
  EXPECT_EQ(merged.defaultBranchRevision, "merge-sha-1");
  EXPECT_EQ(merged.mergedAt, clock.now());

  // What the code host was asked, in order: a token for the one repository as the app, the
  // repository, the pull request, the draft made ready, and the merge at the validated head.
  const auto& asked = api.requests();
  // Stops on any other count, since the loop below indexes the five expected entries by the number
  // of requests.
  ASSERT_EQ(asked.size(), 5u);
  const struct {
    const char* method;
    const char* target;
  } expected[] = {{"POST", "/app/installations/77/access_tokens"},
                  {"GET", "/repositories/42"},
                  {"GET", "/repos/octo/widgets/pulls/7"},
                  {"POST", "/graphql"},
                  {"PUT", "/repos/octo/widgets/pulls/7/merge"}};
  for (std::size_t i = 0; i < asked.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(asked[i].method, expected[i].method);
    EXPECT_EQ(asked[i].target, expected[i].target);
  }
  // Two credentials are in play: the app signs only the request for the token, and the four
  // requests after it carry the token that came back.
  EXPECT_TRUE(isAppToken(asked[0].headers.at("authorization")));
  EXPECT_EQ(Value::parse(asked[0].body.toStdString()), (Value{{"repository_ids", {42}}}));
  for (std::size_t i = 1; i < asked.size(); ++i) {
    EXPECT_EQ(asked[i].headers.at("authorization"), QByteArray("Bearer ") + kToken);
  }
  EXPECT_EQ(Value::parse(asked[3].body.toStdString())["variables"]["id"], "PR_node7");
  // Sending the validated head along lets the code host refuse with a 409 if the branch has moved
  // since the pull request was read.
  EXPECT_EQ(Value::parse(asked[4].body.toStdString()),
            (Value{{"sha", kHead}, {"merge_method", "squash"}, {"commit_title", "A ticket"}}));

  // The run and its ticket show the merge where the foundation gateway reads them.
  const std::shared_ptr<RivuFoundationGatewayImpl> foundation = RivuFoundationGatewayImpl::create(
      backend, clock, std::make_shared<RivuReadTelemetry>(clock, [](const std::string&) {}));
  const std::optional<RivuRun> read = runTask(foundation->readRun(kOrganization, "run-1"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->mergeRecordId, merged.mergeRecordId);
  EXPECT_EQ(read->mergeResult, "merged");
  EXPECT_EQ(read->defaultBranchRevision, "merge-sha-1");
  EXPECT_EQ(read->mergedAtIso8601, clock.now().toIso8601());
  // The merge also has to reach the ticket, which is a document separate from the run.
  const std::optional<RivuFoundationTicket> ticket =
      runTask(foundation->readTicket(kOrganization, kProject, kTicket));
  ASSERT_TRUE(ticket.has_value());
  EXPECT_EQ(ticket->ticket.status, RivuTicketStatus::merged);

  // A repeat answers the recorded merge; the code host merged once.
  advance(std::chrono::seconds(5));
  const RivuRunIntegrationOutcome again = runTask(integrate(run));
  ASSERT_NE(again.result(), nullptr);
  EXPECT_TRUE(again.result()->idempotent);
  EXPECT_EQ(again.result()->mergeRecordId, merged.mergeRecordId);
  // The clock is five seconds further on, so an equal time shows that the recorded merge is
  // returned and not a new one.
  EXPECT_EQ(again.result()->mergedAt, merged.mergedAt);
  EXPECT_EQ(api.requests().size(), 5u);

  // The run completes with the merge.
  runTask(gateway->completeRun(launch, run.lease,
                               RivuRunCompletion{.integratedRevision = merged.defaultBranchRevision,
                                                 .mainLaneRevision = merged.defaultBranchRevision,
                                                 .mergeRecordId = merged.mergeRecordId}));
  EXPECT_EQ(RivuRun::fromMap(stored(runPath("run-1"))).phase, RivuRunPhase::completed);
}

// The pull request is reported as merged already, so the work ends after three requests (token,
// repository, pull request) and the commit found there, merge-sha-0, is recorded.
TEST_F(CodeHostDeliveryTest, AMergeTheCodeHostAlreadyMadeIsRecordedWithoutASecondMerge) {
  const Prepared run = prepareRun("run-1", Value{{"mergeWhenReady", true}});
  script({tokenReply(), repositoryReply(), json(200, mergedPullRequest(kHead, "merge-sha-0"))});
  const RivuRunIntegrationOutcome outcome = runTask(integrate(run));
  ASSERT_NE(outcome.result(), nullptr);
  EXPECT_EQ(outcome.result()->mergeCommitSha, "merge-sha-0");
  ASSERT_EQ(api.requests().size(), 3u);
  // A merge request would have had no reply waiting for it and would be counted here.
  EXPECT_EQ(api.unscripted(), 0);
}

TEST_F(CodeHostDeliveryTest, ARefusalOfTheCodeHostIsAFailedPreconditionAndChangesNothing) {
  // Served before the merge and once more after a 405 or 409, so in those two cases the second
  // look still finds the pull request unmerged.
  const Value open = pullRequest(kHead, false);
  const struct {
    const char* name;
    // In the order in which the backend asks; their number is also the number of requests the case
    // expects.
    std::vector<Reply> replies;
    const char* message;
  } cases[] = {
      {"not mergeable",
       {tokenReply(), repositoryReply(), json(200, open),
        json(405, Value{{"message", "Pull Request is not mergeable"}}), json(200, open)},
       "The code host refused the merge: the pull request is not mergeable."},
      {"head changed at the merge",
       {tokenReply(), repositoryReply(), json(200, open),
        json(409, Value{{"message", "Head branch was modified"}}), json(200, open)},
       "The code host refused the merge: the pull request's head changed."},
      {"head moved before the merge",
       {tokenReply(), repositoryReply(), json(200, pullRequest("bbb222", false))},
       "The pull request's head is no longer the validated revision."},
      {"app not installed",
       {json(404, Value{{"message", "Not Found"}})},
       "The code host's app is not installed for the repository."},
      {"credential refused",
       {json(401, Value{{"message", "Bad credentials"}})},
       "The code host did not accept this backend's app credential."},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each refusal gets a run of its own, run-1 to run-5, so no case starts from what an earlier
    // one left behind.
    const std::string runId = "run-" + std::to_string(++index);
    const Prepared run = prepareRun(runId, Value{{"mergeWhenReady", true}});
    // Taken after the preparation, which itself changes the run, so it holds exactly what the
    // refused merge must leave in place.
    const Value before = stored(runPath(runId));
    // Requests pile up over the loop, so the case's own are found as a difference: five for the
    // first case, one for the last.
    const std::size_t asked = api.requests().size();
    script(c.replies);
    EXPECT_THAT(integrate(run),
                FailsWithCode<RivuHostGatewayException>("failed-precondition", c.message));
    EXPECT_EQ(api.requests().size() - asked, c.replies.size());
    EXPECT_EQ(stored(runPath(runId)), before);
  }
  // The cases share one ticket, so a single check after the loop covers them all.
  EXPECT_NE(stored(ticketPath())["status"], "merged");
  EXPECT_EQ(api.unscripted(), 0);
}

// Here the code host gives no usable answer, in contrast to a clear refusal, and the failure is
// "unavailable" and not "failed-precondition". A redirect falls in the same group and is not taken
// as a success.
TEST_F(CodeHostDeliveryTest, AnAnswerOutOfTurnIsUnavailableAndChangesNothing) {
  Reply oversized;
  // One byte more than the cap, the smallest body that has to be turned down.
  oversized.body = QByteArray(static_cast<qsizetype>(CodeHostClient::kMaxResponseBytes) + 1, ' ');
  Reply notJson;
  notJson.body = "<html>";
  const struct {
    const char* name;
    Reply reply;
  } cases[] = {{"a server error", json(500, Value{{"message", "Server Error"}})},
               {"an answer over the cap", oversized},
               {"an answer that is not JSON", notJson},
               {"a redirect", json(301, Value{{"url", "https://elsewhere.test/"}})}};
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string runId = "run-" + std::to_string(++index);
    const Prepared run = prepareRun(runId, Value{{"mergeWhenReady", true}});
    // The token is granted, so the fault hits the second request, the reading of the repository.
    script({tokenReply(), c.reply});
    EXPECT_THAT(integrate(run), FailsWithCode<RivuHostGatewayException>("unavailable"));
    // A run gets this field with a recorded merge, so its absence means that none was recorded.
    EXPECT_FALSE(stored(runPath(runId)).contains("mergeRecordId"));
  }
  EXPECT_EQ(api.unscripted(), 0);
}

TEST_F(CodeHostDeliveryTest, ACodeHostThatStopsAnsweringIsUnavailableAfterItsTimeOut) {
  const Prepared run = prepareRun("run-1", Value{{"mergeWhenReady", true}});
  Reply silent;
  silent.silent = true;
  script({tokenReply(), std::move(silent)});
  // Started without waiting for its end, because the clock has to be advanced while the request is
  // still open.
  test::PendingTask<RivuRunIntegrationOutcome> integrating(integrate(run));
  // The second request is the one left without an answer. Advancing the clock before it has gone
  // out would not test its time-out.
  ASSERT_TRUE(test::spinUntil([&] { return api.requests().size() == 2; }));
  flushEvents();
  // Pending events have been handled by now, so the task is waiting for the code host and has not
  // merely been slow to notice a failure.
  EXPECT_FALSE(integrating.isDone());
  // One second beyond the limit; the time passes on the test's clock only, so the test does not
  // really wait.
  advance(CodeHostClient::kResponseTimeout + std::chrono::seconds(1));
  EXPECT_THAT([&] { integrating.finish(); }, test::ThrowsCode("unavailable"));
  EXPECT_FALSE(stored(runPath("run-1")).contains("mergeRecordId"));
}

TEST_F(CodeHostDeliveryTest, ACandidateForReviewDoesNotReachTheCodeHost) {
  // The empty extra leaves out mergeWhenReady, which the merging cases set to true, so the
  // candidate stays with its reviewers.
  const Prepared run = prepareRun("run-1", Value::object());
  EXPECT_TRUE(runTask(integrate(run)).isWaitingForReview());
  // Holds for the preparation as well as for the integration: neither has asked the code host
  // anything.
  EXPECT_TRUE(api.requests().empty());
}

// The project's repo-1 turns into repository 42 under installation 77, the ids stored with it, and
// the request's body narrows the token to that one repository.
TEST_F(CodeHostDeliveryTest, ATokenIsMintedForTheProjectsRepositoryOnly) {
  script({tokenReply()});
  const RivuGitHubInstallationToken token =
      RivuGitHubInstallationToken::fromMap(runTask(mint("repo-1")));
  EXPECT_EQ(token.repositoryId, "repo-1");
  EXPECT_EQ(token.token, kToken);
  EXPECT_EQ(token.expiresAtIso8601, "2026-12-16T13:00:00Z");
  ASSERT_EQ(api.requests().size(), 1u);
  EXPECT_EQ(api.requests()[0].target, "/app/installations/77/access_tokens");
  EXPECT_EQ(Value::parse(api.requests()[0].body.toStdString()), (Value{{"repository_ids", {42}}}));
  EXPECT_TRUE(isAppToken(api.requests()[0].headers.at("authorization")));

  // Another repository than the project's is refused before the code host is asked.
  EXPECT_THAT(mint("repo-2"), FailsWithCode<CallableError>("failed-precondition"));
  // Still the single request of the successful mint.
  EXPECT_EQ(api.requests().size(), 1u);
}

// The foundation gateway mints through the contract: the host's launch and the repository of its
// project, the token as the code host made it; the credential never shows in a failure.
TEST_F(CodeHostDeliveryTest, TheFoundationGatewayMintsATokenForItsLaunch) {
  const std::shared_ptr<RivuFoundationGatewayImpl> foundation = RivuFoundationGatewayImpl::create(
      backend, clock, std::make_shared<RivuReadTelemetry>(clock, [](const std::string&) {}));
  // Valid as it stands; each refusal below copies it and changes one id, so that id is the cause.
  const RivuGitHubInstallationTokenRequest request{.hostId = launch.hostId(),
                                                   .hostProof = launch.hostProof(),
                                                   .hostSessionId = launch.sessionId(),
                                                   .organizationId = kOrganization,
                                                   .projectId = kProject,
                                                   .repositoryId = "repo-1"};
  script({tokenReply()});
  const RivuGitHubInstallationToken token =
      runTask(foundation->mintGitHubInstallationToken(request));
  EXPECT_EQ(token.repositoryId, "repo-1");
  EXPECT_EQ(token.token, kToken);
  EXPECT_EQ(token.expiresAtIso8601, "2026-12-16T13:00:00Z");

  // Refusals keep the backend's code under the operation's label; a bad id is refused before
  // anything is sent.
  RivuGitHubInstallationTokenRequest otherRepository = request;
  otherRepository.repositoryId = "repo-2";
  EXPECT_THAT(foundation->mintGitHubInstallationToken(otherRepository),
              FailsWithCode<RivuFoundationException>("failed-precondition"));
  // Ids become segments of document paths, as in projectPath(), where a slash would start another
  // segment.
  RivuGitHubInstallationTokenRequest badId = request;
  badId.projectId = "bad/id";
  // Counted again here and compared after the call, so the check does not depend on how many
  // requests came before.
  const std::size_t asked = api.requests().size();
  EXPECT_THAT(foundation->mintGitHubInstallationToken(badId),
              FailsWithCode<RivuFoundationException>("invalid-argument"));
  EXPECT_EQ(api.requests().size(), asked);

  // An answer without the token's repository, token or expiry is incomplete; one with a wrong
  // kind of value breaks the contract. Either is data loss, and the token never shows in it.
  auto scripted = RivuFoundationGatewayImpl::create(
      withScriptedCallables(), clock,
      std::make_shared<RivuReadTelemetry>(clock, [](const std::string&) {}));
  // Has the three required fields. The loop removes one at a time from a fresh copy, so each is
  // shown to be necessary by itself.
  const Value whole{{"repositoryId", "repo-1"},
                    {"token", kToken},
                    {"expiresAtIso8601", "2026-12-16T13:00:00Z"}};
  for (const char* missing : {"repositoryId", "token", "expiresAtIso8601"}) {
    SCOPED_TRACE(missing);
    Value answer = whole;
    answer.erase(missing);
    callables->script("mintGitHubInstallationToken", [answer](const Value&) { return answer; });
    EXPECT_THAT(scripted->mintGitHubInstallationToken(request),
                FailsWithCode<RivuFoundationException>(
                    "data-loss", "GitHub returned an incomplete installation token."));
  }
  // The required fields are all present, so only the permissions, given as text, can cause the
  // failure.
  Value wrongKind = whole;
  wrongKind["permissions"] = "all";
  callables->script("mintGitHubInstallationToken", [wrongKind](const Value&) { return wrongKind; });
  EXPECT_THAT(scripted->mintGitHubInstallationToken(request),
              FailsWithCode<RivuFoundationException>(
                  "data-loss", ::testing::Not(::testing::HasSubstr(kToken))));
  // The payload carries the ids, then the launch under the token callable's session key.
  EXPECT_EQ(callables->calls.back().payload,
            (Value{{"organizationId", kOrganization},
                   {"projectId", kProject},
                   {"repositoryId", "repo-1"},
                   {"hostId", launch.hostId()},
                   {"hostSessionId", launch.sessionId()},
                   {"hostProof", launch.hostProof()}}));
}

// No setting at all means no code host and is no error, while an incomplete or unusable set is an
// error. The second half checks the values themselves by constructing a client from them.
TEST(CodeHostSettingsTest, TheSettingsComeWholeFromTheEnvironmentOrNotAtAll) {
  // Makes a lookup function out of a map, so the process's real environment is neither read nor
  // changed. The map is copied into the returned lambda because the parameter is gone once reading
  // returns.
  const auto reading = [](std::map<std::string, std::string> values) {
    return [values](const char* name) -> std::optional<std::string> {
      const auto found = values.find(name);
      return found == values.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
  };
  EXPECT_EQ(CodeHostSettings::fromEnvironment(reading({})), std::nullopt);
  // One of the settings alone is a mistake to report, not the same as having none.
  EXPECT_THAT(
      [&] {
        CodeHostSettings::fromEnvironment(
            reading({{CodeHostSettings::kApiAddressVariable, "https://api.example.test"}}));
      },
      test::ThrowsCode("invalid_configuration"));
  // All three names are given this time; what fails is the key file, which does not exist.
  EXPECT_THAT(
      [&] {
        CodeHostSettings::fromEnvironment(
            reading({{CodeHostSettings::kApiAddressVariable, "https://api.example.test"},
                     {CodeHostSettings::kAppIdVariable, "1234"},
                     {CodeHostSettings::kPrivateKeyFileVariable, "/nonexistent/app.pem"}}));
      },
      test::ThrowsCode("invalid_configuration"));

  // Only https carries the app's credential, or http on this machine.
  ManualClock clock;
  const std::string key = test::CodeHostStandIn::appKeyPem();
  // Each refused row differs from the first in one value, so the cause is plain: a plain http
  // address on another machine, an app id that is not a number, and a text that is no key. The
  // second row shows that plain http is accepted for the loopback address.
  for (const auto& [address, appId, pem, accepted] :
       {std::tuple<std::string, std::string, std::string, bool>{"https://api.example.test", "1234",
                                                                key, true},
        {"http://127.0.0.1:9", "1234", key, true},
        {"http://api.example.test", "1234", key, false},
        {"https://api.example.test", "app", key, false},
        {"https://api.example.test", "1234", "not a key", false}}) {
    SCOPED_TRACE(address + " " + appId);
    // Constructing the client is enough to trigger the checks; nothing is sent.
    const auto making = [&] {
      CodeHostClient(clock,
                     CodeHostSettings{.apiAddress = address, .appId = appId, .privateKeyPem = pem});
    };
    // No matcher is needed here, because an exception would leave the test body and fail the test.
    if (accepted) {
      making();
    } else {
      EXPECT_THAT(making, test::ThrowsCode("invalid_configuration"));
    }
  }
}

}  // namespace
}  // namespace trevix

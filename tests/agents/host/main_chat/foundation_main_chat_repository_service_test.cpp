/*
 * Checks how a Main Chat lane is described, prepared and moved on, first through pure rules and
 * then against real git in a temporary directory. The rule tests put a generation into a lease and
 * compare what the service's static functions make of it. In the git tests the service and the
 * orchestrator share one recording runner, so a test can read back the commands it saw or stop the
 * work right after a chosen one. A second service() over the same fixture acts like a host started
 * again on the same files. The realignment tests need their order: prepare the first generation,
 * interrupt the switch, then prepare once more and compare the lane.
 */
#include "agents/host/main_chat/foundation_main_chat_repository_service.h"

#include "agents/runtimes/agent_exceptions.h"
#include "base/crypto.h"
#include "gateway/source/rivu_repository_attachments_impl.h"
#include "gateway/source/rivu_repository_workspace_storage_impl.h"
#include "gateway/source/rivu_source_readiness_exception.h"
#include "platform/git/rivu_git_repository_orchestrator.h"
#include "platform/paths/rivu_host_storage_paths.h"
#include "support/error_matchers.h"
#include "support/source_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace trevix {
namespace main_chat_repository_service_test {

using test::FailsWithCode;
using test::ThrowsCode;
using Service = FoundationMainChatRepositoryService;

// These cover both lengths that count as a full object id, 40 and 64 characters. None of them
// names a real commit, so they fit only tests that never hand them to git; the git tests use
// revisions read from the repositories instead.
const std::string kRevA(40, 'a');
const std::string kRevB(40, 'b');
const std::string kRevC(64, 'c');
// The leak checks search for this text or for its Basic form, so the minted token and the searched
// one have to come from the same constant.
const std::string kToken = "ghs_secretInstallationToken123";
constexpr const char* kCreated = "2026-01-02T03:04:05.000Z";

// The organization, project and repository ids agree with those in remoteContext(), so the same
// lease serves both the rule tests and the git tests.
RivuMainChatLaneLease leaseOf(RivuMainChatGeneration generation) {
  RivuMainChatLaneLease lease;
  lease.organizationId = "org-1";
  lease.projectId = "project-1";
  lease.repositoryId = "repo-1";
  lease.laneId = "project";
  // The id is copied out before the generation is moved into the lease two lines below. In the
  // other order this would read a moved-from string.
  lease.generationId = generation.id;
  lease.scopeRevision = 1;
  lease.generation = std::move(generation);
  return lease;
}

// Leaves the branch, revisions, checkpoint and pull request unset, so that a test adds only the
// fields it is about and everything else takes the fallback path.
RivuMainChatGeneration generationNamed(const std::string& id) {
  RivuMainChatGeneration generation;
  generation.id = id;
  generation.organizationId = "org-1";
  generation.projectId = "project-1";
  generation.createdAtIso8601 = kCreated;
  generation.updatedAtIso8601 = kCreated;
  return generation;
}

// ---- Pure rules ---------------------------------------------------------------------------------

TEST(MainChatRepositoryRulesTest, RevisionsAreFullObjectIdsInAnyCase) {
  // Length and alphabet are tested apart: 39 and 41 characters fail on length alone, while forty
  // times 'g' has the right length and fails because it is not hexadecimal. The padded upper-case
  // id passes, so blanks around an id are ignored.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {kRevA, true},
      {kRevC, true},
      {" " + std::string(40, 'A') + " ", true},
      {std::string(39, 'a'), false},
      {std::string(41, 'a'), false},
      {"abc1234", false},
      {std::string(40, 'g'), false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& [revision, valid] : cases) {
    EXPECT_EQ(Service::validRevision(revision), valid) << revision.value_or("<none>");
  }
}

// Each case begins with a complete connection and spoils one field, so a failing name points at
// the one field that was misjudged. A blank value has to count the same as a missing one.
TEST(MainChatRepositoryRulesTest, OnlyACompleteGitHubConnectionIsRemote) {
  struct Case {
    const char* name;
    std::function<void(RivuRepository&)> change;
    bool remote;
  };
  const Case cases[] = {
      {"complete", [](RivuRepository&) {}, true},
      {"local provider", [](RivuRepository& r) { r.sourceControlProvider = "local"; }, false},
      {"blank remote", [](RivuRepository& r) { r.remoteUrl = " "; }, false},
      {"no repository id", [](RivuRepository& r) { r.providerRepositoryId.reset(); }, false},
      {"blank installation", [](RivuRepository& r) { r.providerInstallationId = "  "; }, false},
  };
  for (const Case& c : cases) {
    // The provider is not set here, so the complete case also relies on a new RivuRepository
    // counting as a GitHub one by default.
    RivuRepository repository;
    repository.remoteUrl = "https://github.com/o/r.git";
    repository.providerRepositoryId = "R_1";
    repository.providerInstallationId = "42";
    c.change(repository);
    EXPECT_EQ(Service::isRemoteConnected(repository), c.remote) << c.name;
  }
}

TEST(MainChatRepositoryRulesTest, TheDeliveryGenerationPrefersValidCheckpointRevisions) {
  const Instant now = *parseIso8601("2026-05-05T00:00:00.000Z");
  // No case puts this id into the generation. When it turns up in a result, it can only have come
  // from the fallback argument.
  const std::string materialized(40, 'e');
  struct Case {
    const char* name;
    std::function<void(RivuMainChatGeneration&)> arrange;
    std::string base;
    std::string head;
  };
  // The base comes first and the head second. Both are plain strings, so swapped arguments would
  // compile and only show up as swapped revisions.
  const auto checkpoint = [](std::string base, std::string head) {
    auto made = std::make_shared<RivuMainChatCheckpoint>();
    made->id = "cp-1";
    made->baseCommitSha = std::move(base);
    made->commitSha = std::move(head);
    return made;
  };
  const Case cases[] = {
      {"nothing known", [](RivuMainChatGeneration&) {}, materialized, materialized},
      {"checkpoint revisions", [&](auto& g) { g.latestCheckpoint = checkpoint(kRevA, kRevB); },
       kRevA, kRevB},
      {"abbreviated checkpoint falls back to the generation",
       [&](auto& g) {
         // Six characters are not a full id, so neither checkpoint revision is used. The base then
         // comes from the generation, and as no other head is known the head follows it, which
         // gives kRevC twice.
         g.latestCheckpoint = checkpoint("abc123", "def456");
         g.baseRevision = kRevC;
       },
       kRevC, kRevC},
      {"candidate before preview",
       [&](auto& g) {
         // Two possible heads are present, kRevB as the ready candidate and kRevC in the preview.
         // Getting kRevB shows which of them is asked first.
         g.baseRevision = kRevA;
         g.candidateReadyRevision = kRevB;
         auto preview = std::make_shared<RivuMainChatPreview>();
         preview->candidateRevision = kRevC;
         g.currentPreview = preview;
       },
       kRevA, kRevB},
      {"an invalid first candidate gives the base",
       [&](auto& g) {
         // The ready candidate "HEAD" is picked because it comes first, and only then found not to
         // be a full id. The head therefore becomes the base kRevA. The search does not go on to
         // the pull request, although its kRevB would be valid.
         g.baseRevision = kRevA;
         g.candidateReadyRevision = "HEAD";
         auto pull = std::make_shared<RivuMainChatPullRequest>();
         pull->headSha = kRevB;
         g.currentPullRequest = pull;
       },
       kRevA, kRevA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new generation for each case keeps a checkpoint or preview of one case from deciding the
    // next.
    RivuMainChatGeneration generation = generationNamed("gen-1");
    c.arrange(generation);
    const RivuMainChatDeliveryGeneration delivery =
        Service::deliveryGenerationAt("project-1", materialized, leaseOf(generation), now);
    EXPECT_EQ(delivery.baseRevision(), c.base);
    EXPECT_EQ(delivery.headRevision(), c.head);
  }
}

TEST(MainChatRepositoryRulesTest, TheDeliveryGenerationFillsBranchTimesAndPullRequest) {
  const Instant now = *parseIso8601("2026-05-05T00:00:00.000Z");
  RivuMainChatGeneration generation = generationNamed("gen-1");
  // The creation time cannot be parsed and becomes `now`, 2026-05-05. The update time does parse,
  // but to 2020, so it is raised to the same instant.
  generation.createdAtIso8601 = "not a time";
  generation.updatedAtIso8601 = "2020-01-01T00:00:00.000Z";
  auto checkpoint = std::make_shared<RivuMainChatCheckpoint>();
  // An id made of blanks must come out as no checkpoint at all, not as an id of two spaces.
  checkpoint->id = "  ";
  generation.latestCheckpoint = checkpoint;
  const RivuMainChatDeliveryGeneration unnamed =
      Service::deliveryGenerationAt("project-1", kRevA, leaseOf(generation), now);
  // With no branch on the generation, the name is built from the project argument and the
  // generation id: project-1 and gen-1 give trevix/main-chat/project-1/gen-1 under refs/heads/.
  EXPECT_EQ(unnamed.branchRef(), "refs/heads/trevix/main-chat/project-1/gen-1");
  EXPECT_EQ(unnamed.createdAt(), now);
  EXPECT_EQ(unnamed.updatedAt(), now);  // never before creation
  EXPECT_EQ(unnamed.latestCheckpointId(), std::nullopt);

  // The blanks are trimmed and the refs/heads/ prefix is added.
  generation.branch = " trevix/main-chat/x ";
  EXPECT_EQ(Service::deliveryGenerationAt("p", kRevA, leaseOf(generation), now).branchRef(),
            "refs/heads/trevix/main-chat/x");
  // A branch that already has the prefix is left as it is, so it does not become
  // refs/heads/refs/heads/feature.
  generation.branch = "refs/heads/feature";
  EXPECT_EQ(Service::deliveryGenerationAt("p", kRevA, leaseOf(generation), now).branchRef(),
            "refs/heads/feature");

  struct Case {
    const char* name;
    std::int64_t number;
    std::string repository;
    std::string url;
    bool kept;
  };
  // The number, repository and address are kept together or dropped together. Number 0 alone, for
  // example, clears the other two as well, so a delivery generation never holds half a pull
  // request.
  const Case cases[] = {
      {"complete", 7, "R_1", "https://github.com/o/r/pull/7", true},
      {"number 0", 0, "R_1", "https://github.com/o/r/pull/7", false},
      {"no repository", 7, " ", "https://github.com/o/r/pull/7", false},
      {"no address", 7, "R_1", "", false},
  };
  for (const Case& c : cases) {
    auto pull = std::make_shared<RivuMainChatPullRequest>();
    pull->pullRequestNumber = c.number;
    pull->providerRepositoryId = c.repository;
    pull->pullRequestUrl = c.url;
    // The generation is reused from case to case. That works because each case replaces the whole
    // pull request and touches nothing else.
    generation.currentPullRequest = pull;
    const RivuMainChatDeliveryGeneration delivery =
        Service::deliveryGenerationAt("p", kRevA, leaseOf(generation), now);
    EXPECT_EQ(delivery.pullRequestNumber().has_value(), c.kept) << c.name;
    EXPECT_EQ(delivery.providerRepositoryId().has_value(), c.kept) << c.name;
    EXPECT_EQ(delivery.pullRequestUrl().has_value(), c.kept) << c.name;
  }
}

TEST(MainChatRepositoryRulesTest, ADiscardIsAcceptedOnlyWhenEveryConditionHolds) {
  // Builds a preparation that meets every condition. Its parts have to agree with each other:
  // gen-1, gen-2 and discard-1 each stand both in the preparation and in the next generation, and
  // the main lane revision must equal the next base and the next head.
  const auto prepared = [] {
    RivuMainChatDiscardPreparation preparation;
    preparation.generationId = "gen-1";
    preparation.scopeRevision = 2;
    preparation.discardRecordId = "discard-1";
    preparation.mainLaneRevision = kRevA;
    preparation.nextGenerationId = "gen-2";
    RivuMainChatGeneration next = generationNamed("gen-2");
    next.previousGenerationId = "gen-1";
    next.previousDiscardRecordId = "discard-1";
    next.preallocatedNextGeneration = true;
    next.baseRevision = kRevA;
    next.headRevision = kRevA;
    next.branch = "trevix/main-chat/project-1/gen-2";
    preparation.nextGeneration = next;
    return preparation;
  };
  // The unspoiled preparation has to pass first. Otherwise the cases below might all be refused
  // for one shared reason and would prove nothing about their own condition.
  const RivuMainChatDeliveryGeneration accepted = Service::discardDeliveryGeneration(prepared());
  EXPECT_EQ(accepted.generationId(), "gen-2");
  EXPECT_EQ(accepted.branchRef(), "refs/heads/trevix/main-chat/project-1/gen-2");
  EXPECT_EQ(accepted.baseRevision(), kRevA);
  EXPECT_EQ(accepted.headRevision(), kRevA);

  // Each entry breaks one condition and leaves the rest intact. Some put in a different value and
  // others clear the field or leave it blank, since a missing head or flag must be refused just as
  // a wrong one is.
  const std::pair<const char*, std::function<void(RivuMainChatDiscardPreparation&)>> cases[] = {
      {"other id", [](auto& p) { p.nextGenerationId = "gen-3"; }},
      {"other previous generation", [](auto& p) { p.nextGeneration.previousGenerationId = "x"; }},
      {"other discard record",
       [](auto& p) { p.nextGeneration.previousDiscardRecordId = "discard-2"; }},
      {"not preallocated", [](auto& p) { p.nextGeneration.preallocatedNextGeneration.reset(); }},
      {"not idle", [](auto& p) { p.nextGeneration.status = RivuMainChatChangeStatus::working; }},
      {"scoped", [](auto& p) { p.nextGeneration.scopeRevision = 1; }},
      {"other base", [](auto& p) { p.nextGeneration.baseRevision = kRevB; }},
      {"other head", [](auto& p) { p.nextGeneration.headRevision.reset(); }},
      {"blank branch", [](auto& p) { p.nextGeneration.branch = "  "; }},
      {"unparsable time", [](auto& p) { p.nextGeneration.createdAtIso8601 = "soon"; }},
  };
  for (const auto& [name, spoil] : cases) {
    // Built anew for each case, so that spoiled fields do not add up.
    RivuMainChatDiscardPreparation preparation = prepared();
    spoil(preparation);
    // The message is the same for all cases, so the case name is what tells a reader which
    // condition was let through.
    EXPECT_THAT([&] { Service::discardDeliveryGeneration(preparation); },
                ThrowsCode("agent_state",
                           "The server returned an invalid next Main Chat discard generation."))
        << name;
  }
}

// ---- On real git --------------------------------------------------------------------------------

// Forwards to the real runner and keeps every command it saw.
class RecordingMainChatRunner final : public RivuPlatformCommandRunner {
 public:
  // Shares ownership of the real runner, so the recorder can stand in for it wherever a
  // RivuPlatformCommandRunner is wanted.
  explicit RecordingMainChatRunner(std::shared_ptr<RivuPlatformCommandRunner> inner)
      : m_inner(std::move(inner)) {}

  QCoro::Task<RivuPlatformCommandResult> run(RivuPlatformCommand command) override {
    // Noted before it runs, so a command that fails or throws is in the list as well.
    commands.push_back(command);
    // Decided before the command is moved away below, as its label could not be relied on
    // afterwards. The empty setting needs its own test because every string ends with the empty
    // string, so without it the very first command would be stopped.
    const bool crashAfter =
        !interruptAfterLabelEnding.empty() && command.label().ends_with(interruptAfterLabelEnding);
    // The copy lives in the coroutine's frame and keeps the inner runner alive until its task is
    // done.
    std::shared_ptr<RivuPlatformCommandRunner> inner = m_inner;
    RivuPlatformCommandResult result = co_await inner->run(std::move(command));
    if (crashAfter) {
      // The host stops right after this step: nothing after it runs.
      interruptAfterLabelEnding.clear();
      // The inner command has already finished, so its effect on the files stays while the caller
      // sees only a failure.
      throw std::runtime_error("interrupted");
    }
    co_return result;
  }

  // Grows over a whole test and across all its services, in the order in which the commands
  // arrived. A check that it is empty therefore covers everything done before it.
  std::vector<RivuPlatformCommand> commands;
  // The end of the label after which run() throws; empty means it does not stop. It is emptied
  // when it fires, so it works once, a later preparation can pass the same step, and a test can
  // tell that the step was reached.
  std::string interruptAfterLabelEnding;

 private:
  std::shared_ptr<RivuPlatformCommandRunner> m_inner;
};

class MainChatRepositoryServiceTest : public test::SourceFixture {
 protected:
  MainChatRepositoryServiceTest() {
    // The branch is named so that the later pushes and clones of main do not depend on the default
    // branch set up on the machine.
    test::git(temp.path(),
              {"init", "--quiet", "--bare", "--initial-branch=main", server().string()});
    const std::filesystem::path seed = workTree("seed");
    test::git(seed, {"push", "--quiet", server().string(), "main"});
    // The tip of main on the server at the start of each test, and so the revision a newly
    // prepared lane is expected to stand on.
    initialRevision = test::git(seed, {"rev-parse", "HEAD"});
  }

  std::filesystem::path server() const { return temp / "server.git"; }

  // Gives a new service over the fixture's recorder, orchestrator, attachments and clock. The last
  // part of the identity is the host proof, which one test leaves empty.
  std::shared_ptr<Service> service(RivuHostLaunchIdentity identity = {"host-1", "session-1",
                                                                      "proof-1"}) {
    return std::make_shared<Service>(
        Service::Services{
            .repositoryAttachments = attachments,
            .workspaceStorage = std::make_shared<RivuRepositoryWorkspaceStorageImpl>(),
            .orchestrator = orchestrator,
            .tipGateway = nullptr,
            .runner = recording,
            .mintToken = [this](RivuGitHubInstallationTokenRequest request)
                -> QCoro::Task<RivuGitHubInstallationToken> {
              // The lambda holds `this`, so the fixture must outlive the service. Each request is
              // noted before it is answered, which lets an empty list prove that no credential was
              // asked for.
              mintRequests.push_back(request);
              co_return RivuGitHubInstallationToken{.repositoryId = request.repositoryId,
                                                    .token = kToken,
                                                    .expiresAtIso8601 = tokenExpiry};
            }},
        std::move(identity), clock);
  }

  FoundationMainChatContext remoteContext() const {
    FoundationMainChatContext context;
    context.project.id = "project-1";
    context.project.organizationId = "org-1";
    context.project.repositoryId = "repo-1";
    context.repository.id = "repo-1";
    context.repository.organizationId = "org-1";
    // A path on disk takes the place of the address, so git really fetches, while the provider ids
    // below make the repository count as a connected one.
    context.repository.remoteUrl = server().string();
    context.repository.providerRepositoryId = "R_1";
    context.repository.providerInstallationId = "42";
    return context;
  }

  // The checkout is cloned and attached on the first call only; later calls in the same test find
  // the directory and reuse it.
  FoundationMainChatContext attachedContext() {
    const std::filesystem::path checkout = temp / "checkout";
    if (!std::filesystem::exists(checkout)) {
      test::git(temp.path(), {"clone", "--quiet", server().string(), checkout.string()});
      // The storage key is worked out from the path's text, so the attachment and its key must use
      // one spelling of the path.
      const std::string path = canonical(checkout);
      await(attachments->attach(RivuLocalRepositoryAttachment{
          .organizationId = "org-1",
          .repositoryId = "repo-1",
          .repositoryName = "checkout",
          .checkoutPath = path,
          .repositoryStorageKey = RivuHostStoragePaths::storageKeyForRepository(path),
      }));
    }
    // Keeps the project and repository ids of the remote context and strips what makes it remote,
    // so the attachment made above for org-1 and repo-1 matches it.
    FoundationMainChatContext context = remoteContext();
    context.repository.sourceControlProvider = "local";
    context.repository.remoteUrl.clear();
    context.repository.providerRepositoryId.reset();
    context.repository.providerInstallationId.reset();
    return context;
  }

  // The credential reaches git only through a remote command's environment.
  bool tokenAppearsInEnvironments() const {
    // The header carries the token only inside base64 text, where a search for the plain token
    // would find nothing. The same user name and colon must be encoded with it to get the same
    // text.
    const std::string encoded = base64Encode("x-access-token:" + kToken);
    for (const RivuPlatformCommand& command : recording->commands) {
      for (const auto& [name, value] : command.environment()) {
        if (value.find(encoded) != std::string::npos) return true;
      }
    }
    return false;
  }

  // Arguments can be read from a process listing, so the token must not be among them.
  bool tokenAppearsInCommands() const {
    for (const RivuPlatformCommand& command : recording->commands) {
      for (const std::string& argument : command.arguments()) {
        if (argument.find(kToken) != std::string::npos) return true;
      }
    }
    return false;
  }

  // Stands one hour before tokenExpiry, so a minted token is live unless a test changes one of the
  // two.
  ManualClock clock{*parseIso8601("2026-03-01T00:00:00.000Z")};
  std::string tokenExpiry = "2026-03-01T01:00:00.000Z";
  std::vector<RivuGitHubInstallationTokenRequest> mintRequests;
  std::string initialRevision;
  std::shared_ptr<RecordingMainChatRunner> recording =
      std::make_shared<RecordingMainChatRunner>(runner);
  // Receives the recorder itself, not the shared pointer, and so takes no ownership through this
  // call. Because `recording` is declared above it, it is built earlier and its member is
  // destroyed later.
  std::shared_ptr<RivuGitRepositoryOrchestrator> orchestrator =
      std::make_shared<RivuGitRepositoryOrchestrator>(*recording, clock,
                                                      RivuRepositoryIntegrationLock());
  // Works on the plain runner, so whatever git commands attaching a checkout needs are not in the
  // recorded list.
  std::shared_ptr<RivuRepositoryAttachmentsImpl> attachments =
      std::make_shared<RivuRepositoryAttachmentsImpl>(runner);
};

TEST_F(MainChatRepositoryServiceTest, ARemoteLaneIsPreparedWithATokenThatStaysInItsCall) {
  const std::shared_ptr<Service> repositories = service();
  const FoundationPreparedMainChatChange prepared =
      await(repositories->prepare(remoteContext(), leaseOf(generationNamed("gen-1"))));

  EXPECT_TRUE(prepared.remoteConnected);
  EXPECT_EQ(prepared.laneState.generation().headRevision(), initialRevision);
  EXPECT_EQ(prepared.laneDescriptor.generation().branchRef(),
            "refs/heads/trevix/main-chat/project-1/gen-1");
  EXPECT_EQ(test::git(prepared.projectDirectory, {"rev-parse", "HEAD"}), initialRevision);
  // A token was used during the call, yet the descriptor handed back has no authorization header,
  // so a caller who keeps it keeps no credential.
  EXPECT_EQ(prepared.descriptor.remoteAuthorizationHeader(), std::nullopt);
  // Has to be an assertion that ends the test, since front() on an empty vector is undefined.
  ASSERT_FALSE(mintRequests.empty());
  EXPECT_EQ(mintRequests.front().hostProof, "proof-1");
  EXPECT_EQ(mintRequests.front().repositoryId, "repo-1");
  // The two checks belong together: the token did reach git, and it did so through the
  // environment, not through an argument.
  EXPECT_FALSE(tokenAppearsInCommands());
  EXPECT_TRUE(tokenAppearsInEnvironments());

  // Prepared again after a clean stop, the lane is recovered where it stands.
  const FoundationPreparedMainChatChange again =
      await(service()->prepare(remoteContext(), leaseOf(generationNamed("gen-1"))));
  EXPECT_EQ(again.laneDescriptor.lane().sourceDirectory(),
            prepared.laneDescriptor.lane().sourceDirectory());
  // The equal directory is not enough, because a lane rebuilt in the same place would match that
  // too.
  EXPECT_TRUE(again.laneState.hasSameRecoveryRecordAs(prepared.laneState));
}

TEST_F(MainChatRepositoryServiceTest, AFailedRemotePreparationNamesNoToken) {
  FoundationMainChatContext context = remoteContext();
  context.repository.remoteUrl = (temp / "missing.git").string();
  std::string failure;
  try {
    await(service()->prepare(context, leaseOf(generationNamed("gen-1"))));
  } catch (const Error& error) {
    // The message and the full description are joined so that one search covers both texts.
    failure = error.message() + describeException(std::current_exception());
  }
  // Shows that an error was really caught. Without it, the search for the token in an empty string
  // would pass and mean nothing.
  EXPECT_FALSE(failure.empty());
  EXPECT_EQ(failure.find(kToken), std::string::npos);
  // A token had been minted by the time the preparation failed, so there was one that the error
  // could have named.
  EXPECT_FALSE(mintRequests.empty());
  EXPECT_FALSE(tokenAppearsInCommands());
}

TEST_F(MainChatRepositoryServiceTest, AnAttachedCheckoutIsPreparedWithoutCredentials) {
  const FoundationPreparedMainChatChange prepared =
      await(service()->prepare(attachedContext(), leaseOf(generationNamed("gen-1"))));
  EXPECT_FALSE(prepared.remoteConnected);
  ASSERT_TRUE(prepared.attachment.has_value());
  EXPECT_TRUE(prepared.descriptor.usesLocalDefaultBranch());
  EXPECT_EQ(prepared.laneState.generation().headRevision(), initialRevision);
  // The checkout was cloned from the same server, but preparing from an attachment asks for no
  // token at all.
  EXPECT_TRUE(mintRequests.empty());
}

TEST_F(MainChatRepositoryServiceTest, SourceProblemsAreReadinessFailures) {
  FoundationMainChatContext incomplete = remoteContext();
  incomplete.repository.providerInstallationId.reset();
  EXPECT_THAT(service()->resolveDescriptor(incomplete),
              FailsWithCode<RivuSourceReadinessException>(
                  "source_configuration_missing",
                  "The GitHub repository connection is incomplete for this project."));
  FoundationMainChatContext unattached = remoteContext();
  // The remote address and ids are still set here. Once the provider is "local" they no longer
  // count, and the missing attachment decides the failure.
  unattached.repository.sourceControlProvider = "local";
  EXPECT_THAT(service()->resolveDescriptor(unattached),
              FailsWithCode<RivuSourceReadinessException>(
                  "source_configuration_missing",
                  "Choose or create a code folder on a connected Mac to continue this request."));
  // Both problems are found from the context and the attachments alone, before the recorder sees a
  // command.
  EXPECT_TRUE(recording->commands.empty());
}

TEST_F(MainChatRepositoryServiceTest, BadNamesFromTheBackendStopBeforeAnyGitCommand) {
  // To git a leading dash looks like an option, while ".." and "@{" have a meaning of their own in
  // revisions. Names with any of these are refused rather than passed on.
  const std::pair<const char*, std::function<void(RivuMainChatLaneLease&)>> cases[] = {
      {"leading dash", [](auto& l) { l.generation.branch = "-x"; }},
      {"dot dot", [](auto& l) { l.generation.branch = "trevix/../main"; }},
      {"reflog syntax", [](auto& l) { l.generation.branch = "main@{1}"; }},
      {"control character",
       [](auto& l) {
         // The text is in two pieces because a hexadecimal escape takes in every hexadecimal digit
         // that follows. "\x01b" would be the single character 0x1b, not 0x01 followed by b.
         l.generation.branch =
             "a\x01"
             "b";
       }},
      {"generation id", [](auto& l) { l.generation.id = "../gen"; }},
      {"pull request address",
       [](auto& l) {
         // The number and repository are in order, so the plain http address is what this case is
         // about.
         auto pull = std::make_shared<RivuMainChatPullRequest>();
         pull->pullRequestNumber = 3;
         pull->providerRepositoryId = "R_1";
         pull->pullRequestUrl = "http://github.com/o/r/pull/3";
         l.generation.currentPullRequest = pull;
       }},
      {"discard branch",
       [](auto& l) {
         // Here the bad name sits in the nested discard preparation while the lease's own
         // generation is good, so checking only the latter would let it through.
         RivuMainChatDiscardPreparation preparation;
         preparation.nextGeneration.branch = "--upload-pack=x";
         l.discardPreparation = preparation;
       }},
  };
  for (const auto& [name, spoil] : cases) {
    SCOPED_TRACE(name);
    RivuMainChatLaneLease lease = leaseOf(generationNamed("gen-1"));
    spoil(lease);
    EXPECT_THAT(service()->prepare(remoteContext(), lease),
                FailsWithCode<AgentStateError>("agent_state"));
  }
  // All cases share the recorder, so one command run for any of them would be seen here.
  EXPECT_TRUE(recording->commands.empty());
  EXPECT_TRUE(mintRequests.empty());
}

TEST_F(MainChatRepositoryServiceTest, CredentialsNeedAHostProofAndALiveToken) {
  // Without a host proof the call ends before a token is requested, which the empty request list
  // then confirms.
  EXPECT_THAT(service({"host-1", "session-1", ""})->freshToken(remoteContext()),
              FailsWithCode("agent_state",
                            "This Mac launch predates host-proof enrollment and must restart."));
  EXPECT_TRUE(mintRequests.empty());
  // The expiry equals the clock's present time to the instant, so this pins down the boundary: a
  // token that ends now already counts as expired.
  tokenExpiry = "2026-03-01T00:00:00.000Z";
  EXPECT_THAT(service()->freshToken(remoteContext()),
              FailsWithCode(::testing::_, "The GitHub installation credential already expired."));

  tokenExpiry = "2026-03-01T01:00:00.000Z";
  const RivuRepositoryMaterializationDescriptor plain =
      await(service()->resolveDescriptor(remoteContext())).descriptor;
  const RivuRepositoryMaterializationDescriptor authenticated =
      await(service()->authenticatedDescriptor(remoteContext(), plain));
  EXPECT_EQ(authenticated.remoteAuthorizationHeader(),
            std::optional<std::string>("Authorization: Basic " +
                                       base64Encode("x-access-token:" + kToken)));
  // The two descriptors differ in their header, yet their maps are equal. The map form leaves the
  // credential out.
  EXPECT_EQ(authenticated.toMap(), plain.toMap());
}

TEST_F(MainChatRepositoryServiceTest, TheManagedMainAdvancesOnlyToAContainedMerge) {
  const std::shared_ptr<Service> repositories = service();
  const FoundationPreparedMainChatChange prepared =
      await(repositories->prepare(remoteContext(), leaseOf(generationNamed("gen-1"))));

  // The server's default branch moves on past the merge.
  const std::filesystem::path clone = temp / "pusher";
  test::git(temp.path(), {"clone", "--quiet", server().string(), clone.string()});
  test::writeFile(clone / "merged.txt", "merged\n");
  test::git(clone, {"add", "merged.txt"});
  test::git(clone, {"commit", "--quiet", "-m", "Merge"});
  const std::string merged = test::git(clone, {"rev-parse", "HEAD"});
  test::writeFile(clone / "later.txt", "later\n");
  test::git(clone, {"add", "later.txt"});
  test::git(clone, {"commit", "--quiet", "-m", "Later"});
  const std::string later = test::git(clone, {"rev-parse", "HEAD"});
  test::git(clone, {"push", "--quiet", "origin", "main"});

  // The merge is one commit behind the tip. It only has to be contained in the default branch, and
  // what comes back is the tip `later`, not the merge that was asked about.
  EXPECT_EQ(await(repositories->advanceManagedMain(merged, prepared)), later);
  // The tip contains itself, and asking again with nothing new on the server gives the same
  // answer.
  EXPECT_EQ(await(repositories->advanceManagedMain(later, prepared)), later);

  // A merge the default branch never saw.
  test::git(clone, {"checkout", "--quiet", "-b", "side", initialRevision});
  test::writeFile(clone / "side.txt", "side\n");
  test::git(clone, {"add", "side.txt"});
  test::git(clone, {"commit", "--quiet", "-m", "Side"});
  const std::string side = test::git(clone, {"rev-parse", "HEAD"});
  // The commit is pushed on a branch of its own, so the server has it but main does not lead to
  // it. The refusal is therefore about containment and not about an unknown object.
  test::git(clone, {"push", "--quiet", "origin", "side"});
  EXPECT_THAT(repositories->advanceManagedMain(side, prepared),
              FailsWithCode("agent_state",
                            "The current default branch does not contain the verified merge."));
  EXPECT_FALSE(tokenAppearsInCommands());
}

// ---- Interrupted realignments ------------------------------------------------------------------

class MainChatInterruptedRealignmentTest : public MainChatRepositoryServiceTest {
 protected:
  // The lane of the first generation, prepared as a change would find it.
  void SetUp() override {
    first = await(service()->prepare(remoteContext(), leaseOf(generationNamed("gen-1"))));
  }

  // The base and head are equal because the next generation has no commits of its own yet. Its
  // previous id, gen-1, is what links it to the lane recorded in SetUp().
  static RivuMainChatGeneration nextGenerationAt(const std::string& revision) {
    RivuMainChatGeneration next = generationNamed("gen-2");
    next.previousGenerationId = "gen-1";
    next.branch = "trevix/main-chat/project-1/gen-2";
    next.baseRevision = revision;
    next.headRevision = revision;
    return next;
  }

  // Starts the realignment onto `next` and stops the host right after the worktree switched.
  void interruptRealignment(const RivuMainChatDeliveryGeneration& next, const std::string& verified,
                            bool discard) {
    // In the integration test the merge was pushed after SetUp() prepared the lane, so the lane's
    // object store has to be refreshed before it can switch to that revision.
    await(orchestrator->refreshObjectStore(first->descriptor));
    // Set only after the refresh, so that it applies to the realignment's own commands.
    recording->interruptAfterLabelEnding = "to-new-branch";
    MainChatRealignRequest request{.laneDescriptor = first->laneDescriptor,
                                   .descriptor = first->descriptor,
                                   .expectedState = first->laneState,
                                   .nextGeneration = next,
                                   .verifiedDefaultRevision = verified};
    EXPECT_THROW(await(discard ? orchestrator->realignMainChatLaneAfterDiscard(request)
                               : orchestrator->realignMainChatLaneAfterIntegration(request)),
                 std::runtime_error);
    // Other failures may be runtime errors too. Only an emptied setting proves that the chosen
    // step ran and that the stop came from there.
    EXPECT_TRUE(recording->interruptAfterLabelEnding.empty());
  }

  // Reads the full name of the checked-out branch. A revision would not do, since two branches can
  // stand on the same commit.
  std::string laneBranch(const FoundationPreparedMainChatChange& prepared) const {
    return test::git(prepared.laneDescriptor.lane().sourceDirectory(), {"symbolic-ref", "HEAD"});
  }

  // Empty until SetUp() has run. It is the state before the interruption, which the realign
  // request names as the one it expects.
  std::optional<FoundationPreparedMainChatChange> first;
};

TEST_F(MainChatInterruptedRealignmentTest, AnInterruptedRotationAfterIntegrationIsFinished) {
  const std::filesystem::path clone = temp / "merger";
  test::git(temp.path(), {"clone", "--quiet", server().string(), clone.string()});
  test::writeFile(clone / "merged.txt", "merged\n");
  test::git(clone, {"add", "merged.txt"});
  test::git(clone, {"commit", "--quiet", "-m", "Merge the Main Chat change"});
  const std::string merged = test::git(clone, {"rev-parse", "HEAD"});
  test::git(clone, {"push", "--quiet", "origin", "main"});

  // The lease already names gen-2 while the lane was left halfway out of gen-1, so preparing with
  // it has to finish the switch first.
  RivuMainChatLaneLease lease = leaseOf(nextGenerationAt(merged));
  const RivuMainChatDeliveryGeneration next =
      Service::deliveryGenerationAt("project-1", merged, lease, clock.now());
  interruptRealignment(next, merged, false);

  const FoundationPreparedMainChatChange recovered =
      await(service()->prepare(remoteContext(), lease));
  EXPECT_EQ(recovered.laneState.generation().generationId(), "gen-2");
  EXPECT_EQ(recovered.laneDescriptor.generation().generationId(), "gen-2");
  EXPECT_EQ(laneBranch(recovered), "refs/heads/trevix/main-chat/project-1/gen-2");
  EXPECT_EQ(test::git(recovered.projectDirectory, {"rev-parse", "HEAD"}), merged);

  // A lease that does not follow the recorded generation is not repaired.
  RivuMainChatGeneration unrelated = nextGenerationAt(merged);
  // The lane's record stands at gen-2 by now. This generation is gen-9 and claims to follow gen-7,
  // so neither its own id nor its previous id matches the record.
  unrelated.id = "gen-9";
  unrelated.branch = "trevix/main-chat/project-1/gen-9";
  unrelated.previousGenerationId = "gen-7";
  EXPECT_THAT(service()->prepare(remoteContext(), leaseOf(unrelated)),
              FailsWithCode<AgentStateError>("agent_state"));
}

TEST_F(MainChatInterruptedRealignmentTest, AnInterruptedDiscardRealignmentIsFinished) {
  RivuMainChatDiscardPreparation preparation;
  preparation.organizationId = "org-1";
  preparation.projectId = "project-1";
  preparation.generationId = "gen-1";
  preparation.scopeRevision = 1;
  preparation.discardRecordId = "discard-1";
  preparation.mainLaneRevision = initialRevision;
  preparation.nextGenerationId = "gen-2";
  // nextGenerationAt() already links back to gen-1. The discard record and the preallocated flag
  // are added because discardDeliveryGeneration() refuses a next generation without them.
  preparation.nextGeneration = nextGenerationAt(initialRevision);
  preparation.nextGeneration.previousDiscardRecordId = "discard-1";
  preparation.nextGeneration.preallocatedNextGeneration = true;
  interruptRealignment(Service::discardDeliveryGeneration(preparation), initialRevision, true);

  // This lease still names gen-1, unlike the one in the integration test. The way to gen-2 is
  // found only through the discard preparation attached to it.
  RivuMainChatLaneLease lease = leaseOf(generationNamed("gen-1"));
  lease.discardPreparation = preparation;
  const FoundationPreparedMainChatChange recovered =
      await(service()->prepare(remoteContext(), lease));
  EXPECT_EQ(recovered.laneState.generation().generationId(), "gen-2");
  EXPECT_EQ(laneBranch(recovered), "refs/heads/trevix/main-chat/project-1/gen-2");

  // Prepared again once the record rotated, the lease's own generation is realigned afresh.
  const FoundationPreparedMainChatChange again = await(service()->prepare(remoteContext(), lease));
  EXPECT_EQ(again.laneState.generation().generationId(), "gen-2");
  EXPECT_FALSE(tokenAppearsInCommands());
}

}  // namespace main_chat_repository_service_test
}  // namespace trevix

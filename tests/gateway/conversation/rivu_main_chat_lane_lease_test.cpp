/*
 * Follows a Main Chat change through its lease: claimed by one host session, renewed,
 * checkpointed, integrated, then completed, discarded, released or failed. One fixture scripts the
 * callable answers to pin down decoding, defaults and the checks made before anything is sent.
 * Another runs the embedded backend's handlers on a seeded project, lane and generation, and a
 * third adds a code host with scripted replies. A lease is bound to the launch that claimed it, so
 * each later call takes the identity together with the lease.
 */
#include "gateway/conversation/rivu_main_chat_lane_lease.h"

#include "gateway/conversation/rivu_project_conversation_gateway_impl.h"
#include "gateway/conversation/rivu_project_conversation_registries.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "platform/rivu_platform_foundation_exception.h"
#include "support/code_host_stand_in.h"
#include "support/error_matchers.h"
#include "support/host_gateway_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace trevix {
namespace {

using test::FailsWithCode;
using test::runTask;
using test::ThrowsCode;
using Status = RivuMainChatChangeStatus;

// The lane document of the seeded project. The organization and project ids are written out and
// must agree with kOrganization and kProject.
constexpr const char* kLane =
    "ostrel/v2/organizations/org-1/projects/project-1/mainChatLanes/project";

// The integration of checkpoint "cp-1": local with both revisions and the authorization, else
// remote.
RivuMainChatMergeIntegrationRequest integration(std::optional<std::string> integratedRevision,
                                                std::optional<std::string> authorizationId,
                                                std::optional<std::string> mainLaneRevision) {
  return {.checkpointId = "cp-1",
          .integratedRevision = std::move(integratedRevision),
          .localIntegrationAuthorizationId = std::move(authorizationId),
          .mainLaneRevision = std::move(mainLaneRevision)};
}

// Generations lie below their lane, so the id alone is enough to find one.
std::string generationPath(const std::string& id) {
  return std::string(kLane) + "/generations/" + id;
}

// A complete claim answer from which tests change or add single fields. It gives no status,
// priorStatus or sessionBoundLease, which leaves the defaults for those visible.
Value claimAnswer() {
  return Value{{"available", true},
               {"repositoryId", "repo-1"},
               {"pathInRepository", "."},
               {"conversationId", "project"},
               {"laneId", "project"},
               {"generationId", "gen-1"},
               {"scopeRevision", 3},
               {"agentBackend", "codex"},
               {"workTier", "standard"},
               {"reasoningLevel", "medium"},
               {"mergePolicy", "automatic"},
               {"leaseToken", "token-1"},
               {"fence", 4},
               {"leaseExpiresAtIso8601", "2026-12-16T12:05:00Z"}};
}

// Main Chat lease answers, scripted; documents the claim reads are the embedded backend's.
class MainChatLeaseAnswersTest : public test::HostGatewayTest {
 protected:
  void SetUp() override {
    HostGatewayTest::SetUp();
    // The registries are new for each test, so no stream or pending work is carried from one to
    // the next.
    conversations = std::make_shared<RivuProjectConversationGatewayImpl>(
        withScriptedCallables(), std::make_shared<RivuProjectConversationRegistries>(clock));
  }
  void answer(const char* name, Value value) {
    // The answer is the same whatever payload arrives. Calling this again for a name sets the
    // answer for the calls that follow.
    callables->script(name, [value](const Value&) { return value; });
  }
  // Scripts the answer and claims in one go. The script stays in place, so a later claim in the
  // same test gets the same answer until it is replaced.
  RivuMainChatLaneLease claimed(Value given = claimAnswer()) {
    answer("claimMainChatChange", std::move(given));
    const auto lease =
        runTask(conversations->claimMainChatChange(identity, kOrganization, kProject));
    EXPECT_TRUE(lease.has_value());
    return *lease;
  }

  // One proof for the whole test. Tests that need another launch of this Mac pass
  // identity.hostProof() on, so that only the session differs.
  const RivuHostLaunchIdentity identity{"host-1", "session-1",
                                        RivuIdentifierGenerator::hostProof()};
  std::shared_ptr<RivuProjectConversationGatewayImpl> conversations;
};

TEST_F(MainChatLeaseAnswersTest, ClaimsDecodeByTheLeaseRules) {
  // "available" decides alone: the generation id beside it does not turn the answer into a lease.
  answer("claimMainChatChange", Value{{"available", false}, {"generationId", "gen-1"}});
  EXPECT_EQ(runTask(conversations->claimMainChatChange(identity, kOrganization, kProject)),
            std::nullopt);
  const Value sent = callables->calls.back().payload;
  std::vector<std::string> keys;
  for (const auto& [key, value] : sent.items()) keys.push_back(key);
  // The exact list, in the order sent. It also shows that an ordinary claim carries none of the
  // stop cleanup keys.
  EXPECT_THAT(keys, testing::ElementsAre("sessionBoundLease", "organizationId", "projectId",
                                         "hostId", "sessionId", "hostProof", "idempotencyKey"));
  // Built from the session and the project, here "session-1" and "project-1", so a repeated claim
  // by the same launch for the same project uses the same key.
  EXPECT_EQ(sent["idempotencyKey"], "main-chat:session-1:project-1");

  Value given = claimAnswer();
  // The lease and its generation have separate statuses. priorStatus sets the lease's to working,
  // while the local authorization makes the generation localIntegrationAuthorized, as the answer
  // gives no status of its own.
  given["priorStatus"] = "working";
  given["localIntegrationAuthorization"] =
      Value{{"id", "local-1"}, {"candidateRevision", "abc"}, {"scopeRevision", 3}};
  // A fractional number is cut to its whole part: 4.7 is read as 4.
  given["currentScopeRevision"] = 4.7;
  given["discardRecord"] = Value{{"discardRecordId", "d-1"}};
  given["nextGeneration"] = "gen-2";
  const RivuMainChatLaneLease lease = claimed(given);
  EXPECT_EQ(lease.status, Status::working);
  EXPECT_EQ(lease.generation.status, Status::localIntegrationAuthorized);
  EXPECT_EQ(lease.generation.id, "gen-1");
  EXPECT_EQ(lease.currentScopeRevision, 4);
  EXPECT_EQ(lease.mergePolicy, RivuMergePolicy::automatic);
  EXPECT_EQ(lease.hostId, "host-1");
  // The answer does not mention the flag, and a missing flag is read as false.
  EXPECT_FALSE(lease.sessionBoundLease);
  ASSERT_TRUE(lease.localIntegrationAuthorization);
  // The authorization came with the key "id"; that is accepted for the authorization id too.
  EXPECT_EQ(lease.localIntegrationAuthorization->authorizationId, "local-1");
  // A discard record without a next generation map prepares nothing.
  EXPECT_FALSE(lease.discardPreparation);

  // Starts from a complete answer each time, so exactly one field is wrong and the failure can be
  // laid to it.
  const auto with = [](const char* key, Value value) {
    Value broken = claimAnswer();
    broken[key] = std::move(value);
    return broken;
  };
  // Each of these makes a lease unusable: a scope revision of 0, a negative fence, a blank token,
  // no conversation, and an expiry that is not a time. They fail as data loss and are not filled
  // with defaults.
  for (const Value& broken :
       {with("scopeRevision", 0), with("fence", -1), with("leaseToken", " "),
        with("conversationId", nullptr), with("leaseExpiresAtIso8601", "later")}) {
    SCOPED_TRACE(broken.dump());
    answer("claimMainChatChange", broken);
    EXPECT_THAT(conversations->claimMainChatChange(identity, kOrganization, kProject),
                FailsWithCode<RivuFoundationException>("data-loss"));
  }
  // An optional value of another kind is a type error.
  answer("claimMainChatChange", with("sessionBoundLease", "yes"));
  EXPECT_THAT(conversations->claimMainChatChange(identity, kOrganization, kProject),
              FailsWithCode("invalid_record"));
}

TEST_F(MainChatLeaseAnswersTest, ReferencedInstructionsAreReadInFull) {
  // The full text lies below the generation under the message's id, while the claim answer has
  // only a shortened body.
  seed(generationPath("gen-1") + "/instructions/m-2",
       Value{{"body", "The whole long instruction."}, {"author", "user"}});
  Value given = claimAnswer();
  // Three kinds of entry: one with its text inline and its id under "messageId", one that refers
  // to the stored text, and one that is no map at all. The last is skipped, which leaves two.
  given["sourceMessages"] = Value::array(
      {Value{{"messageId", "m-1"}, {"body", "Short one."}},
       Value{{"id", "m-2"}, {"bodyReference", true}, {"body", "The whole…"}}, "skipped"});
  const RivuMainChatLaneLease lease = claimed(given);
  ASSERT_EQ(lease.sourceMessages.size(), 2u);
  EXPECT_EQ(lease.sourceMessages[0].id, "m-1");
  EXPECT_EQ(lease.sourceMessages[1].id, "m-2");
  // The stored text replaces the shortened body that came with the reference.
  EXPECT_EQ(lease.sourceMessages[1].body, "The whole long instruction.");
  // The entry names no conversation, so it takes the lease's.
  EXPECT_EQ(lease.sourceMessages[1].conversationId, "project");

  // Nothing is stored for "m-3". The whole claim fails, so the agent is never given a shortened
  // instruction as if it were the full one.
  given["sourceMessages"] = Value::array({Value{{"id", "m-3"}, {"bodyReference", true}}});
  answer("claimMainChatChange", given);
  EXPECT_THAT(
      conversations->claimMainChatChange(identity, kOrganization, kProject),
      FailsWithCode("invalid_state", "The full accepted Main Chat instruction is unavailable."));
}

TEST_F(MainChatLeaseAnswersTest, AStopCleanupOfAnotherMacsLeaseSendsNothing) {
  // A paused generation whose lease is held by "host-2" at fence 7, stopped by control 5. A
  // cleanup needs the pause, the same control sequence and the caller's own host.
  const Value stopped{{"executionPaused", true},
                      {"stopControlSequence", 5},
                      {"leaseHostId", "host-2"},
                      {"leaseSessionId", "session-0"},
                      {"leaseFence", 7}};
  seed(generationPath("gen-1"), stopped);
  // Each case breaks one of the three conditions and keeps the others. The first has the foreign
  // host, the second asks for sequence 6 where 5 is stored, the third is not paused.
  const struct {
    const char* name;
    Value generation;
    std::int64_t sequence;
  } cases[] = {
      {"another Mac's lease", stopped, 5},
      {"another stop",
       [&] {
         Value v = stopped;
         v["leaseHostId"] = "host-1";
         return v;
       }(),
       6},
      {"not paused",
       [&] {
         Value v = stopped;
         v["leaseHostId"] = "host-1";
         v["executionPaused"] = false;
         return v;
       }(),
       5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seed(generationPath("gen-1"), c.generation);
    EXPECT_EQ(runTask(conversations->claimMainChatChange(identity, kOrganization, kProject,
                                                         std::string("gen-1"), c.sequence)),
              std::nullopt);
  }
  // No claim answer has been scripted so far: the stored generation alone settled the three cases.
  EXPECT_TRUE(callables->calls.empty());

  // Now all three conditions hold, and the claim goes out.
  Value own = stopped;
  own["leaseHostId"] = "host-1";
  seed(generationPath("gen-1"), own);
  Value given = claimAnswer();
  given["stopCleanupSequence"] = 5;
  answer("claimMainChatChange", given);
  const auto lease = runTask(conversations->claimMainChatChange(identity, kOrganization, kProject,
                                                                std::string("gen-1"), 5));
  ASSERT_TRUE(lease.has_value());
  EXPECT_EQ(lease->stopCleanupSequence, 5);
  const Value sent = callables->calls.back().payload;
  EXPECT_EQ(sent["stopCleanupGenerationId"], "gen-1");
  EXPECT_EQ(sent["stopCleanupSequence"], 5);
  // Fence and session are those of the stored lease, 7 and "session-0", not those of the launch
  // that does the cleanup. They tell which lease is being cleaned up.
  EXPECT_EQ(sent["stopCleanupFence"], 7);
  EXPECT_EQ(sent["stopCleanupSessionId"], "session-0");
}

TEST_F(MainChatLeaseAnswersTest, RenewalsKeepWhatTheAnswerLeavesOut) {
  Value given = claimAnswer();
  // Not repeated in the renewal answer below, so it can only come through from the lease.
  given["discardAuthorization"] = Value{{"discardAuthorizationId", "discard-1"}};
  given["status"] = "review";
  const RivuMainChatLaneLease lease = claimed(given);
  ASSERT_TRUE(lease.discardAuthorization);

  // The answer has just the new expiry and the session flag; the rest of the renewed lease has to
  // come from the old one.
  answer("renewMainChatChange",
         Value{{"leaseExpiresAtIso8601", "2026-12-16T12:10:00Z"}, {"sessionBoundLease", true}});
  const RivuMainChatLaneLease renewed =
      runTask(conversations->renewMainChatChange(identity, lease));
  EXPECT_EQ(renewed.discardAuthorization->discardAuthorizationId, "discard-1");
  // The claim gave no priorStatus, so the lease is idle; "review" was the status of its generation
  // and stays there.
  EXPECT_EQ(renewed.status, Status::idle);
  EXPECT_EQ(renewed.generation.status, Status::review);
  EXPECT_TRUE(renewed.sessionBoundLease);
  EXPECT_EQ(renewed.expiresAt, parseIso8601("2026-12-16T12:10:00Z"));
  EXPECT_EQ(renewed.fence, 4);
  // Sent as true although the lease in hand has the flag as false, since its claim answer did not
  // mention it.
  EXPECT_EQ(callables->calls.back().payload["sessionBoundLease"], true);

  // The expiry is the one thing that cannot be kept from the old lease: an answer without it would
  // leave the holder with a time that may have passed.
  answer("renewMainChatChange", Value{{"status", "working"}});
  EXPECT_THAT(conversations->renewMainChatChange(identity, lease),
              FailsWithCode<RivuFoundationException>("data-loss"));

  // A lease of an earlier launch, a blank reason or an empty proof: nothing is sent.
  const std::size_t sent = callables->calls.size();
  // Same host and same proof, so the session is the only thing that does not match the lease.
  const RivuHostLaunchIdentity later("host-1", "session-2", identity.hostProof());
  EXPECT_THAT(
      conversations->renewMainChatChange(later, lease),
      FailsWithCode<RivuFoundationException>(
          "lease-session-mismatch", "This Main Chat change belongs to another Mac session."));
  EXPECT_THAT(conversations->releaseMainChatChange(identity, lease, "  "),
              FailsWithCode<RivuFoundationException>("invalid-argument", "reason is required."));
  EXPECT_THAT(
      conversations->failMainChatChange("main_chat_host_execution_failed", "", identity, lease),
      FailsWithCode<RivuFoundationException>("invalid-argument", "failureMessage is required."));
  // Host and session match the lease, which leaves the empty proof as the only reason for the
  // refusal.
  const RivuHostLaunchIdentity unproven("host-1", "session-1", "");
  EXPECT_THAT(conversations->renewMainChatChange(unproven, lease),
              FailsWithCode("invalid_state",
                            "This Mac launch predates host-proof enrollment and must restart."));
  // Each of the refusals above was decided before a call was made.
  EXPECT_EQ(callables->calls.size(), sent);
}

TEST_F(MainChatLeaseAnswersTest, AnAnswersGenerationLiesOverTheLeases) {
  const RivuMainChatLaneLease lease = claimed();
  // An answer may give the generation's fields at its top level or in a "generation" map. With a
  // map the top level is not consulted: the second case has "errors" outside, yet the status comes
  // out as working.
  const struct {
    const char* name;
    Value answer;
    std::string id;
    Status status;
  } cases[] = {
      {"a flat answer", Value{{"status", "errors"}}, "gen-1", Status::errors},
      {"a generation map wins", Value{{"status", "errors"}, {"generation", Value{{"id", "gen-2"}}}},
       "gen-2", Status::working},
      {"nothing given", Value::object(), "gen-1", Status::working},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A static function that is given the answer directly, so no call has to be scripted for it.
    const RivuMainChatGeneration generation =
        RivuProjectConversationGatewayImpl::mainChatGenerationFromResult(c.answer, lease);
    EXPECT_EQ(generation.id, c.id);
    EXPECT_EQ(generation.status, c.status);
    // None of the answers names an organization, a policy or a scope revision; these come from the
    // lease.
    EXPECT_EQ(generation.organizationId, kOrganization);
    EXPECT_EQ(generation.mergePolicy, RivuMergePolicy::automatic);
    EXPECT_EQ(generation.scopeRevision, 3);
  }
  EXPECT_THAT(
      [] {
        // A discard record alone is not enough here. Inside a claim answer the same gap is passed
        // over and only leaves the preparation empty.
        RivuMainChatDiscardPreparation::fromMap(Value{{"discardRecordId", "d-1"}});
      },
      ThrowsCode("invalid_record", "Main Chat discard is missing its next generation."));
  const RivuMainChatDiscardPreparation prepared = RivuMainChatDiscardPreparation::fromMap(
      Value{{"discardRecordId", "d-1"},
            {"organizationId", "org-1"},
            {"nextGeneration", Value{{"id", "gen-2"}, {"status", "queued"}}}});
  EXPECT_EQ(prepared.nextGenerationId, "gen-2");
  // The map has no lane, and "project" is filled in.
  EXPECT_EQ(prepared.laneId, "project");
  // The next generation does not name its organization; it takes the one of the map around it.
  EXPECT_EQ(prepared.nextGeneration.organizationId, "org-1");
  EXPECT_THAT(
      [] {
        // A number given as text is a type error; "3" is not converted.
        RivuMainChatDiscardAuthorization::fromMap(Value{{"scopeRevision", "3"}});
      },
      ThrowsCode("invalid_record"));
}

// The lease against the embedded backend's own handlers.
class MainChatLeaseEndToEndTest : public test::HostGatewayTest {
 protected:
  // Spelled out because the constructor below would otherwise remove the implicit one, and the
  // tests on this fixture are created without arguments.
  MainChatLeaseEndToEndTest() = default;
  // For fixtures that need the backend set up differently, such as the one with a code host.
  explicit MainChatLeaseEndToEndTest(const EmbeddedBackendConfiguration& configuration)
      : HostGatewayTest(configuration) {}

  void SetUp() override {
    HostGatewayTest::SetUp();
    // The claim takes its repository path from here, so the lease has "app".
    seed("ostrel/v2/organizations/" + std::string(kOrganization) + "/projects/" + kProject,
         Value{{"name", "Project"}, {"repositoryId", "repo-1"}, {"pathInRepository", "app"}});
    // Lane and generation refer to each other: currentGenerationId names "gen-1", and both are
    // queued at scope revision 2. Change them together.
    seed(std::string(kLane), Value{{"currentGenerationId", "gen-1"},
                                   {"status", "queued"},
                                   {"scopeRevision", 2},
                                   {"updatedAtIso8601", clock.now().toIso8601()}});
    // The policy is "review" to begin with. Tests in which a change is to be merged without review
    // set it to "automatic" themselves.
    seed(generationPath("gen-1"), Value{{"conversationId", "project"},
                                        {"scopeRevision", 2},
                                        {"sourceMessageIds", Value::array({"m-1"})},
                                        {"agentBackend", "codex"},
                                        {"mergePolicy", "review"},
                                        {"status", "queued"}});
    // Stored under the id that sourceMessageIds lists, so that a claim can find the text of the
    // instruction.
    seed("ostrel/v2/organizations/" + std::string(kOrganization) + "/projects/" + kProject +
             "/conversations/project/messages/m-1",
         Value{{"body", "Rename the parser."},
               {"author", "user"},
               {"createdAtIso8601", clock.now().toIso8601()},
               {"updatedAtIso8601", clock.now().toIso8601()}});
  }
  std::optional<RivuMainChatLaneLease> claim(const RivuHostLaunchIdentity& launch) {
    return runTask(conversations->claimMainChatChange(launch, kOrganization, kProject));
  }

  // Each call gives a new gateway over a new Backend, with the recorded callables and the same
  // registries. What two of them share therefore lies in the registries.
  std::shared_ptr<RivuProjectConversationGatewayImpl> makeGateway() {
    Backend::Services services = backend->services();
    services.functions = recorded;
    return std::make_shared<RivuProjectConversationGatewayImpl>(
        std::make_shared<Backend>(std::move(services)), registries);
  }

  // Must stay above conversations: members are initialised in the order of their declaration, and
  // makeGateway() below already reads this one.
  std::shared_ptr<RivuProjectConversationRegistries> registries =
      std::make_shared<RivuProjectConversationRegistries>(clock);
  std::shared_ptr<RivuProjectConversationGatewayImpl> conversations = makeGateway();
};

TEST_F(MainChatLeaseEndToEndTest, TheCurrentGenerationHasOneHolderAndEndsWithItsLease) {
  const RivuHostLaunchIdentity launch = registeredLaunch();
  const std::optional<RivuMainChatLaneLease> lease = claim(launch);
  ASSERT_TRUE(lease.has_value());
  EXPECT_EQ(lease->generationId, "gen-1");
  // Fences start at 1 and rise with each new claim.
  EXPECT_EQ(lease->fence, 1);
  // The lease tells the status from before the claim, queued, while its generation already shows
  // what the claim made of it, active.
  EXPECT_EQ(lease->status, Status::queued);
  EXPECT_EQ(lease->generation.status, Status::active);
  EXPECT_EQ(lease->pathInRepository, "app");
  EXPECT_TRUE(lease->sessionBoundLease);
  ASSERT_EQ(lease->sourceMessages.size(), 1u);
  EXPECT_EQ(lease->sourceMessages[0].body, "Rename the parser.");
  // The token is in the answer to the holder; the generation document does not carry it.
  EXPECT_FALSE(stored(generationPath("gen-1")).contains("leaseToken"));

  // Another Mac finds nothing to take while the lease lives.
  auto otherStore = std::make_shared<test::MemoryInstallIdentityStore>();
  // An identity store of its own makes this a different host to the backend, not a second launch
  // of the first.
  RivuHostGatewayImpl otherHosts(recorded, otherStore, noEnvironment());
  const RivuHostLaunchIdentity otherMac = registeredLaunch(otherHosts, *otherStore);
  EXPECT_EQ(claim(otherMac), std::nullopt);

  advance(std::chrono::minutes(2));
  const RivuMainChatLaneLease renewed = runTask(conversations->renewMainChatChange(launch, *lease));
  // The new expiry counts from the moment of renewal. Renewed two minutes after the claim, the
  // lease ends seven minutes after it.
  EXPECT_EQ(renewed.expiresAt, clock.now() + std::chrono::minutes(5));
  EXPECT_EQ(renewed.currentScopeRevision, 2);

  runTask(conversations->releaseMainChatChange(
      launch, renewed, "The selected coding provider is unavailable on this Mac."));
  // A release gives the change back, so that it can be claimed again.
  EXPECT_EQ(stored(generationPath("gen-1"))["status"], "queued");
  // The lease ended with its release, although the expiry it carries has not been reached.
  EXPECT_THAT(conversations->renewMainChatChange(launch, renewed),
              FailsWithCode<RivuFoundationException>("aborted"));

  // Taken again, with a higher fence; a failure ends the change and its lane in errors.
  const std::optional<RivuMainChatLaneLease> again = claim(otherMac);
  ASSERT_TRUE(again.has_value());
  // The claim before had fence 1. Renewing and releasing did not raise it, the new claim did.
  EXPECT_EQ(again->fence, 2);
  const RivuMainChatGeneration failed = runTask(conversations->failMainChatChange(
      "main_chat_host_execution_failed", "The agent stopped.", otherMac, *again));
  EXPECT_EQ(failed.status, Status::errors);
  EXPECT_EQ(stored(std::string(kLane))["status"], "errors");
  // A change that ended in errors is not offered again, not even to a Mac that has not failed on
  // it.
  EXPECT_EQ(claim(launch), std::nullopt);
}

TEST_F(MainChatLeaseEndToEndTest, AReplacedLaunchLosesItsLeaseAndItsStopIsFinishedByTheNext) {
  const RivuHostLaunchIdentity before = registeredLaunch();
  const std::optional<RivuMainChatLaneLease> lease = claim(before);
  ASSERT_TRUE(lease.has_value());
  // The user stops the change at control sequence 4; then this Mac restarts.
  Value generation = stored(generationPath("gen-1"));
  // The document is read, changed and written back whole, which keeps the lease fields the claim
  // has left in it.
  generation["executionPaused"] = true;
  generation["stopControlSequence"] = 4;
  seed(generationPath("gen-1"), generation);
  // Registers the same Mac again, which gives it a new session and ends the standing of the old
  // one.
  const RivuHostLaunchIdentity after = registeredLaunch();
  // Launch and lease still match each other, so the gateway's own session check lets the call
  // through. It is the backend that refuses, hence another code than "lease-session-mismatch".
  EXPECT_THAT(conversations->renewMainChatChange(before, *lease),
              FailsWithCode<RivuFoundationException>("failed-precondition"));
  // A paused change is not offered; its stop cleanup is, to this Mac only.
  EXPECT_EQ(claim(after), std::nullopt);
  const auto cleanup = runTask(conversations->claimMainChatChange(
      after, kOrganization, kProject, std::string("gen-1"), std::int64_t{4}));
  ASSERT_TRUE(cleanup.has_value());
  EXPECT_EQ(cleanup->stopCleanupSequence, 4);
  // Taking over for a cleanup is a claim as well and raises the fence from 1 to 2.
  EXPECT_EQ(cleanup->fence, 2);
  // The stop was recorded with sequence 4; a cleanup for 3 belongs to another stop and gets
  // nothing.
  EXPECT_EQ(runTask(conversations->claimMainChatChange(after, kOrganization, kProject,
                                                       std::string("gen-1"), std::int64_t{3})),
            std::nullopt);
}

TEST_F(MainChatLeaseEndToEndTest, TheLaneAndItsGenerationsAreWatched) {
  // Only the registration counts here. The identity it returns is not needed, as the streams take
  // none.
  registeredLaunch();
  Stream<std::optional<RivuMainChatLane>> lanes =
      conversations->observeMainChatLane(kOrganization, kProject);
  const std::optional<RivuMainChatLane> lane = runTask(lanes.first());
  ASSERT_TRUE(lane.has_value());
  EXPECT_EQ(lane->currentGenerationId, "gen-1");
  EXPECT_EQ(lane->status, Status::queued);
  // A second gateway of the engine joins the same lane stream.
  Stream<std::optional<RivuMainChatLane>> joined =
      makeGateway()->observeMainChatLane(kOrganization, kProject);
  EXPECT_EQ(runTask(joined.first())->currentGenerationId, "gen-1");
  // One entry for two gateways: the stream is kept in the shared registries, not in the gateway
  // that opened it first.
  EXPECT_EQ(registries->mainChatLaneStreams.size(), 1u);
  Stream<std::optional<RivuMainChatGeneration>> missing =
      conversations->observeMainChatGeneration("gen-9", kOrganization, kProject);
  // A generation that does not exist is an event without a value, so a watcher is not left
  // waiting.
  EXPECT_EQ(runTask(missing.first()), std::nullopt);
  Stream<std::optional<RivuMainChatGeneration>> current =
      conversations->observeMainChatGeneration("gen-1", kOrganization, kProject);
  const std::optional<RivuMainChatGeneration> generation = runTask(current.first());
  ASSERT_TRUE(generation.has_value());
  // The seeded document has no organization; the value comes from where the generation was asked
  // for.
  EXPECT_EQ(generation->organizationId, kOrganization);
  EXPECT_EQ(generation->sourceMessageIds, std::vector<std::string>{"m-1"});
  // A slash would turn the id into two path segments and point at another place. The call itself
  // throws, before there is a stream to listen to.
  EXPECT_THAT([&] { conversations->observeMainChatGeneration("a/b", kOrganization, kProject); },
              ThrowsCode("invalid-argument"));
}

// Its commit "head-1", base "base-1" and message are looked for again in the integration and merge
// tests. The time is fixed, to tell it from one set by the backend.
RivuMainChatCheckpoint sampleCheckpoint() {
  return RivuMainChatCheckpoint{.id = "cp-1",
                                .branch = "rivu/main-chat",
                                .commitSha = "head-1",
                                .baseCommitSha = "base-1",
                                .message = "Rename the parser",
                                .paths = {"src/parser.cpp"},
                                .createdAtIso8601 = "2026-12-16T11:00:00Z"};
}

TEST_F(MainChatLeaseAnswersTest, IntegrationsTakeOneOfTheirTwoFormsBeforeAnythingIsSent) {
  const RivuMainChatLaneLease lease = claimed();
  const std::size_t sent = callables->calls.size();
  // The local form needs both revisions and an authorization, the remote form none of the three.
  // The first two cases lack a revision, the third has a blank authorization. In the fourth the
  // blank revision counts as missing, which makes it remote, and then "local-1" is too much.
  const struct {
    std::optional<std::string> integrated, authorization, mainLane;
    const char* message;
  } refused[] = {
      {"head-1", std::nullopt, std::nullopt,
       "Local integration requires both exact project revisions."},
      {std::nullopt, std::nullopt, "main-1",
       "Local integration requires both exact project revisions."},
      {"head-1", " ", "main-1", "Local integration requires its exact authorization."},
      {" ", "local-1", std::nullopt, "Remote integration cannot use local-only authority."},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.message);
    EXPECT_THAT(conversations->integrateMainChatMerge(
                    integration(c.integrated, c.authorization, c.mainLane), identity, lease),
                FailsWithCode<RivuFoundationException>("invalid-argument", c.message));
  }
  // The form is settled before the call, so a wrong one reaches no backend.
  EXPECT_EQ(callables->calls.size(), sent);

  // A whole number sent as 3.0 is read as revision 3.
  answer("integrateMainChatMerge", Value{{"generationId", "gen-1"}, {"scopeRevision", 3.0}});
  // A blank, a missing and an empty value together are the remote form, as blanks count as
  // missing.
  const RivuMainChatMergeIntegrationResult remote = runTask(conversations->integrateMainChatMerge(
      integration(std::string("  "), std::nullopt, std::string("")), identity, lease));
  EXPECT_EQ(remote.scopeRevision, 3);
  const Value payload = callables->calls.back().payload;
  for (const char* key :
       {"integratedRevision", "mainLaneRevision", "localIntegrationAuthorizationId"}) {
    // The keys must be there with null as their value; leaving them out is not the same. The check
    // stops the test before a missing key is read.
    ASSERT_TRUE(payload.contains(key)) << key;
    EXPECT_TRUE(payload[key].is_null()) << key;
  }
}

TEST_F(MainChatLeaseAnswersTest, RecordsAndCompletionsDecodeByTheirRules) {
  const RivuMainChatLaneLease lease = claimed();
  // The answer says nothing of a checkpoint, so the generation returned gets the one that was
  // sent, with its own time of 11:00.
  answer("recordMainChatCheckpoint", Value{{"status", "working"}});
  const RivuMainChatGeneration recorded =
      runTask(conversations->recordMainChatCheckpoint(sampleCheckpoint(), identity, lease));
  ASSERT_NE(recorded.latestCheckpoint, nullptr);
  EXPECT_EQ(recorded.latestCheckpoint->createdAtIso8601, "2026-12-16T11:00:00Z");
  // The claim brought no source messages. The list goes out empty and not as null, while the
  // outcome that was not given does go out as null.
  EXPECT_EQ(callables->calls.back().payload["sourceMessageIds"], Value::array());
  EXPECT_TRUE(callables->calls.back().payload["workerOutcome"].is_null());
  // A time in the answer takes precedence: 11:30 replaces the 11:00 of the checkpoint sent.
  answer("recordMainChatCheckpoint", Value{{"createdAtIso8601", "2026-12-16T11:30:00Z"}});
  EXPECT_EQ(runTask(conversations->recordMainChatCheckpoint(sampleCheckpoint(), identity, lease))
                .latestCheckpoint->createdAtIso8601,
            "2026-12-16T11:30:00Z");

  // The model is blank on purpose. It is optional and goes out as null, while a blank provider is
  // refused further down.
  const RivuMainChatMergeCompletionRequest request{.checkpointId = "cp-1",
                                                   .completionMessage = "Merged.",
                                                   .integratedRevision = "head-1",
                                                   .mainLaneRevision = "main-2",
                                                   .mergeRecordId = "merge-1",
                                                   .model = "  ",
                                                   .provider = "codex"};
  // The next generation names no lane; it comes out with "project", the lane of the lease.
  answer("completeMainChatMerge",
         Value{{"mainLaneRevision", "main-2"},
               {"nextGeneration", Value{{"id", "gen-2"}, {"status", "idle"}}}});
  const RivuMainChatMergeCompletion completion =
      runTask(conversations->completeMainChatMerge(request, identity, lease));
  EXPECT_EQ(completion.nextGenerationId, "gen-2");
  EXPECT_EQ(completion.nextGeneration.laneId, "project");
  EXPECT_TRUE(callables->calls.back().payload["model"].is_null());
  // Without a next generation the lane would have nowhere to go, so the completion fails although
  // the merge revision is there.
  answer("completeMainChatMerge", Value{{"mainLaneRevision", "main-2"}});
  EXPECT_THAT(
      conversations->completeMainChatMerge(request, identity, lease),
      FailsWithCode("invalid_record", "Main Chat completion is missing its next generation."));
  // Copied from the valid request, so the blank provider is its only difference.
  RivuMainChatMergeCompletionRequest blank = request;
  blank.provider = " ";
  EXPECT_THAT(conversations->completeMainChatMerge(blank, identity, lease),
              FailsWithCode<RivuFoundationException>("invalid-argument", "provider is required."));

  // A number where text belongs is refused. The answer after it has text and passes, which shows
  // simply by runTask not throwing.
  answer("rollbackMainChatLocalIntegration", Value{{"resolution", 5}});
  EXPECT_THAT(
      conversations->rollbackMainChatLocalIntegration("k", identity, lease, "local-1", "main-1"),
      FailsWithCode("invalid_record"));
  answer("rollbackMainChatLocalIntegration",
         Value{{"resolution", "rolledBack"}, {"restoredDefaultBranchRevision", "main-1"}});
  runTask(
      conversations->rollbackMainChatLocalIntegration("k", identity, lease, "local-1", "main-1"));
  // The same rule as for a merge: completing a discard has to bring the next generation.
  answer("completeMainChatDiscard", Value{{"discardRecordId", "d-1"}});
  EXPECT_THAT(conversations->completeMainChatDiscard(
                  RivuMainChatDiscardCompletionRequest{.discardAuthorizationId = "auth-1",
                                                       .discardRecordId = "d-1",
                                                       .mainLaneRevision = "main-1",
                                                       .previewRevision = "preview-1"},
                  identity, lease),
              FailsWithCode("invalid_record",
                            "Main Chat discard completion is missing its next generation."));
}

TEST_F(MainChatLeaseEndToEndTest, ALocalIntegrationIsMergedAndTheLaneMovesOn) {
  Value generation = stored(generationPath("gen-1"));
  // Policy and authorization have to be in the document before the claim, since the lease carries
  // the authorization as it was when claimed.
  generation["mergePolicy"] = "automatic";
  generation["localIntegrationAuthorization"] =
      Value{{"authorizationId", "local-1"}, {"currentDefaultBranchRevision", "base-1"}};
  seed(generationPath("gen-1"), generation);
  const RivuHostLaunchIdentity launch = registeredLaunch();
  const RivuMainChatLaneLease lease = *claim(launch);
  ASSERT_TRUE(lease.localIntegrationAuthorization);
  const RivuMainChatGeneration checkpointed =
      runTask(conversations->recordMainChatCheckpoint(sampleCheckpoint(), launch, lease));
  // The head revision is the commit of the checkpoint just recorded.
  EXPECT_EQ(checkpointed.headRevision, "head-1");
  // The embedded backend stamps the time itself, so the 11:00 of the sample gives way to the test
  // clock.
  EXPECT_EQ(checkpointed.latestCheckpoint->createdAtIso8601, clock.now().toIso8601());

  // A remote merge needs a code host, which this backend was opened without.
  EXPECT_THAT(conversations->integrateMainChatMerge(
                  integration(std::nullopt, std::nullopt, std::nullopt), launch, lease),
              FailsWithCode<RivuFoundationException>(
                  "failed-precondition", ::testing::HasSubstr("No code host is configured")));
  // The local form: the launch has merged by itself and reports the result. "squash-1" is the
  // integrated revision and "main-2" the main lane's; "local-1" is the authorization seeded above.
  const RivuMainChatMergeIntegrationResult integrated =
      runTask(conversations->integrateMainChatMerge(
          integration(std::string("squash-1"), std::string("local-1"), std::string("main-2")),
          launch, lease));
  EXPECT_EQ(integrated.integratedRevision, "squash-1");
  EXPECT_FALSE(integrated.mergeRecordId.empty());

  // Repeats the revisions of the integration and the id of its merge record, which is known only
  // from that answer.
  const RivuMainChatMergeCompletionRequest request{.checkpointId = "cp-1",
                                                   .completionMessage = "Renamed the parser.",
                                                   .integratedRevision = "squash-1",
                                                   .mainLaneRevision = "main-2",
                                                   .mergeRecordId = integrated.mergeRecordId,
                                                   .provider = "codex"};
  const RivuMainChatMergeCompletion completed =
      runTask(conversations->completeMainChatMerge(request, launch, lease));
  EXPECT_EQ(completed.mainLaneRevision, "main-2");
  EXPECT_EQ(completed.nextGeneration.id, completed.nextGenerationId);
  // The new generation points back to the one it follows, and the lane is moved on to it.
  EXPECT_EQ(completed.nextGeneration.previousGenerationId, "gen-1");
  EXPECT_EQ(stored(generationPath("gen-1"))["status"], "completed");
  EXPECT_EQ(stored(std::string(kLane))["currentGenerationId"], completed.nextGenerationId);
  // Confirmed again, the same next generation.
  EXPECT_EQ(runTask(conversations->completeMainChatMerge(request, launch, lease)).nextGenerationId,
            completed.nextGenerationId);
}

TEST_F(MainChatLeaseEndToEndTest, ARolledBackIntegrationReturnsToReviewAndADiscardMovesTheLane) {
  // The policy stays at "review" as seeded. The local authorization is enough for the integration
  // further down to go through.
  Value generation = stored(generationPath("gen-1"));
  generation["localIntegrationAuthorization"] =
      Value{{"authorizationId", "local-1"}, {"currentDefaultBranchRevision", "base-1"}};
  // Both authorizations are put in before the claim, as the test goes through an integration, its
  // rollback and then a discard on a single lease.
  generation["discardAuthorization"] = Value{{"discardAuthorizationId", "discard-auth-1"}};
  seed(generationPath("gen-1"), generation);
  const RivuHostLaunchIdentity launch = registeredLaunch();
  const RivuMainChatLaneLease lease = *claim(launch);
  runTask(conversations->recordMainChatCheckpoint(sampleCheckpoint(), launch, lease));
  runTask(conversations->integrateMainChatMerge(
      integration(std::string("squash-1"), std::string("local-1"), std::string("main-2")), launch,
      lease));
  // The authorization names "base-1" as the default branch revision. A rollback that reports "x"
  // has not restored that and is refused.
  EXPECT_THAT(conversations->rollbackMainChatLocalIntegration("main-local-rollback:local-1:x",
                                                              launch, lease, "local-1", "x"),
              FailsWithCode<RivuFoundationException>("failed-precondition"));
  runTask(conversations->rollbackMainChatLocalIntegration("main-local-rollback:local-1:base-1",
                                                          launch, lease, "local-1", "base-1"));
  // After the rollback the change waits for review again and can still be discarded under the same
  // lease.
  EXPECT_EQ(stored(generationPath("gen-1"))["status"], "review");

  // The id has to be that of the stored discard authorization; another one leaves the discard
  // unprepared.
  EXPECT_THAT(conversations->prepareMainChatDiscard("other-auth", launch, lease),
              FailsWithCode<RivuFoundationException>("failed-precondition"));
  const RivuMainChatDiscardPreparation prepared =
      runTask(conversations->prepareMainChatDiscard("discard-auth-1", launch, lease));
  EXPECT_EQ(prepared.generationId, "gen-1");
  // Preparing only announces the discard. The status becomes discarded when the completion below
  // names the record made here.
  EXPECT_EQ(prepared.status, Status::discarding);
  const RivuMainChatDiscardCompletion discarded = runTask(conversations->completeMainChatDiscard(
      RivuMainChatDiscardCompletionRequest{.discardAuthorizationId = "discard-auth-1",
                                           .discardRecordId = prepared.discardRecordId,
                                           .mainLaneRevision = "base-1",
                                           .previewRevision = "preview-1"},
      launch, lease));
  EXPECT_EQ(discarded.status, Status::discarded);
  // The completion moves to the generation that the preparation already named, and does not create
  // another.
  EXPECT_EQ(discarded.nextGenerationId, prepared.nextGenerationId);
  EXPECT_EQ(stored(std::string(kLane))["lastDiscardRecordId"], prepared.discardRecordId);

  // Another launch's lease sends nothing.
  RivuMainChatLaneLease foreign = lease;
  // Only the session in the lease is changed, while the launch stays a registered one. The
  // mismatch is found by comparing the two, before any call.
  foreign.sessionId = "another-session";
  const std::size_t sent = recorded->calls.size();
  EXPECT_THAT(conversations->recordMainChatCheckpoint(sampleCheckpoint(), launch, foreign),
              FailsWithCode<RivuFoundationException>("lease-session-mismatch"));
  EXPECT_THAT(conversations->prepareMainChatDiscard("discard-auth-1", launch, foreign),
              FailsWithCode<RivuFoundationException>("lease-session-mismatch"));
  EXPECT_EQ(recorded->calls.size(), sent);
}

// A backend with a code host merges the generation's pull request itself.
class MainChatRemoteMergeTest : protected test::CodeHostStandIn, public MainChatLeaseEndToEndTest {
 protected:
  MainChatRemoteMergeTest() : MainChatLeaseEndToEndTest(backendConfiguration()) {}

  void SetUp() override {
    MainChatLeaseEndToEndTest::SetUp();
    seed("ostrel/v2/organizations/org-1/repositories/repo-1",
         Value{{"name", "widgets"},
               {"defaultBranch", "main"},
               {"sourceControlProvider", "github"},
               {"providerRepositoryId", kRepositoryId},
               {"providerInstallationId", kInstallationId}});
  }
  // Changes the policy in the stored generation. It works after a claim too, because the backend
  // goes by the document when it integrates and not by the lease.
  void authorize(const char* policy) {
    Value generation = stored(generationPath("gen-1"));
    generation["mergePolicy"] = policy;
    seed(generationPath("gen-1"), generation);
  }
  // Takes branch and commit from the checkpoint, so the two cannot disagree. The number 7 turns up
  // again in the target of the merge request.
  static RivuMainChatPullRequest pullRequestOf(const RivuMainChatCheckpoint& checkpoint) {
    return RivuMainChatPullRequest{.providerRepositoryId = kRepositoryId,
                                   .pullRequestNumber = 7,
                                   .pullRequestUrl = "https://example.test/pull/7",
                                   .headBranch = checkpoint.branch,
                                   .headSha = checkpoint.commitSha,
                                   .baseBranch = "main",
                                   .state = "open",
                                   .openedAtIso8601 = "2026-12-16T11:00:00Z"};
  }
};

TEST_F(MainChatRemoteMergeTest, AnAuthorizedChangeIsMergedOnceAndCompletes) {
  authorize("automatic");
  const RivuHostLaunchIdentity launch = registeredLaunch();
  const RivuMainChatLaneLease lease = *claim(launch);
  const RivuMainChatCheckpoint checkpoint = sampleCheckpoint();
  // The checkpoint comes first, because the pull request is recorded for it by its id, "cp-1".
  runTask(conversations->recordMainChatCheckpoint(checkpoint, launch, lease));
  runTask(
      conversations->recordMainChatPullRequest("cp-1", launch, lease, pullRequestOf(checkpoint)));

  // Replies are handed out in the order of the requests: token, repository, pull request, merge. A
  // change in the backend's order of requests has to be followed here.
  for (Reply reply : {tokenReply(), repositoryReply(), json(200, pullRequest("head-1", false)),
                      mergeReply("merge-sha-1")}) {
    api.script(std::move(reply));
  }
  const RivuMainChatMergeIntegrationResult integrated =
      runTask(conversations->integrateMainChatMerge(
          integration(std::nullopt, std::nullopt, std::nullopt), launch, lease));
  EXPECT_EQ(integrated.integratedRevision, "merge-sha-1");
  // After a remote merge the merge commit is both the integrated revision and the head of the main
  // lane.
  EXPECT_EQ(integrated.mainLaneRevision, "merge-sha-1");
  EXPECT_FALSE(integrated.mergeRecordId.empty());
  ASSERT_EQ(api.requests().size(), 4u);
  // The fourth and last request is the merge. It sends the checkpoint's commit "head-1" as the
  // head to be merged and takes the checkpoint's message as title.
  const auto& merge = api.requests()[3];
  EXPECT_EQ(merge.method, "PUT");
  EXPECT_EQ(merge.target, "/repos/octo/widgets/pulls/7/merge");
  EXPECT_EQ(Value::parse(merge.body.toStdString()), (Value{{"sha", "head-1"},
                                                           {"merge_method", "squash"},
                                                           {"commit_title", "Rename the parser"}}));

  // Asked again, the recorded merge answers; the code host merged once.
  const RivuMainChatMergeIntegrationResult again = runTask(conversations->integrateMainChatMerge(
      integration(std::nullopt, std::nullopt, std::nullopt), launch, lease));
  EXPECT_EQ(again.mergeRecordId, integrated.mergeRecordId);
  EXPECT_EQ(api.requests().size(), 4u);
  // The merge alone does not finish the change: it stays integrating until the completion below,
  // which moves the lane on.
  EXPECT_EQ(stored(generationPath("gen-1"))["status"], "integrating");

  const RivuMainChatMergeCompletion completed = runTask(conversations->completeMainChatMerge(
      RivuMainChatMergeCompletionRequest{.checkpointId = "cp-1",
                                         .completionMessage = "Renamed the parser.",
                                         .integratedRevision = integrated.integratedRevision,
                                         .mainLaneRevision = integrated.mainLaneRevision,
                                         .mergeRecordId = integrated.mergeRecordId,
                                         .provider = "codex"},
      launch, lease));
  EXPECT_EQ(completed.mainLaneRevision, "merge-sha-1");
  EXPECT_EQ(stored(std::string(kLane))["currentGenerationId"], completed.nextGenerationId);
}

TEST_F(MainChatRemoteMergeTest, AChangeUnderReviewOrRefusedByTheCodeHostChangesNothing) {
  // The generation still has the seeded policy "review", as authorize() is called only further
  // down.
  const RivuHostLaunchIdentity launch = registeredLaunch();
  const RivuMainChatLaneLease lease = *claim(launch);
  const RivuMainChatCheckpoint checkpoint = sampleCheckpoint();
  runTask(conversations->recordMainChatCheckpoint(checkpoint, launch, lease));
  runTask(
      conversations->recordMainChatPullRequest("cp-1", launch, lease, pullRequestOf(checkpoint)));
  // Gives a new task for each attempt, with the same lease and the same remote form; only the
  // policy and the replies change between the two.
  const auto integrating = [&] {
    return conversations->integrateMainChatMerge(
        integration(std::nullopt, std::nullopt, std::nullopt), launch, lease);
  };
  // Under review, the code host is not asked.
  EXPECT_THAT(integrating(), FailsWithCode<RivuFoundationException>("failed-precondition"));
  EXPECT_TRUE(api.requests().empty());

  // Set after the claim and without claiming again, so the lease in use is the one from the time
  // of review.
  authorize("automatic");
  // The fourth reply refuses the merge with 405. The pull request is then read once more, which
  // takes the fifth reply.
  for (Reply reply : {tokenReply(), repositoryReply(), json(200, pullRequest("head-1", false)),
                      json(405, Value{{"message", "Pull Request is not mergeable"}}),
                      json(200, pullRequest("head-1", false))}) {
    api.script(std::move(reply));
  }
  // The error has a wording of its own and does not pass on the text of the code host.
  EXPECT_THAT(integrating(),
              FailsWithCode<RivuFoundationException>(
                  "failed-precondition",
                  "The code host refused the merge: the pull request is not mergeable."));
  EXPECT_EQ(api.requests().size(), 5u);
  const Value generation = stored(generationPath("gen-1"));
  // No merge record and no integrating status are left behind, so the stored generation does not
  // claim a merge that did not happen.
  EXPECT_FALSE(generation.contains("mergeRecordId"));
  EXPECT_NE(generation["status"], "integrating");
}

}  // namespace
}  // namespace trevix

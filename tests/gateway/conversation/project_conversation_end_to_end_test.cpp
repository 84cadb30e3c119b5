/*
 * Runs the project conversation gateway against an in-process backend, from opening a conversation
 * through settings, controls and clearing to the recording of launch issues. The fixture signs in
 * "alice" and puts a recording wrapper around the callables, so a test can check both the answer
 * and how many calls were made and with what payload. Documents, the realtime feed and the
 * refusals come from the backend behind the gateway. Tests that need a conversation call open()
 * first, and flushEvents() where a listener has to catch up before the next check.
 */
#include "backend/api/backend_value_conversion.h"
#include "backend/api/callable_functions.h"
#include "backend/api/document_store.h"
#include "base/error.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "platform/host/rivu_host_launch_identity.h"
#include "support/conversation_backend_fixture.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trevix {
namespace {

using test::FailsWithCode;
using test::runTask;
using test::ThrowsCode;

// The organization, project and conversation id are spelled out here, so the path has to stay in
// step with kOrganization, kProject and the "project" default of open(). The tests use it to go to
// the document directly, past the gateway.
constexpr const char* kConversationPath =
    "ostrel/v2/organizations/org1/projects/proj1/conversations/project";

// The real callables, with each call's name written down.
class CountingCallables : public CallableFunctions {
 public:
  explicit CountingCallables(std::shared_ptr<CallableFunctions> inner)
      : m_inner(std::move(inner)) {}
  QCoro::Task<Value> call(std::string name, Value payload, CallOptions options) override {
    // Name and payload are copied before they are moved into the inner call. Recording comes
    // first, so a call that the backend then refuses is counted as well.
    calls.push_back(name);
    payloads.push_back(payload);
    return m_inner->call(std::move(name), std::move(payload), std::move(options));
  }
  // Grows in step with payloads: entry i of one belongs to entry i of the other, and back() of
  // either is the latest call.
  std::vector<std::string> calls;
  std::vector<Value> payloads;

 private:
  std::shared_ptr<CallableFunctions> m_inner;
};

class ProjectConversationTest : public test::ConversationBackendTest {
 protected:
  // The base SetUp runs first, then the sign-in, and the gateway is made last over a second
  // Backend that differs from the fixture's only in its callables.
  void SetUp() override {
    ConversationBackendTest::SetUp();
    signIn("alice");
    // A copy of the service set: exchanging functions in it leaves the fixture's own backend with
    // the unwrapped callables, which the preview test uses to enroll a host without adding to the
    // counts.
    Backend::Services services = backend->services();
    services.functions = counting;
    gateway = makeGateway(std::make_shared<Backend>(std::move(services)));
  }

  // Runs the open to its end and hands out the record, so a refused open throws here. Tests that
  // expect a refusal or two overlapping opens call the gateway themselves.
  RivuProjectConversation open(std::string conversationId = "project",
                               std::optional<std::string> sketchId = std::nullopt) {
    return runTask(gateway->openProjectConversation(kOrganization, kProject,
                                                    std::move(conversationId), sketchId));
  }

  // Initialised while the fixture is constructed, before SetUp, so it relies on the base class
  // having its backend by then.
  std::shared_ptr<CountingCallables> counting =
      std::make_shared<CountingCallables>(backend->services().functions);
  // Empty until SetUp fills it, because it needs the services with the counting callables in
  // place.
  std::shared_ptr<RivuProjectConversationGatewayImpl> gateway;
};

TEST_F(ProjectConversationTest, EqualOpensShareOneCallAndAnExistingConversationNeedsNone) {
  // Both opens are started before either is awaited. Awaiting the first one here would let it
  // finish, and the second would no longer meet an open in progress.
  QCoro::Task<RivuProjectConversation> first =
      gateway->openProjectConversation(kOrganization, kProject);
  // Comes from another gateway object, so the sharing cannot rest on state held by one gateway.
  QCoro::Task<RivuProjectConversation> second =
      makeGateway()->openProjectConversation(kOrganization, kProject);
  const RivuProjectConversation a = runTask(std::move(first));
  const RivuProjectConversation b = runTask(std::move(second));
  EXPECT_EQ(a.toMap(), b.toMap());
  EXPECT_EQ(a.createdByAccountId, "alice");
  EXPECT_EQ(counting->calls, (std::vector<std::string>{"openProjectConversation"}));
  // The entry for the shared open is gone once it has settled; left behind, it would answer later
  // opens with an old result.
  EXPECT_TRUE(registries->pendingOpens.empty());

  flushEvents();  // the shared listener has seen the new document
  EXPECT_EQ(open().id, "project");
  // Still the one call from the start: the open above was answered from the document already
  // there.
  EXPECT_EQ(counting->calls.size(), 1u);

  // With a sketch id the conversation id given is not used. "ignored" and "s1" lead to
  // "sketch-s1", in the returned record and in the payload alike.
  const RivuProjectConversation sketch = open("ignored", "s1");
  EXPECT_EQ(sketch.id, "sketch-s1");
  EXPECT_EQ(counting->payloads.back().value("sketchId", ""), "s1");
  EXPECT_EQ(counting->payloads.back().value("conversationId", ""), "sketch-s1");
}

TEST_F(ProjectConversationTest, ListenersShareOneDocumentListenerAndSeeTheRecordAppear) {
  // Declared before the subscriptions whose callbacks write to it, so it is destroyed after them.
  // Each event adds the record's state, or nullopt when there is no document.
  std::vector<std::optional<std::string>> seen;
  std::vector<StreamSubscription> listening;
  for (int i = 0; i < 3; ++i) {
    listening.push_back(gateway->observeProjectConversation("project", kOrganization, kProject)
                            .listen([&seen](const std::optional<RivuProjectConversation>& record) {
                              seen.push_back(record ? std::optional(record->state) : std::nullopt);
                            }));
  }
  flushEvents();
  // One event for each of the three listeners: a missing document is reported as an empty record,
  // not as silence or an error.
  EXPECT_EQ(seen, (std::vector<std::optional<std::string>>(3, std::nullopt)));
  open();
  flushEvents();
  // Three empty events from before the open and three with the new record make six.
  EXPECT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen.back(), "idle");
  // The meter is found by the path template with its placeholders, not by the path of one
  // conversation. Three observers count as one opened listener.
  const RivuReadMeter& meter = registries->telemetry->meterFor(
      "project-conversation",
      "organizations/{organizationId}/projects/{projectId}/conversations/{conversationId}",
      RivuReadSource::firestore);
  EXPECT_EQ(meter.listenersOpened, 1);
}

TEST_F(ProjectConversationTest, SettingsAreWrittenByTheMemberAndReadBack) {
  open();
  // Two inputs are chosen for their edge: the padded " claude " is stored trimmed, and serviceTier
  // has a value together with its clear flag, where the clear wins and the tier ends up empty.
  RivuConversationSettingsUpdate update{.organizationId = kOrganization,
                                        .projectId = kProject,
                                        .conversationId = "project",
                                        .preferredAgentBackend = " claude ",
                                        .clearPreferredAgentBackend = false,
                                        .serviceTier = "priority",
                                        .clearServiceTier = true,
                                        .workTier = "complex",
                                        .reasoningLevel = "high"};
  const RivuProjectConversation changed =
      runTask(gateway->updateConversationSettingsDocument(update));
  EXPECT_EQ(changed.preferredAgentBackend, "claude");
  EXPECT_EQ(changed.serviceTier, std::nullopt);
  EXPECT_EQ(changed.workTier, "complex");
  EXPECT_EQ(changed.updatedAtIso8601, clock.now().toIso8601());

  // Without moving the clock the second write would carry the same time as the first, and the
  // check of updatedAtIso8601 could not tell them apart.
  advance(std::chrono::seconds(5));
  // An update that names no setting still stamps the record, and the settings it leaves out, such
  // as workTier, keep their values.
  const RivuProjectConversation touched = runTask(gateway->updateConversationSettingsDocument(
      {.organizationId = kOrganization, .projectId = kProject, .conversationId = "project"}));
  EXPECT_EQ(touched.updatedAtIso8601, clock.now().toIso8601());
  EXPECT_EQ(touched.workTier, "complex");

  // The clear flag is still set from above, yet the unknown tier is refused: the value is checked
  // even where it would not be stored.
  update.serviceTier = "economy";
  EXPECT_THAT([&] { runTask(gateway->updateConversationSettingsDocument(update)); },
              ThrowsCode("invalid_argument"));
  // Only the settings: the state of a conversation is the backend's.
  EXPECT_THAT(backend->documents().update(DocumentReference(kConversationPath),
                                          {{FieldPath({"state"}), BackendValue("active")}}),
              FailsWithCode("permission-denied"));
  // Changing settings does not create a conversation; an id without a document fails.
  EXPECT_THAT(
      gateway->updateConversationSettingsDocument(
          {.organizationId = kOrganization, .projectId = kProject, .conversationId = "elsewhere"}),
      FailsWithCode("not-found"));
}

TEST_F(ProjectConversationTest, ControlsCountUpAndARepeatedKeyGetsTheSameAnswer) {
  open();
  // Leaves expectedSequence unset, so these controls apply whatever the current sequence is.
  const auto control = [this](std::string action, std::string key) {
    return runTask(gateway->controlConversation({.action = std::move(action),
                                                 .conversationId = "project",
                                                 .idempotencyKey = std::move(key),
                                                 .organizationId = kOrganization,
                                                 .projectId = kProject}));
  };
  const RivuConversationControl stop = control("stop", "stop:project:0000000000000001");
  EXPECT_EQ(stop.sequence, 1);
  EXPECT_EQ(stop.state, "paused");
  // The repeated key brings back the first answer as it was. It uses up no number either: the
  // resume that follows gets sequence 2, not 3.
  EXPECT_EQ(control("stop", "stop:project:0000000000000001").toMap(), stop.toMap());
  const RivuConversationControl resume = control("resume", "resume:project:00000000000002");
  EXPECT_EQ(resume.sequence, 2);
  EXPECT_EQ(resume.state, "running");
  // A fresh key, so no earlier answer is repeated. The caller expects sequence 1 while the
  // conversation stands at 2, and the control is refused.
  EXPECT_THAT(gateway->controlConversation({.action = "resume",
                                            .conversationId = "project",
                                            .idempotencyKey = "resume:project:00000000000003",
                                            .organizationId = kOrganization,
                                            .projectId = kProject,
                                            .expectedSequence = 1}),
              FailsWithCode("failed-precondition"));
}

TEST_F(ProjectConversationTest, ClearingStartsANewGenerationWithAnEmptyFeed) {
  open();
  RivuProjectConversationSendRequest sending;
  sending.organizationId = kOrganization;
  sending.projectId = kProject;
  sending.conversationId = "project";
  sending.body = "Before the clear";
  sending.messageId = "m1";
  // Waits until the message is persisted. The clear reports the last message it covers, and that
  // is "m1" only if the message has arrived by then.
  runTask(test::awaitFuture(gateway->sendMessage(sending).persisted));
  // Shows that the feed had entries before the clear, without which the single marker below would
  // prove little.
  EXPECT_FALSE(realtimeValue("ostrel/v2/conversation_feed/org1/proj1/project/entries").is_null());

  const RivuProjectConversation cleared =
      runTask(gateway->clearProjectConversation("project", kOrganization, kProject));
  EXPECT_EQ(cleared.conversationGeneration, 1);
  EXPECT_EQ(cleared.clearedThroughMessageId, "m1");
  // The feed starts again with the one marker of the new generation.
  const Value entries = realtimeValue("ostrel/v2/conversation_feed/org1/proj1/project/entries");
  ASSERT_TRUE(entries.is_object());
  ASSERT_EQ(entries.size(), 1U);
  const Value& marker = entries.at("feed-generation");
  EXPECT_EQ(marker.at("conversationGeneration"), 1);
  EXPECT_EQ(marker.at("presentation").at("clearedGeneration"), 1);
  EXPECT_EQ(marker.at("presentation").at("internal"), true);
  EXPECT_TRUE(stored(messagePath("m1")));  // the durable messages stay
}

// Only a launch of an enrolled host of the account, in its registered session, records one.
TEST_F(ProjectConversationTest, APreviewLaunchIssueLeavesOneGuidanceMessage) {
  // The same proof goes into the enrollment, the registration and the launch identity. The forged
  // one further down has the same length, so only its content differs.
  const std::string proof(43, 'p');
  const RivuHostLaunchIdentity identity("host1", "session1", proof);
  runTask(
      backend->functions().call("enrollHost", Value{{"hostId", "host1"}, {"hostProof", proof}}));
  runTask(backend->functions().call("registerHost", Value{{"hostId", "host1"},
                                                          {"hostProof", proof},
                                                          {"sessionId", "session1"},
                                                          {"sessionEligible", true}}));
  // The failure code is padded and is stored trimmed. The blank sourceRevision and the surfaceId
  // that is not set both go out as null.
  RivuPreviewLaunchIssue issue{.attemptId = "a1",
                               .conversationId = "project",
                               .failureCode = " build_failed ",
                               .failureMessage = "The build failed.",
                               .issueCode = "preview-build",
                               .organizationId = kOrganization,
                               .projectId = kProject,
                               .sourceRevision = "  "};
  const RivuProjectConversationMessage message =
      runTask(gateway->recordPreviewLaunchIssue(issue, identity));
  EXPECT_EQ(message.createdByHostId, "host1");
  EXPECT_EQ(message.failureCode, "build_failed");
  // The same attempt reported twice yields the same message id, so a repeat adds no second
  // message.
  EXPECT_EQ(runTask(gateway->recordPreviewLaunchIssue(issue, identity)).id, message.id);
  // A reference into the recorded payloads, good only until the next call appends to them; both
  // reads come before that.
  const Value& payload = counting->payloads.back();
  EXPECT_TRUE(payload.at("sourceRevision").is_null());
  EXPECT_TRUE(payload.at("surfaceId").is_null());

  issue.issueCode = "  ";
  EXPECT_THAT([&] { runTask(gateway->recordPreviewLaunchIssue(issue, identity)); },
              ThrowsCode("invalid-argument", "issueRivu is required."));
  // The valid issue code is put back and the attempt is new, so what is refused below is the
  // identity and not the issue.
  issue.issueCode = "preview-build";
  issue.attemptId = "a2";
  const RivuHostLaunchIdentity forged("host1", "session1", std::string(43, 'f'));
  EXPECT_THAT([&] { runTask(gateway->recordPreviewLaunchIssue(issue, forged)); },
              ThrowsCode("permission-denied"));
  // Right host and proof, but a session other than the registered one. That gives another code
  // than a wrong proof does.
  const RivuHostLaunchIdentity earlier("host1", "session0", proof);
  EXPECT_THAT([&] { runTask(gateway->recordPreviewLaunchIssue(issue, earlier)); },
              ThrowsCode("failed-precondition"));
  // Only the message is compared here; the code is left open.
  const RivuHostLaunchIdentity unproven("host1", "session1", "");
  EXPECT_THAT(
      [&] { runTask(gateway->recordPreviewLaunchIssue(issue, unproven)); },
      ThrowsCode(testing::_, "This Mac launch predates host-proof enrollment and must restart."));
}

TEST_F(ProjectConversationTest, OnlyMembersReachAConversation) {
  // Takes the place of the sign-in from SetUp, while the gateway made there stays in use.
  signIn("mallory");
  EXPECT_THAT(gateway->openProjectConversation(kOrganization, kProject),
              FailsWithCode("permission-denied"));
  EXPECT_THAT(gateway->clearProjectConversation("project", kOrganization, kProject),
              FailsWithCode("permission-denied"));
  // Reads the document directly and from the server, so the refusal is the backend's own and does
  // not depend on a check in the gateway or on a cached copy.
  EXPECT_THAT(backend->documents().get(DocumentReference(kConversationPath), Source::Server),
              FailsWithCode("permission-denied"));
}

}  // namespace
}  // namespace trevix

#include "base/crypto.h"
#include "base/field_reader.h"
#include "base/text.h"
#include "gateway/conversation/rivu_conversation_runtime_patch.h"
#include "gateway/conversation/rivu_project_conversation_gateway_impl.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "support/conversation_backend_fixture.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace {

using test::FailsWithCode;
using test::runTask;
using test::ThrowsCode;
using ::testing::ElementsAre;
using Disposition = RivuProjectConversationTurnDisposition;

// What the host sends while a turn runs, against scripted callables.
class TurnControlCallsTest : public test::ConversationBackendTest {
 protected:
  void SetUp() override {
    ConversationBackendTest::SetUp();
    signIn("alice");
    gateway = makeGateway(withScriptedCallables());
    for (const char* name :
         {"routeProjectConversationTurn", "steerProjectConversationTurn",
          "controlProjectConversationTicket", "acknowledgeProjectConversationAttachments"}) {
      callables->script(name, [](const Value&) { return Value::object(); });
    }
  }

  static RivuProjectConversationTurnLease lease() {
    return *RivuProjectConversationTurnLease::decodeOptional(
        Value{{"available", true},
              {"organizationId", "org1"},
              {"projectId", "proj1"},
              {"pathInRepository", "."},
              {"conversationId", "project"},
              {"messageId", "m1"},
              {"messageBody", "Hi"},
              {"provider", "codex"},
              {"workTier", "normal"},
              {"reasoningLevel", "medium"},
              {"hostId", "host-1"},
              {"sessionId", "session-1"},
              {"leaseToken", "token-1"},
              {"fence", 3},
              {"leaseExpiresAtIso8601", "2026-01-02T04:00:00Z"}});
  }

  static RivuProjectConversationMessage steeringMessage(std::string body) {
    RivuProjectConversationMessage message;
    message.id = "m2";
    message.organizationId = "org1";
    message.projectId = "proj1";
    message.conversationId = "project";
    message.author = "user";
    message.body = std::move(body);
    message.createdAtIso8601 = "2026-01-02T03:04:05.000Z";
    return message;
  }

  static std::vector<std::string> keysOf(const Value& map) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : map.items()) keys.push_back(key);
    return keys;
  }

  std::size_t sent() const { return callables->calls.size(); }
  const Value& lastPayload() const { return callables->calls.back().payload; }

  const RivuHostLaunchIdentity identity{"host-1", "session-1", "proof-1"};
  std::shared_ptr<RivuProjectConversationGatewayImpl> gateway;
};

TEST_F(TurnControlCallsTest, ARouteCarriesTheLeaseUnderItsOwnKeysAndOnlyTheGivenTicketDetails) {
  RivuConversationTurnRouteRequest request;
  request.idempotencyKey = "action:" + sha256Hex("x");
  request.disposition = Disposition::mainChatMerge;
  request.instruction = "   ";
  runTask(gateway->routeTurn(identity, lease(), request));
  EXPECT_THAT(keysOf(lastPayload()),
              ElementsAre("organizationId", "projectId", "conversationId", "messageId", "hostId",
                          "sessionId", "hostProof", "conversationLeaseToken", "conversationFence",
                          "conversationScopedLease", "targetTicketId", "disposition",
                          "idempotencyKey", "ticketId", "generationId", "scopeRevision",
                          "instruction", "mergeWhenReady", "previewRequired"));
  EXPECT_EQ(lastPayload().at("disposition"), "mainChatMerge");
  for (const char* key : {"ticketId", "generationId", "scopeRevision", "instruction",
                          "mergeWhenReady", "previewRequired"}) {
    EXPECT_TRUE(lastPayload().at(key).is_null()) << key;
  }

  request.disposition = Disposition::ticketSteering;
  request.ticketId = " t1 ";
  request.instruction = "  Fix it ";
  request.ticketTitle = "Title";
  request.workTier = "complex";
  request.requestedHostCapabilities = std::vector<std::string>{"flutter"};
  request.previewRequired = true;
  runTask(gateway->routeTurn(identity, lease(), request));
  EXPECT_EQ(lastPayload().at("ticketId"), "t1");
  EXPECT_EQ(lastPayload().at("instruction"), "Fix it");
  EXPECT_EQ(lastPayload().at("ticketTitle"), "Title");
  EXPECT_FALSE(lastPayload().contains("ticketDescription"));
  EXPECT_EQ(lastPayload().at("requestedHostCapabilities"), Value::array({"flutter"}));
  EXPECT_EQ(lastPayload().at("previewRequired"), true);

  // Routing does not compare the lease's session with this launch's.
  const RivuHostLaunchIdentity other{"host-2", "session-9", "proof-2"};
  runTask(gateway->routeTurn(other, lease(), request));
  EXPECT_EQ(lastPayload().at("sessionId"), "session-9");

  const std::size_t before = sent();
  for (const Disposition needsTicket : {Disposition::ticketSteering, Disposition::ticketMerge}) {
    request.disposition = needsTicket;
    request.ticketId.reset();
    EXPECT_THAT(gateway->routeTurn(identity, lease(), request),
                FailsWithCode("invalid-argument", "This conversation route requires a ticket."));
  }
  EXPECT_EQ(sent(), before);
}

TEST_F(TurnControlCallsTest, ARouteAnswerKeepsItsDispositionAndTicketAndChecksTheRest) {
  using Route = RivuProjectConversationTurnRoute;
  EXPECT_EQ(Route::fromMap(Value{{"disposition", "sideways"}}).disposition,
            Disposition::conversationOnly);
  const Route steering = Route::fromMap(
      Value{{"disposition", "ticketSteering"}, {"ticketId", "t1"}, {"createdTicket", true}});
  EXPECT_EQ(steering.disposition, Disposition::ticketSteering);
  EXPECT_EQ(steering.ticketId, "t1");
  const Value wrongKinds[] = {
      Value{{"ticketId", 7}},
      Value{{"createdTicket", "yes"}},
      Value{{"generationNumber", "two"}},
      Value{{"sourceMessageIds", "m1"}},
      Value{{"disposition", "ticketSteering"}, {"mergeWhenReady", "yes"}},
  };
  for (const Value& answer : wrongKinds) {
    EXPECT_THROW(Route::fromMap(answer), RecordDecodeError) << answer.dump();
  }
}

TEST_F(TurnControlCallsTest, SteeringChecksTheMessageAndSendsItsBodyOnlyWhenAccepted) {
  RivuConversationSteeringRequest request;
  request.message = steeringMessage(" ");
  request.controlSequence = 4;
  runTask(gateway->steerTurn(identity, lease(), request));
  EXPECT_THAT(
      keysOf(lastPayload()),
      ElementsAre("organizationId", "projectId", "conversationId", "messageId", "hostId",
                  "sessionId", "hostProof", "leaseToken", "fence", "conversationScopedLease",
                  "targetTicketId", "controlSequence", "outcome", "steeringMessageId",
                  "steeringMessageBody", "steeringMessageCreatedAtIso8601"));
  EXPECT_EQ(lastPayload().at("outcome"), "accepted");
  EXPECT_EQ(lastPayload().at("steeringMessageBody"), " ");

  request.message = steeringMessage("");
  request.outcome = "queued";
  request.outcomeDetail = "This input cannot redirect the current reply. It remains queued.";
  runTask(gateway->steerTurn(identity, lease(), request));
  EXPECT_FALSE(lastPayload().contains("steeringMessageBody"));
  EXPECT_FALSE(lastPayload().contains("steeringMessageCreatedAtIso8601"));

  const std::size_t before = sent();
  const std::function<void(RivuProjectConversationMessage&)> refused[] = {
      [](RivuProjectConversationMessage& m) { m.id = "m1"; },
      [](RivuProjectConversationMessage& m) { m.author = "planner"; },
      [](RivuProjectConversationMessage& m) { m.targetTicketId = "t1"; },
      [](RivuProjectConversationMessage& m) { m.conversationId = "other"; },
      [](RivuProjectConversationMessage& m) { m.body.clear(); },
  };
  for (const auto& change : refused) {
    request.message = steeringMessage("Also this");
    request.outcome.reset();
    change(request.message);
    EXPECT_THAT(gateway->steerTurn(identity, lease(), request),
                FailsWithCode("invalid-argument",
                              "Trevix Rivu could not update this project conversation."));
  }
  request.message = steeringMessage("Also this");
  const RivuHostLaunchIdentity later{"host-1", "session-2", "proof-1"};
  EXPECT_THAT(gateway->steerTurn(later, lease(), request), FailsWithCode("lease-session-mismatch"));
  EXPECT_EQ(sent(), before);
}

TEST_F(TurnControlCallsTest, TicketControlTrimsAndChecksTheActionOnlyFromAConversation) {
  RivuConversationTicketControlRequest request{.action = " pause ",
                                               .directiveMessageId = "m1",
                                               .directiveQuote = "pause TR-7",
                                               .idempotencyKey = "ticket-control:abc",
                                               .ticket = "TR-7"};
  runTask(gateway->controlTicket(identity, lease(), request));
  EXPECT_EQ(lastPayload().at("action"), "pause");
  EXPECT_THAT(keysOf(lastPayload()),
              ElementsAre("organizationId", "projectId", "conversationId", "messageId", "hostId",
                          "sessionId", "hostProof", "conversationLeaseToken", "conversationFence",
                          "conversationScopedLease", "targetTicketId", "ticket", "action",
                          "directiveQuote", "idempotencyKey", "directiveMessageId"));
  const std::size_t before = sent();
  request.action = "archive";
  EXPECT_THAT(gateway->controlTicket(identity, lease(), request),
              FailsWithCode("invalid-argument", "This ticket action is invalid."));
  request.action = "pause";
  request.directiveQuote = " ";
  EXPECT_THAT(gateway->controlTicket(identity, lease(), request),
              FailsWithCode("invalid-argument", "directiveQuote is required."));
  EXPECT_EQ(sent(), before);

  RivuRunLease run{.organizationId = "org1",
                   .projectId = "proj1",
                   .runId = "run-1",
                   .ticketId = "t1",
                   .hostId = "host-9",
                   .sessionId = "session-9",
                   .leaseToken = "run-token",
                   .fence = 2};
  runTask(
      gateway->controlTicketFromRun(identity, run,
                                    RivuRunTicketControlRequest{.action = "archive",
                                                                .directiveQuote = "archive it",
                                                                .idempotencyKey = "run-ticket:abc",
                                                                .sourceScopeRevision = 5,
                                                                .ticket = "TR-7"}));
  EXPECT_EQ(lastPayload().at("action"), "archive");
  EXPECT_THAT(keysOf(lastPayload()),
              ElementsAre("organizationId", "projectId", "sourceRunId", "hostId", "sessionId",
                          "hostProof", "leaseToken", "fence", "sourceScopeRevision", "ticket",
                          "action", "directiveQuote", "idempotencyKey"));
}

TEST_F(TurnControlCallsTest, ReceiptsCoverOnlyInputAttachmentsWithTheirChecksum) {
  const auto attachment = [](const char* id, const char* retention, std::int64_t bytes) {
    RivuAttachment made;
    made.id = id;
    made.name = "a.png";
    made.retention = retention;
    made.checksumSha256 = std::string(64, 'a');
    made.byteCount = bytes;
    return made;
  };
  const auto receipt = [](std::vector<RivuAttachment> attachments) {
    return RivuAttachmentReceipt{.attachments = std::move(attachments),
                                 .organizationId = "org1",
                                 .projectId = "proj1",
                                 .conversationId = "project",
                                 .messageId = "m1"};
  };
  runTask(gateway->acknowledgeMessageAttachments(
      identity,
      receipt({attachment("a1", "ephemeralInput", 0), attachment("a2", "durableEvidence", 9),
               attachment("a3", "ephemeralInput", 12)})));
  EXPECT_THAT(keysOf(lastPayload()),
              ElementsAre("hostId", "sessionId", "hostProof", "organizationId", "projectId",
                          "conversationId", "messageId", "receipts"));
  const Value& receipts = lastPayload().at("receipts");
  ASSERT_EQ(receipts.size(), 2u);
  EXPECT_EQ(receipts[0].at("id"), "a1");
  EXPECT_TRUE(receipts[0].at("byteCount").is_null());
  EXPECT_EQ(receipts[1].at("byteCount"), 12);

  runTask(gateway->acknowledgeMessageAttachments(
      identity, receipt({attachment("a2", "durableEvidence", 9)})));
  EXPECT_EQ(lastPayload().at("receipts"), Value::array());

  RivuAttachment unchecked = attachment("a4", "ephemeralInput", 3);
  unchecked.checksumSha256.reset();
  const std::size_t before = sent();
  EXPECT_THAT(gateway->acknowledgeMessageAttachments(identity, receipt({unchecked})),
              FailsWithCode("invalid-argument", "checksumSha256 is required."));
  EXPECT_EQ(sent(), before);
}

TEST(RuntimePatchTest, APatchHoldsTheChangedLeavesAndNullsForRemovedChildren) {
  const Value before{{"state", "typing"},
                     {"sequence", 1},
                     {"assistantMessages", Value::array({Value{{"id", "a"}}, Value{{"id", "b"}}})},
                     {"fragment", "Hel"}};
  Value after = before;
  after["fragment"] = "Hello";
  after["assistantMessages"].erase(1);
  after["terminal"] = false;
  const RivuConversationRuntimePatch patch = RivuConversationRuntimePatch::between(before, after);
  EXPECT_EQ(patch.updates,
            (Value{{"assistantMessages/1", nullptr}, {"fragment", "Hello"}, {"terminal", false}}));
  EXPECT_TRUE(RivuConversationRuntimePatch::between(before, before).empty());

  Value clockOnly = before;
  clockOnly["sequence"] = 2;
  clockOnly["updatedAtMillis"] = 5;
  EXPECT_TRUE(RivuProjectConversationGatewayImpl::runtimePatchIsRepeat(
      RivuConversationRuntimePatch::between(before, clockOnly)));
  EXPECT_FALSE(RivuProjectConversationGatewayImpl::runtimePatchIsRepeat(patch));
}

TEST(RuntimePatchTest, AssistantMessagesAreBoundedNewestFirstInCountAndText) {
  const auto messages = [](int count, int length) {
    std::vector<RivuAssistantMessage> made;
    for (int i = 0; i < count; ++i) {
      made.push_back(RivuAssistantMessage{.id = "a" + std::to_string(i),
                                          .sequence = i,
                                          // One non-BMP character (two UTF-16 units) per message.
                                          .text = "\U0001F600" + std::string(length - 2, 'x'),
                                          .phase = "commentary",
                                          .completed = true});
    }
    return made;
  };
  const Value forty =
      RivuProjectConversationGatewayImpl::boundedAssistantMessages(messages(40, 100));
  ASSERT_EQ(forty.size(), 32u);
  EXPECT_EQ(forty.front().at("id"), "a8");
  EXPECT_EQ(forty.back().at("id"), "a39");

  const Value three =
      RivuProjectConversationGatewayImpl::boundedAssistantMessages(messages(3, 10'000));
  ASSERT_EQ(three.size(), 2u);
  EXPECT_EQ(three[0].at("id"), "a1");
  EXPECT_EQ(text::utf16Length(three[0].at("text").get<std::string>()), 6'000u);
  EXPECT_EQ(text::utf16Length(three[1].at("text").get<std::string>()), 10'000u);

  RivuProjectConversationLiveTurn turn{.organizationId = "org1",
                                       .projectId = "proj1",
                                       .conversationId = "project",
                                       .messageId = "m1",
                                       .activity = "typing",
                                       .hostId = "host-1",
                                       .fragment = std::string(20'000, 'f') + "end"};
  const Value entry = RivuProjectConversationGatewayImpl::runtimeEntryValue(
      "alice", "s", "conversation", 0, 1, turn);
  const std::string fragment = entry.at("fragment");
  EXPECT_EQ(text::utf16Length(fragment), 16'000u);
  EXPECT_TRUE(fragment.ends_with("end"));
  EXPECT_EQ(entry.at("assistantMessages"), Value::array());
  EXPECT_FALSE(entry.at("terminal"));
  turn.activity = "completed";
  EXPECT_FALSE(turn.isActive());
  turn.activity = "dancing";
  EXPECT_FALSE(turn.isActive());
  turn.activity = "creatingPreview";
  EXPECT_TRUE(turn.isActive());
}

}  // namespace
}  // namespace trevix

#include "gateway/conversation/rivu_project_conversation_gateway_impl.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "support/conversation_backend_fixture.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace {

using test::FailsWithCode;
using test::runTask;
using test::ThrowsCode;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kIncomplete = "Trevix Rivu received an incomplete conversation record.";

// The host-side turn calls against scripted callables: what they send, and how they read answers.
class ConversationTurnCallsTest : public test::ConversationBackendTest {
 protected:
  void SetUp() override {
    ConversationBackendTest::SetUp();
    signIn("alice");
    gateway = makeGateway(withScriptedCallables());
  }

  static Value entry() {
    return Value{{"organizationId", "org1"},
                 {"projectId", "proj1"},
                 {"conversationId", "project"},
                 {"messageId", "m1"},
                 {"accountId", "alice"},
                 {"body", " Hi "},
                 {"createdAtIso8601", "2026-01-02T03:04:05.000Z"},
                 {"createdAtMillis", 1},
                 {"conversationGeneration", 2}};
  }

  static Value leaseAnswer() {
    return Value{{"available", true},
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
                 {"leaseExpiresAtIso8601", "2026-01-02T04:00:00+01:00"}};
  }

  static RivuProjectConversationTurnLease lease() {
    return *RivuProjectConversationTurnLease::decodeOptional(leaseAnswer());
  }

  static std::vector<std::string> keysOf(const Value& map) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : map.items()) keys.push_back(key);
    return keys;
  }

  const Value& lastPayload() const { return callables->calls.back().payload; }

  const RivuHostLaunchIdentity identity{"host-1", "session-1", "proof-1"};
  std::shared_ptr<RivuProjectConversationGatewayImpl> gateway;
};

TEST_F(ConversationTurnCallsTest, AWorkSignalDecodesToItsClaimFieldsOrToNothing) {
  struct Case {
    const char* name;
    std::function<std::optional<std::string>()> signal;
    bool decodes;
  };
  const auto with = [](const char* key, Value value) {
    Value changed = entry();
    changed[key] = std::move(value);
    return std::optional<std::string>(changed.dump());
  };
  const Case cases[] = {
      {"absent", [] { return std::optional<std::string>(); }, false},
      {"blank", [] { return std::optional<std::string>("  \n"); }, false},
      {"not JSON", [] { return std::optional<std::string>("{nope"); }, false},
      {"a list", [] { return std::optional<std::string>("[1, 2]"); }, false},
      {"generation -1", [&] { return with("conversationGeneration", -1); }, false},
      {"generation 2.5", [&] { return with("conversationGeneration", 2.5); }, false},
      {"project of 161", [&] { return with("projectId", std::string(161, 'p')); }, false},
      {"project with a slash", [&] { return with("projectId", "a/b"); }, false},
      {"blank creation time", [&] { return with("createdAtIso8601", "  "); }, false},
      {"no message", [&] { return with("messageId", nullptr); }, false},
      {"generation 0", [&] { return with("conversationGeneration", 0); }, true},
      {"whole", [] { return std::optional<std::string>(entry().dump()); }, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RivuProjectConversationGatewayImpl::decodeWorkSignal(c.signal()).has_value(),
              c.decodes)
        << c.name;
  }

  Value given = entry();
  given["requestedProvider"] = "  claude ";
  given["attachments"] = Value::array({Value{{"id", "a1"}}});
  given["targetSketchId"] = "s1";
  const Value claim = *RivuProjectConversationGatewayImpl::decodeWorkSignal(given.dump());
  EXPECT_THAT(keysOf(claim), ElementsAre("organizationId", "projectId", "conversationId",
                                         "messageId", "targetTicketId", "messageBody",
                                         "messageAttachments", "messageCreatedAtIso8601",
                                         "expectedConversationGeneration", "requestedProvider"));
  EXPECT_TRUE(claim.at("targetTicketId").is_null());
  EXPECT_EQ(claim.at("messageBody"), " Hi ");
  EXPECT_EQ(claim.at("requestedProvider"), "claude");
  EXPECT_EQ(claim.at("expectedConversationGeneration"), 2);
  // A list kept as the realtime tree may give it (a map) is no list.
  given["attachments"] = Value{{"0", Value{{"id", "a1"}}}};
  given["requestedProvider"] = "   ";
  const Value plain = *RivuProjectConversationGatewayImpl::decodeWorkSignal(given.dump());
  EXPECT_FALSE(plain.contains("messageAttachments"));
  EXPECT_FALSE(plain.contains("requestedProvider"));
}

TEST_F(ConversationTurnCallsTest, AClaimAsksForASessionBoundLeaseKeyedByMessageOrByLaunch) {
  callables->script("claimProjectConversationTurn", [](const Value&) {
    return Value{{"available", false}};
  });
  EXPECT_FALSE(runTask(gateway->claimNextTurn({"org1/proj1/project/t1"}, identity, "[]")));
  EXPECT_THAT(keysOf(lastPayload()), ElementsAre("sessionBoundLease", "conversationScopedLease",
                                                 "excludedConversationScopes", "hostId",
                                                 "sessionId", "hostProof", "idempotencyKey"));
  EXPECT_EQ(lastPayload().at("idempotencyKey"), "conversation-recovery:session-1");
  EXPECT_EQ(lastPayload().at("excludedConversationScopes"),
            Value::array({"org1/proj1/project/t1"}));
  EXPECT_EQ(lastPayload().at("hostProof"), "proof-1");

  EXPECT_FALSE(runTask(gateway->claimNextTurn({}, identity, entry().dump())));
  EXPECT_EQ(lastPayload().at("idempotencyKey"), "conversation:session-1:m1");
  EXPECT_EQ(lastPayload().at("messageId"), "m1");
  EXPECT_EQ(lastPayload().at("expectedConversationGeneration"), 2);

  // A launch without a proof sends nothing.
  const std::size_t sent = callables->calls.size();
  const RivuHostLaunchIdentity unproven("host-1", "session-1", "");
  EXPECT_THAT(gateway->claimNextTurn({}, unproven, std::nullopt),
              FailsWithCode("invalid_state",
                            "This Mac launch predates host-proof enrollment and must restart."));
  EXPECT_EQ(callables->calls.size(), sent);
}

TEST_F(ConversationTurnCallsTest, TheClaimAnswerDecodesToALeaseNothingOrARefusal) {
  const RivuProjectConversationTurnLease decoded = lease();
  EXPECT_EQ(decoded.fence, 3);
  EXPECT_EQ(decoded.expiresAt.toIso8601(), "2026-01-02T03:00:00.000Z");
  EXPECT_EQ(decoded.repositoryId, "");
  EXPECT_FALSE(decoded.sessionBoundLease);
  EXPECT_FALSE(decoded.attachmentPaths);
  EXPECT_FALSE(decoded.workPolicy);

  struct Case {
    const char* name;
    Value changes;                      // null removes the key
    std::optional<std::int64_t> fence;  // of a lease; absent for data-loss
  };
  const Case cases[] = {
      {"fence 4.9", Value{{"fence", 4.9}}, 4},
      {"fence 0", Value{{"fence", 0}}, std::nullopt},
      {"fence as text", Value{{"fence", "3"}}, std::nullopt},
      {"no expiry", Value{{"leaseExpiresAtIso8601", nullptr}}, std::nullopt},
      {"expiry not a date", Value{{"leaseExpiresAtIso8601", "soon"}}, std::nullopt},
      {"blank token", Value{{"leaseToken", "  "}}, std::nullopt},
      {"empty body", Value{{"messageBody", ""}}, std::nullopt},
      {"body not text", Value{{"messageBody", 5}}, std::nullopt},
      {"empty body with an attachment",
       Value{{"messageBody", ""},
             {"messageAttachments",
              Value::array({Value{{"id", "a1"}, {"url", "u"}, {"name", "a.png"}},
                            Value{{"nope", true}}, 7})}},
       3},
  };
  for (const Case& c : cases) {
    Value answer = leaseAnswer();
    for (const auto& [key, value] : c.changes.items()) {
      if (value.is_null()) {
        answer.erase(key);
      } else {
        answer[key] = value;
      }
    }
    if (c.fence) {
      const auto decodedCase = RivuProjectConversationTurnLease::decodeOptional(answer);
      ASSERT_TRUE(decodedCase) << c.name;
      EXPECT_EQ(decodedCase->fence, *c.fence) << c.name;
    } else {
      EXPECT_THAT([&] { RivuProjectConversationTurnLease::decodeOptional(answer); },
                  ThrowsCode("data-loss", kIncomplete))
          << c.name;
    }
  }

  // An optional value of another kind is a type error, not a lost record.
  Value mistyped = leaseAnswer();
  mistyped["serviceTier"] = 5;
  EXPECT_THAT([&] { RivuProjectConversationTurnLease::decodeOptional(mistyped); },
              ThrowsCode("invalid_record"));

  struct Refusal {
    Value answer;
    const char* code;  // nullptr: no work
    const char* message;
  };
  const Refusal refusals[] = {
      {Value{{"available", false}, {"disposition", "finished"}, {"deferred", true}},
       "conversation-work-retired", "This accepted message no longer needs a provider turn."},
      {Value{{"available", false}, {"retired", true}, {"reason", "Gone."}},
       "conversation-work-retired", "Gone."},
      {Value{{"available", false}, {"deferred", true}}, "conversation-work-deferred",
       "This thread is waiting for its active turn or control."},
      {Value{{"available", "true"}, {"deferred", "true"}}, nullptr, nullptr},
      {Value{{"available", false}}, nullptr, nullptr},
  };
  for (const Refusal& r : refusals) {
    if (r.code) {
      EXPECT_THAT([&] { RivuProjectConversationTurnLease::decodeOptional(r.answer); },
                  ThrowsCode(r.code, r.message))
          << r.answer.dump();
    } else {
      EXPECT_FALSE(RivuProjectConversationTurnLease::decodeOptional(r.answer)) << r.answer.dump();
    }
  }
}

TEST_F(ConversationTurnCallsTest, CallsUnderALeaseCarryItsPayloadAndTheirOwnKeys) {
  for (const char* name : {"completeProjectConversationTurn", "failProjectConversationTurn",
                           "releaseProjectConversationTurn", "publishProjectConversationMessages",
                           "publishRunMessages", "recordProjectConversationActionOutcome"}) {
    callables->script(name, [](const Value&) { return Value::object(); });
  }
  RivuProjectConversationTurnLease held = lease();
  held.targetTicketId = "t1";
  runTask(gateway->releaseTurn(identity, held, RivuConversationTurnRelease{}));
  EXPECT_THAT(
      keysOf(lastPayload()),
      ElementsAre("organizationId", "projectId", "conversationId", "messageId", "hostId",
                  "sessionId", "hostProof", "leaseToken", "fence", "conversationScopedLease",
                  "targetTicketId", "provider", "model", "handoffSummary"));
  EXPECT_EQ(lastPayload().at("fence"), 3);
  EXPECT_EQ(lastPayload().at("targetTicketId"), "t1");
  EXPECT_TRUE(lastPayload().at("model").is_null());

  RivuConversationTurnCompletion completion;
  completion.body = "Done";
  callables->script("completeProjectConversationTurn", [](const Value&) {
    return Value{{"id", "r1"},
                 {"organizationId", "org1"},
                 {"projectId", "proj1"},
                 {"conversationId", "project"},
                 {"body", "Done"}};
  });
  EXPECT_EQ(runTask(gateway->completeTurn(identity, held, completion)).id, "r1");
  EXPECT_TRUE(lastPayload().at("assistantMessages").is_null());
  EXPECT_EQ(lastPayload().at("body"), "Done");

  runTask(gateway->publishAssistantMessages("exec-1", identity, {}, "codex", held, std::nullopt));
  EXPECT_EQ(callables->calls.back().name, "publishProjectConversationMessages");
  EXPECT_EQ(lastPayload().at("assistantMessages"), Value::array());

  // Under a run lease: the run's payload, even for a lease of another session.
  RivuRunLease run;
  run.organizationId = "org1";
  run.runId = "run-1";
  run.sessionId = "another-session";
  run.leaseToken = "run-token";
  run.fence = 7;
  const std::vector<RivuAssistantMessage> one = {RivuAssistantMessage{.id = "a1", .sequence = 1}};
  runTask(
      gateway->publishAssistantMessages("exec-2", identity, one, std::nullopt, std::nullopt, run));
  EXPECT_EQ(callables->calls.back().name, "publishRunMessages");
  EXPECT_THAT(keysOf(lastPayload()),
              ElementsAre("organizationId", "runId", "hostId", "sessionId", "hostProof",
                          "leaseToken", "fence", "executionId", "provider", "assistantMessages"));
  EXPECT_THAT(keysOf(lastPayload().at("assistantMessages").at(0)),
              ElementsAre("id", "sequence", "text", "phase", "completed"));

  RivuConversationActionOutcome rejected;
  rejected.actionId = "rejected_abc";
  runTask(gateway->recordActionOutcome(identity, held, rejected));
  EXPECT_EQ(lastPayload().at("outcome"), "rejected");
}

TEST_F(ConversationTurnCallsTest, CallsThatCannotBeMadeSendNothing) {
  callables->script("failProjectConversationTurn", [](const Value&) { return Value::array({1}); });
  callables->script("completeProjectConversationTurn", [](const Value&) {
    return Value{{"body", "no identity"}};
  });

  RivuProjectConversationTurnLease earlier = lease();
  earlier.sessionId = "session-0";
  EXPECT_THAT(gateway->failTurn(identity, earlier, RivuConversationTurnFailure{}),
              FailsWithCode("lease-session-mismatch",
                            "This conversation turn belongs to another Mac session."));
  EXPECT_THAT(
      gateway->publishAssistantMessages("exec-1", identity, {}, "codex", std::nullopt,
                                        std::nullopt),
      FailsWithCode("invalid_argument", "Assistant history requires one exact execution lease."));
  EXPECT_THAT(
      gateway->publishAssistantMessages("exec-1", identity, {}, "codex", lease(), RivuRunLease{}),
      FailsWithCode("invalid_argument"));
  RivuConversationQueuedTicketCompletion queued;
  queued.acceptedTicketId = "a/b";
  EXPECT_THAT(gateway->completeQueuedTicketTurn(identity, lease(), queued),
              FailsWithCode("invalid-argument"));
  EXPECT_THAT([] { RivuProjectConversationGatewayImpl::requiredValue("  ", "actionId"); },
              ThrowsCode("invalid-argument", "actionId is required."));
  EXPECT_EQ(RivuProjectConversationGatewayImpl::requiredValue(" a1 ", "actionId"), "a1");
  EXPECT_TRUE(callables->calls.empty());

  // The answer must be a map even where it is ignored; a message must say whose it is.
  EXPECT_THAT(gateway->failTurn(identity, lease(), RivuConversationTurnFailure{}),
              FailsWithCode("data-loss", kIncomplete));
  EXPECT_THAT(gateway->completeTurn(identity, lease(), RivuConversationTurnCompletion{}),
              FailsWithCode(::testing::_, HasSubstr("identity is missing")));
}

}  // namespace
}  // namespace trevix

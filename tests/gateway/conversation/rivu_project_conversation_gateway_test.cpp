/*
 * Exercises the project conversation gateway and its callable layer against an embedded backend
 * whose callables are scripted. The fixture builds both objects over one shared set of registries,
 * and a test signs in an account before it expects calls or references to succeed. Callable tests
 * script an answer or a throw, run a small coroutine to completion, and inspect the foundation
 * exception or record that comes out. The remaining tests check reference paths and stream keys,
 * feed a stream by hand, or call static normalizers directly.
 */
#include "gateway/conversation/rivu_project_conversation_gateway_impl.h"

#include "backend/api/backend_error.h"
#include "backend/contract/conversation_callables.h"
#include "gateway/conversation/rivu_conversation_calls.h"
#include "gateway/conversation/rivu_project_conversation_registries.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "support/embedded_backend_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace trevix {
namespace {

using test::foundationFailure;
using test::runTask;

class ConversationGatewayTest : public test::EmbeddedBackendTest {
 protected:
  // Every gateway made within one test shares the fixture's registries, so a second gateway
  // differs from the first only as an object, not in the registries it works on.
  std::shared_ptr<RivuProjectConversationGatewayImpl> makeGateway() {
    return std::make_shared<RivuProjectConversationGatewayImpl>(withScriptedCallables(),
                                                                registries);
  }

  std::shared_ptr<RivuConversationCalls> makeCalls() {
    return std::make_shared<RivuConversationCalls>(withScriptedCallables(), registries);
  }

  // The fixed request behind each scripted call. Its toMap() form is also the expected payload in
  // the echo check, so changing a field here changes both sides of that comparison together.
  static contract::ControlProjectConversation::Request controlRequest() {
    return {.address = {.organizationId = "o", .projectId = "p", .conversationId = "project"},
            .action = "stop",
            .idempotencyKey = "key"};
  }

  // The answer's record as it came.
  static QCoro::Task<Value> invokeEcho(std::shared_ptr<RivuConversationCalls> calls) {
    // The shared pointer is taken by value, so the coroutine frame holds its own reference and the
    // calls object stays alive across the co_await. The string passed here is the operation name
    // that translated failures must report.
    const contract::ControlProjectConversation::Answer answer =
        co_await calls->call<contract::ControlProjectConversation>(controlRequest(),
                                                                   "control-project-conversation");
    co_return answer.record;
  }

  // Built from the base fixture's clock, which exists by then because base classes are constructed
  // before members. GoogleTest creates a new fixture for each test, so no registry state carries
  // over from one test to another.
  std::shared_ptr<RivuProjectConversationRegistries> registries =
      std::make_shared<RivuProjectConversationRegistries>(clock);
};

TEST_F(ConversationGatewayTest, TheAccountKeysStreamsAndSignedOutCallersAreRefused) {
  auto gateway = makeGateway();
  auto calls = makeCalls();
  // Asking for the account id while signed out must throw rather than return an empty id.
  const auto signedOut = foundationFailure([&] { gateway->currentAccountId(); });
  EXPECT_EQ(signedOut.code(), "unauthenticated");
  EXPECT_EQ(signedOut.operation(), "project-conversation");
  EXPECT_EQ(signedOut.message(), "Sign in to use project chat.");
  EXPECT_EQ(foundationFailure([&] { runTask(invokeEcho(calls)); }).code(), "unauthenticated");
  // The refusal has to come before the backend is reached: the attempt above leaves no recorded
  // call.
  EXPECT_TRUE(callables->calls.empty());

  signIn("alice");
  // The conversation id is trimmed before it enters the path, so " project " ends up as the
  // segment "project".
  const DocumentReference conversation = gateway->conversationReference(" project ", "o", "p");
  EXPECT_EQ(conversation.path(), "ostrel/v2/organizations/o/projects/p/conversations/project");
  EXPECT_EQ(gateway->messagesReference("c1", "o", "p").path(),
            "ostrel/v2/organizations/o/projects/p/conversations/c1/messages");
  const std::string key = gateway->documentStreamKey(conversation);
  // The account id is part of the key, so two accounts watching the same document do not share a
  // stream key. For alice it is the "[DEFAULT]/(default)/alice/" prefix followed by the document
  // path.
  EXPECT_EQ(key, "[DEFAULT]/(default)/alice/" + conversation.path());
  // A separate gateway yields the same key, so the key depends on account and document, not on the
  // gateway instance.
  EXPECT_EQ(makeGateway()->documentStreamKey(conversation), key);

  signIn("bob");
  EXPECT_NE(gateway->documentStreamKey(conversation), key);
  // Bob is signed in here, so the failure comes from the id itself: a slash would add a path
  // segment. The operation names the offending argument.
  EXPECT_EQ(foundationFailure([&] { gateway->conversationReference("a/b", "o", "p"); }).operation(),
            "validate-conversationId");
}

TEST_F(ConversationGatewayTest, CallableFailuresSpeakTheConversationVocabulary) {
  signIn("alice");
  auto calls = makeCalls();
  // Each row pairs a raw callable failure with its translation. A recognised reason in the details
  // replaces the code, while an unknown one such as "something-else" leaves "failed-precondition"
  // in place. A message with text is trimmed and kept; an empty or blank one, like "   " for
  // "aborted", gives way to the fixed sentence for the resulting code.
  const struct {
    std::string code;
    std::string message;
    Value details;
    std::string expectedCode;
    std::string expectedMessage;
  } cases[] = {
      {"failed-precondition", "", Value{{"reason", "selected-agent-backend-unavailable"}},
       "selected-agent-backend-unavailable",
       "The selected AI provider is unavailable. Choose another AI mode or make that provider "
       "ready on this Mac."},
      {"failed-precondition", "  Handed off.  ", Value{{"reason", "ticket-handoff"}},
       "ticket-handoff", "Handed off."},
      {"failed-precondition", "", Value{{"reason", "something-else"}}, "failed-precondition",
       "This project conversation is not ready for that action."},
      {"aborted", "   ", nullptr, "aborted",
       "This conversation moved to another host. Trevix Rivu will refresh it."},
      {"resource-exhausted", "Busy right now.", nullptr, "resource-exhausted", "Busy right now."},
      {"internal", "", nullptr, "internal",
       "Trevix Rivu could not update this project conversation."},
  };
  for (const auto& c : cases) {
    // The explicit return type is needed because a lambda that only throws would otherwise be
    // deduced as returning void. The row is captured by copy, so the script does not depend on the
    // loop variable.
    callables->script("controlProjectConversation", [c](const Value&) -> Value {
      throw CallableError(c.code, c.message, c.details);
    });
    const auto error = foundationFailure([&] { runTask(invokeEcho(calls)); });
    EXPECT_EQ(error.code(), c.expectedCode);
    EXPECT_EQ(error.operation(), "control-project-conversation");
    EXPECT_EQ(error.message(), c.expectedMessage);
    // The original callable error must remain reachable as the cause after its code and message
    // have been replaced.
    EXPECT_TRUE(test::errorAs<CallableError>(error.cause()));
  }
}

TEST_F(ConversationGatewayTest, OnlyMapAnswersAreDecoded) {
  signIn("alice");
  auto calls = makeCalls();
  // A list, a text and a null each stand for an answer that is not a map; all three must fail as
  // "data-loss" before a record is returned.
  for (const Value& answer : {Value{1, 2}, Value("text"), Value(nullptr)}) {
    callables->script("controlProjectConversation", [answer](const Value&) { return answer; });
    const auto error = foundationFailure([&] { runTask(invokeEcho(calls)); });
    EXPECT_EQ(error.code(), "data-loss");
    EXPECT_EQ(error.message(), "Trevix Rivu received an incomplete conversation record.");
  }
  // Echoing the payload under "got" checks both directions at once: the request goes out exactly
  // as its toMap() form, and a map answer comes back unaltered.
  callables->script("controlProjectConversation", [](const Value& payload) {
    return Value{{"got", payload}};
  });
  EXPECT_EQ(runTask(invokeEcho(calls)), (Value{{"got", controlRequest().toMap()}}));
  // A failure that is no callable's nor the contract's passes unchanged.
  callables->script("controlProjectConversation",
                    [](const Value&) -> Value { throw std::invalid_argument("bad record"); });
  EXPECT_THROW(runTask(invokeEcho(calls)), std::invalid_argument);
}

TEST_F(ConversationGatewayTest, StreamsTranslateBackendErrorsOnly) {
  StreamController<int> source(StreamKind::Broadcast);
  std::vector<std::string> seen;
  StreamSubscription listening =
      RivuConversationCalls::protectStream("observe-project-conversation", source.stream())
          .listen([&seen](int v) { seen.push_back(std::to_string(v)); },
                  [&seen](std::exception_ptr e) {
                    // Rethrowing inside the helper turns the stored exception pointer back into a
                    // typed foundation exception, so its three parts can be flattened into one
                    // comparable string.
                    const auto f = foundationFailure([&] { std::rethrow_exception(e); });
                    seen.push_back(f.code() + " " + f.operation() + " " + f.message());
                  });
  source.add(1);
  source.addError(std::make_exception_ptr(BackendError("permission-denied", "raw")));
  // This error is already in foundation form, so it must keep its own operation instead of taking
  // "observe-project-conversation". It also arrives after an earlier error, which shows that the
  // first one does not end the subscription.
  source.addError(std::make_exception_ptr(
      RivuFoundationException("not-found", "project-conversation", "Already converted.")));
  // The list is compared straight after the adds with no waiting in between, so events must have
  // been delivered, in order, by this point.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "1",
                      "permission-denied observe-project-conversation You no longer have access "
                      "to this project conversation.",
                      "not-found project-conversation Already converted."}));
}

TEST_F(ConversationGatewayTest, StoredTimestampsGetTheirTextTwins) {
  const Instant at = Instant::fromMicrosecondsSinceEpoch(1'767'323'045'678'000);
  // Adds 123 microseconds to a whole millisecond, so the text twin must grow from ".678Z" to
  // ".678123Z" rather than drop the extra digits.
  const Instant precise = at + Duration(123);
  const DocumentData normalized = RivuProjectConversationGatewayImpl::normalizeTimestamps({
      {"createdAt", BackendValue(at)},
      {"updatedAt", BackendValue(precise)},
      {"claimedAt", BackendValue(at)},
      {"claimedAtIso8601", BackendValue("2020-01-01T00:00:00.000Z")},
      {"failedAt", BackendValue(at)},
      {"failedAtIso8601", BackendValue("")},
      {"openedAt", BackendValue("not a timestamp")},
      {"startedAt", BackendValue(at)},
  });
  EXPECT_EQ(normalized.at("createdAtIso8601"), BackendValue("2026-01-02T03:04:05.678Z"));
  EXPECT_EQ(normalized.at("updatedAtIso8601"), BackendValue("2026-01-02T03:04:05.678123Z"));
  // An existing non-empty twin wins over the timestamp: the 2020 text stays although claimedAt is
  // in 2026. An empty twin counts as absent, so failedAtIso8601 is filled in.
  EXPECT_EQ(normalized.at("claimedAtIso8601"), BackendValue("2020-01-01T00:00:00.000Z"));
  EXPECT_EQ(normalized.at("failedAtIso8601"), BackendValue("2026-01-02T03:04:05.678Z"));
  // Two different reasons for no twin: openedAt holds text rather than a timestamp, while
  // startedAt holds a real timestamp but its field name is not one that gets converted.
  EXPECT_FALSE(normalized.contains("openedAtIso8601"));
  EXPECT_FALSE(normalized.contains("startedAtIso8601"));

  EXPECT_EQ(RivuProjectConversationGatewayImpl::normalizedOptional("  codex "), "codex");
  // Blank text collapses to nullopt, so callers see one form of "no value" whether the input was
  // spaces or missing.
  EXPECT_EQ(RivuProjectConversationGatewayImpl::normalizedOptional("   "), std::nullopt);
  EXPECT_EQ(RivuProjectConversationGatewayImpl::normalizedOptional(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace trevix

/*
 * Runs the callable functions client against an embedded functions server over an in-process
 * transport, with a manual clock and a temp folder behind them. A test registers handlers on the
 * server, gets a client for a uid, runs the call as a task and checks the returned Value or the
 * CallableError. Handlers have to be registered before the call that names them, because an
 * unknown name fails with not-found. Two tests also call the server directly with a uid, without
 * client or token, and the last test checks the idempotency key rule on its own.
 */
#include "backend/embedded/client/embedded_callable_functions.h"

#include "backend/api/backend_error.h"
#include "backend/api/callable_error.h"
#include "backend/contract/callable.h"
#include "backend/contract/contract_fields.h"
#include "base/field_writer.h"
#include "backend/embedded/in_process/in_process_service_transport.h"
#include "backend/embedded/server/embedded_auth_server.h"
#include "backend/embedded/server/embedded_functions_server.h"
#include "backend/embedded/server/embedded_storage_server.h"
#include "backend/embedded/server/idempotency_ledger.h"
#include "base/async/future.h"
#include "base/async/launch.h"
#include "base/clock.h"
#include "support/error_matchers.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

namespace trevix {
namespace {

using test::FailsWithCode;
using test::runTask;
using test::spinUntil;
using ::testing::AllOf;
using ::testing::Property;

// A callable failure with these code, message and details.
template <typename Message, typename Details>
auto throwsCallableError(std::string code, Message message, Details details) {
  // Each of message and details may be a plain value or a matcher, as the not-found case shows by
  // passing a wildcard for the message. Throws invokes its argument, so callers wrap runTask in a
  // lambda, while FailsWithCode is handed the task itself.
  return ::testing::Throws<CallableError>(AllOf(Property(&CallableError::code, code),
                                                Property(&CallableError::message, message),
                                                Property(&CallableError::details, details)));
}

// Lets a plain lambda serve as a handler for a ready value. The value is taken by copy into the
// coroutine frame, so it does not depend on the request, which is gone once the lambda returns.
QCoro::Task<Value> answer(Value value) {
  co_return value;
}

// A contract callable: an identifier in, the signed-in caller and the identifier out.
struct WhoHoldsRun {
  static constexpr std::string_view kName = "whoHoldsRun";
  struct Request {
    std::string runId;
    Value toMap() const { return FieldWriter(1).text("runId", runId).take(); }
    // Reading the request is also its validation: identifierField trims, so " run-1 " becomes
    // "run-1", and it refuses "a/b" with an error that names the path payload.runId.
    static Request fromMap(const Value& map) {
      return Request{.runId = contract::identifierField(contract::payloadReader(map), "runId")};
    }
  };
  struct Answer {
    std::string runId;
    std::string holder;
    Value toMap() const { return FieldWriter(2).text("runId", runId).text("holder", holder).take(); }
    static Answer fromMap(const Value& map) {
      const FieldReader r = contract::answerReader(map);
      return Answer{.runId = r.requiredText("runId"), .holder = r.requiredText("holder")};
    }
  };
};

// Members are built in the order they are declared: the folder and the clock come before the
// servers that take them, and the servers before the transport that joins them. Moving a line up
// can hand over something not yet constructed.
class FunctionsTest : public ::testing::Test {
 protected:
  // With a uid, the client carries a session token that the auth server really issued through a
  // custom token sign-in. Without one the token stays empty and the handler sees no uid. The token
  // is captured by value, so a client keeps the identity it was made with.
  std::unique_ptr<EmbeddedCallableFunctions> client(std::optional<std::string> uid) {
    std::optional<std::string> token;
    if (uid) token = auth->signInWithCustomToken(auth->createCustomToken(*uid)).sessionToken;
    return std::make_unique<EmbeddedCallableFunctions>(
        transport, [token] { return token; }, clock);
  }

  test::TempDir folder;
  ManualClock clock;
  std::shared_ptr<EmbeddedAuthServer> auth = std::make_shared<EmbeddedAuthServer>(
      ":memory:", AuthTokenSigner(std::string(32, 'k')), clock);
  // The database is a file in the temp folder and not in memory, so that a second server can be
  // opened on it later and find the stored answers.
  std::shared_ptr<EmbeddedFunctionsServer> server =
      std::make_shared<EmbeddedFunctionsServer>((folder / "functions.sqlite").string());
  std::shared_ptr<ServiceTransport> transport = std::make_shared<InProcessServiceTransport>(
      auth, std::make_shared<EmbeddedStorageServer>(":memory:", folder / "storage", clock), server);
};

TEST_F(FunctionsTest, HandlersAnswerAnyValueForTheVerifiedCaller) {
  // Returns what reached the handler, with a missing uid turned into null so that a call without a
  // token can be told apart from a verified one.
  server->registerHandler("echo", [](CallableRequest request) {
    return answer(Value{{"name", request.name},
                        {"data", request.data},
                        {"uid", request.uid ? Value(*request.uid) : Value(nullptr)}});
  });
  server->registerHandler("list", [](CallableRequest) { return answer(Value{1, "two", 3.5}); });
  server->registerHandler("nothing", [](CallableRequest) { return answer(nullptr); });

  auto alice = client("alice");
  const Value echoed = runTask(alice->call("echo", Value{{"k", 1}}));
  EXPECT_EQ(echoed, (Value{{"name", "echo"}, {"data", {{"k", 1}}}, {"uid", "alice"}}));
  // The temporary client lives until the end of the full expression, so it outlasts the task that
  // runTask waits for.
  EXPECT_EQ(runTask(client(std::nullopt)->call("echo", nullptr))["uid"], nullptr);
  EXPECT_EQ(runTask(alice->call("list", nullptr)), (Value{1, "two", 3.5}));
  EXPECT_EQ(runTask(alice->call("nothing", nullptr)), nullptr);

  // A token the auth server did not issue is refused outright. It is not treated as no token at
  // all, with which the same handler answers and reports a null uid.
  auto forged = std::make_unique<EmbeddedCallableFunctions>(
      transport, [] { return std::optional<std::string>("v1.e30.AAAA"); }, clock);
  EXPECT_THAT(forged->call("echo", nullptr), FailsWithCode<CallableError>("unauthenticated"));
}

TEST_F(FunctionsTest, FailuresCarryCodeMessageAndDetails) {
  // With no co_return or co_await in its body this lambda is no coroutine, so the error leaves the
  // handler call itself before any task exists. It must still reach the caller with code, message
  // and details intact.
  server->registerHandler("refuse", [](CallableRequest) -> QCoro::Task<Value> {
    throw CallableError("failed-precondition", "The ticket is active.",
                        Value{{"reason", "active-ticket-deletion"}});
  });
  // A BackendError thrown by a handler arrives at the client as a CallableError with the matching
  // code.
  server->registerHandler("backend", [](CallableRequest) -> QCoro::Task<Value> {
    throw backendError(backend_code::kPermissionDenied, "No access.");
  });
  // An exception of any other type reaches the caller with "internal" as both code and message, so
  // the text in what() stays on the server.
  server->registerHandler("crash", [](CallableRequest) -> QCoro::Task<Value> {
    throw std::runtime_error("secret internals");
  });
  auto caller = client("alice");

  EXPECT_THAT([&] { runTask(caller->call("refuse", nullptr)); },
              throwsCallableError("failed-precondition", "The ticket is active.",
                                  Value{{"reason", "active-ticket-deletion"}}));
  EXPECT_THAT(caller->call("backend", nullptr), FailsWithCode<CallableError>("permission-denied"));
  EXPECT_THAT(caller->call("crash", nullptr), FailsWithCode<CallableError>("internal", "internal"));
  EXPECT_THAT([&] { runTask(caller->call("noSuchCallable", nullptr)); },
              throwsCallableError("not-found", ::testing::_, Value(nullptr)));
}

TEST_F(FunctionsTest, ContractCallablesReadTheirPayloadAndRefuseABreachWithItsPath) {
  // Installs a typed callable through the registry, where the handler gets a parsed Request and
  // returns an Answer instead of handling raw values.
  server->install([](FunctionRegistry& registry) {
    registry.addCallable<WhoHoldsRun>(
        [](ServerContext& context, WhoHoldsRun::Request request) {
          return WhoHoldsRun::Answer{.runId = request.runId, .holder = context.requireAccount()};
        },
        CallableOptions{.signedIn = true});
  });
  auto alice = client("alice");
  const Value answered = runTask(alice->call("whoHoldsRun", Value{{"runId", " run-1 "}}));
  EXPECT_EQ(WhoHoldsRun::Answer::fromMap(answered).holder, "alice");
  EXPECT_EQ(answered["runId"], "run-1");

  // The refusal names the exact field, payload.runId. For a payload that is no map at all, as in
  // the next check, the path is just payload.
  EXPECT_THAT(alice->call("whoHoldsRun", Value{{"runId", "a/b"}}),
              FailsWithCode<CallableError>("invalid-argument",
                                           "expected an identifier at payload.runId"));
  EXPECT_THAT(alice->call("whoHoldsRun", Value::array()),
              FailsWithCode<CallableError>("invalid-argument", "expected map at payload"));
  // A stranger is refused as one before anything is said about the payload.
  EXPECT_THAT(client(std::nullopt)->call("whoHoldsRun", Value::array()),
              FailsWithCode<CallableError>("unauthenticated"));
}

TEST_F(FunctionsTest, ACallWithoutAnAnswerEndsAfterItsTimeOut) {
  Completer<Value> never;
  server->registerHandler("hang", [never](CallableRequest) -> QCoro::Task<Value> {
    co_return co_await never.future();
  });
  auto caller = client("alice");
  // The same steps run for the default limit and for a shorter one given by the caller, which
  // shows that the option is really used.
  for (const Duration timeout : {CallOptions::kDefaultTimeout, Duration(std::chrono::seconds(5))}) {
    // Stays empty while the call is pending. A call that returns normally would set "no error", so
    // all three outcomes can be told apart.
    std::optional<std::string> code;
    auto call = [&caller, &code, timeout]() -> QCoro::Task<void> {
      try {
        const CallOptions options{timeout};
        QCoro::Task<Value> pending = caller->call("hang", nullptr, options);
        co_await std::move(pending);
        code = "no error";
      } catch (const CallableError& error) {
        code = error.code();
      }
    };
    launch(call, "call");
    // The condition is never true, so this only runs the event loop for 20 ms of real time. The
    // call has to start its time-out on the manual clock before that clock moves, or the limit
    // would count from a later moment.
    spinUntil([] { return false; }, std::chrono::milliseconds(20));
    // Stops one millisecond short of the limit: for 5 s the clock moves 4999 ms and the call must
    // still be pending, then the last millisecond ends it.
    clock.advance(timeout - std::chrono::milliseconds(1));
    // Gives a time-out that fires too early the chance to show itself. Without this wait the check
    // below could pass simply because nothing had run yet.
    spinUntil([] { return false; }, std::chrono::milliseconds(20));
    EXPECT_FALSE(code);
    clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(spinUntil([&] { return code.has_value(); }));
    EXPECT_EQ(*code, "deadline-exceeded");
  }
  // The answer comes only after both calls have already ended with deadline-exceeded.
  never.complete(Value("late"));
}

TEST_F(FunctionsTest, IdempotentHandlersAnswerARepeatedKeyWithTheFirstAnswer) {
  int runs = 0;
  int failuresLeft = 1;
  server->registerIdempotentHandler("claim", [&](CallableRequest request) -> QCoro::Task<Value> {
    // The failure comes before runs is raised, so the run number in an answer counts only the work
    // that was completed.
    if (failuresLeft > 0) {
      --failuresLeft;
      throw CallableError("unavailable", "Try again.");
    }
    ++runs;
    co_return Value{{"run", runs}, {"for", request.data["subject"]}};
  });
  auto alice = client("alice");
  const Value first = Value{{"idempotencyKey", "claim:session-1:run-1"}, {"subject", "a"}};

  // A failure is not kept: the retry with the same key does the work.
  EXPECT_THAT(alice->call("claim", first), FailsWithCode<CallableError>("unavailable"));
  EXPECT_EQ(runTask(alice->call("claim", first)), (Value{{"run", 1}, {"for", "a"}}));
  // The replayed answer is the stored one with "idempotent" set to true, a field the first answer
  // does not have.
  EXPECT_EQ(runTask(alice->call("claim", first)),
            (Value{{"run", 1}, {"for", "a"}, {"idempotent", true}}));
  // The key is trimmed; another key or another caller is another request.
  Value padded = first;
  padded["idempotencyKey"] = "  claim:session-1:run-1 ";
  EXPECT_EQ(runTask(alice->call("claim", padded))["run"], 1);
  Value second = first;
  second["idempotencyKey"] = "claim:session-1:run-2";
  EXPECT_EQ(runTask(alice->call("claim", second))["run"], 2);
  // Keys are kept per caller: bob sends the very key alice used and still gets a new run, the
  // third.
  EXPECT_EQ(runTask(client("bob")->call("claim", first))["run"], 3);

  // The answers outlive the server.
  server = std::make_shared<EmbeddedFunctionsServer>((folder / "functions.sqlite").string());
  // If this handler ran, it would answer 4. The transport was built with the first server, so the
  // call below goes straight to the new one with the uid given by hand.
  server->registerIdempotentHandler("claim", [&](CallableRequest) -> QCoro::Task<Value> {
    ++runs;
    co_return Value{{"run", runs}};
  });
  EXPECT_EQ(runTask(server->call("claim", first, "alice"))["run"], 1);
  EXPECT_EQ(runs, 3);
}

TEST_F(FunctionsTest, OverlappingRequestsWithOneKeyRunOnce) {
  int runs = 0;
  Completer<void> release;
  server->registerIdempotentHandler("slow", [&](CallableRequest) -> QCoro::Task<Value> {
    // Counted before the wait, so a second entry would show up even while the first is still held
    // at the gate.
    ++runs;
    co_await release.future();
    co_return Value{{"run", runs}};
  });
  const Value payload{{"idempotencyKey", "slow-operation-0001"}};
  std::vector<Value> answers;
  for (int i = 0; i < 2; ++i) {
    auto call = [this, &answers, payload]() -> QCoro::Task<void> {
      QCoro::Task<Value> pending = server->call("slow", payload, "alice");
      answers.push_back(co_await std::move(pending));
    };
    launch(call, "call");
  }
  // Both requests need time to reach the server before the gate opens. Otherwise the first could
  // finish early and the second would be an ordinary replay, not an overlap.
  spinUntil([] { return false; }, std::chrono::milliseconds(20));
  release.complete();
  ASSERT_TRUE(spinUntil([&] { return answers.size() == 2; }));
  EXPECT_EQ(runs, 1);
  // The answer reads runs after the gate opens, so a second run that had already started would
  // make it 2.
  EXPECT_EQ(answers[0]["run"], 1);
  EXPECT_EQ(answers[1]["run"], 1);
}

// A valid key is text of 16 to 160 characters, with both ends included. Colons and hyphens are
// accepted, while an inner space, a slash or a hash is refused. A number is refused even with 17
// digits, as is a payload that lacks the field or is no map.
TEST(IdempotencyKeyTest, FollowsTheKeyRule) {
  const struct {
    Value payload;
    bool valid;
  } cases[] = {
      {Value{{"idempotencyKey", std::string(15, 'a')}}, false},
      {Value{{"idempotencyKey", std::string(16, 'a')}}, true},
      {Value{{"idempotencyKey", std::string(160, 'a')}}, true},
      {Value{{"idempotencyKey", std::string(161, 'a')}}, false},
      {Value{{"idempotencyKey", "queue:ticket-1:1700000000"}}, true},
      {Value{{"idempotencyKey", "queue:ticket 1:1700000000"}}, false},
      {Value{{"idempotencyKey", "queue/ticket-1/1700000000"}}, false},
      {Value{{"idempotencyKey", "queue#ticket-1#1700000000"}}, false},
      {Value{{"idempotencyKey", 12345678901234567}}, false},
      {Value{{"other", "queue:ticket-1:1700000000"}}, false},
      {Value("queue:ticket-1:1700000000"), false},
  };
  for (const auto& c : cases) {
    if (c.valid) {
      EXPECT_NO_THROW(requiredIdempotencyKey(c.payload)) << c.payload.dump();
    } else {
      // Each breach gives the same code and message, so the dumped payload is what tells which
      // case failed.
      EXPECT_THAT(
          [&] { requiredIdempotencyKey(c.payload); },
          test::ThrowsCode<CallableError>("invalid-argument", "The idempotency key is invalid."))
          << c.payload.dump();
    }
  }
}

}  // namespace
}  // namespace trevix

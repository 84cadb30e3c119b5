/*
 * Runs callables and a realtime trigger against an in-process server and checks what they leave in
 * its documents. The fixture opens one server with the handlers below and connects clients to it;
 * a call travels from the client to a handler, which reads and writes through its ServerContext,
 * and the test then reads the outcome from the server's own store. The run counter and the gate
 * are shared between tests and handlers: the first tells a replayed answer from a fresh run, the
 * second holds a handler between its read and its commit.
 */
#include "backend/embedded/server/server_context.h"

#include "backend/api/backend.h"
#include "backend/api/backend_error.h"
#include "backend/api/callable_error.h"
#include "backend/api/callable_functions.h"
#include "backend/api/document_store.h"
#include "backend/api/realtime_database.h"
#include "backend/embedded/in_process/embedded_backend.h"
#include "backend/embedded/server/embedded_auth_server.h"
#include "backend/embedded/server/embedded_document_server.h"
#include "backend/embedded/server/embedded_functions_server.h"
#include "base/async/future.h"
#include "base/clock.h"
#include "support/error_matchers.h"
#include "support/run_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace trevix {
namespace {

using test::runTask;
using test::spinUntil;

// Within one test, sending the same key again is what marks a call as a repeat. GoogleTest builds
// a new fixture, and so a new server, for each test, which is why one key can serve them all.
constexpr const char* kContextKey = "note-key-0000000001";

// A small family of callables and triggers, as the gateways' families are built.
struct NotesFamily {
  // Shared by addNote and countCalls. A run that fails still counts, while a call answered from
  // its idempotency record does not.
  int runs = 0;
  // Has to be set before the call is made, because the handler looks at it just once, right after
  // its read.
  std::optional<Completer<Value>> gate;  // when set, addNote waits for it after reading

  // The handlers keep a pointer to this object, so the family must stay in place and outlive the
  // server that runs them.
  FunctionModule module() {
    return [this](FunctionRegistry& registry) {
      registry.addCallable(
          "addNote",
          [this](ServerContext& context, Value data) -> QCoro::Task<Value> {
            // Counted before the first thing that can throw or suspend, so a test can watch for
            // the start of a run that is held at the gate.
            ++runs;
            const std::string& account = context.requireAccount();
            const std::string counter = "ostrel/v2/accounts/" + account + "/noteCounts/all";
            // Reading through the context ties the commit to this document: if the counter changes
            // before the handler's writes are committed, the call fails with "aborted".
            const std::optional<DocumentData> counted = context.get(counter);
            if (gate) co_await gate->future();
            // A missing counter means no notes yet, so the first note gets 1 and the id n1; a
            // stored 5 would lead to n6.
            const std::int64_t count = counted ? counted->at("n").asInteger() + 1 : 1;
            const std::string id = "n" + std::to_string(count);
            // Both writes wait in the context until the handler has finished, so neither the note
            // nor the counter is visible if it throws.
            context.set("ostrel/v2/accounts/" + account + "/notes/" + id,
                        {{"text", data.value("text", "")},
                         {"at", context.clock().now().microsecondsSinceEpoch()}});
            context.set(counter, {{"n", count}});
            // Checked after both writes have been queued, so an empty text exercises the dropping
            // of pending writes and not just an early refusal.
            if (data.value("text", "").empty()) {
              throw CallableError("invalid-argument", "A note needs a text.",
                                  Value{{"field", "text"}});
            }
            co_return Value{{"id", id}};
          },
          CallableOptions{true});
      // Asks for no account, so clients that did not sign in reach it too. The returned number is
      // the run count itself: a replay shows up as an old number, a fresh run as a new one.
      registry.addCallable(
          "countCalls",
          [this](ServerContext&, Value) -> QCoro::Task<Value> { co_return Value(++runs); },
          CallableOptions{true});
      // The backend turns each new ingress entry into a document of its own.
      registry.onRealtimeWrite(
          "ostrel/v2/conversation_ingress/{accountId}/{messageId}",
          [](ServerContext& context, std::string path, BackendValue value) -> QCoro::Task<void> {
            // The path is matched again to get its variables: for .../alice/m1, accountId is alice
            // and messageId is m1. The result is used without a check, so this pattern has to stay
            // the same as the one registered above.
            const auto segments =
                AccessRules::match("ostrel/v2/conversation_ingress/{accountId}/{messageId}", path);
            // A null value carries no body to copy; nothing is written then, and an inbox document
            // from an earlier write stays.
            if (!value.isNull()) {
              context.set("ostrel/v2/accounts/" + segments->at("accountId") + "/inbox/" +
                              segments->at("messageId"),
                          {{"text", value.asMap().at("body")}});
            }
            co_return;
          });
    };
  }
};

class ServerContextTest : public ::testing::Test {
 protected:
  // The family's module has to be in the configuration before the server opens, and the server has
  // to be open before a client can connect and sign in.
  ServerContextTest() {
    EmbeddedBackendConfiguration config;
    config.functionModules = {family.module()};
    server = EmbeddedBackendServer::open(config, clock);
    alice = signedIn("alice");
  }

  // The server issues the token that the new client then signs in with, so no outside account is
  // needed. Each call gives a separate client on the same server.
  std::shared_ptr<Backend> signedIn(const std::string& uid) {
    auto backend = connectEmbeddedBackend(server, clock);
    runTask(
        backend->authentication().signInWithCustomToken(server->auth()->createCustomToken(uid)));
    return backend;
  }

  // Reads on the server side and not through a client, so the result does not depend on who is
  // signed in. Empty when there is no such document.
  std::optional<DocumentData> stored(const std::string& path) {
    return server->documents()->readTrusted(path).data;
  }

  // Members are destroyed in reverse order, so the clock and the family must be declared before
  // the server, which uses both. The time stands still unless a test moves it, so a note's "at"
  // can be compared exactly.
  ManualClock clock{Instant::fromMicrosecondsSinceEpoch(1'800'000'000'000'000)};
  NotesFamily family;
  std::shared_ptr<EmbeddedBackendServer> server;
  std::shared_ptr<Backend> alice;
};

TEST_F(ServerContextTest, AHandlerWritesOnceWithItsIdempotencyRecord) {
  const Value first = runTask(
      alice->functions().call("addNote", {{"text", "hi"}, {"idempotencyKey", kContextKey}}));
  EXPECT_EQ(first, (Value{{"id", "n1"}}));
  // The repeat is answered from the record of the first call, with the idempotent flag added. A
  // second real run would have read the counter 1 and returned n2.
  const Value again = runTask(
      alice->functions().call("addNote", {{"text", "hi"}, {"idempotencyKey", kContextKey}}));
  EXPECT_EQ(again, (Value{{"id", "n1"}, {"idempotent", true}}));
  EXPECT_EQ(family.runs, 1);
  const auto note = stored("ostrel/v2/accounts/alice/notes/n1");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->at("at"), BackendValue(std::int64_t(1'800'000'000'000'000)));
  EXPECT_EQ(stored("ostrel/v2/accounts/alice/noteCounts/all")->at("n"), BackendValue(1));
}

TEST_F(ServerContextTest, AFailedHandlerCommitsNothingAndSendsItsDetails) {
  EXPECT_THAT(alice->functions().call("addNote", {{"text", ""}, {"idempotencyKey", kContextKey}}),
              test::FailsWithErrorThat<CallableError>(::testing::AllOf(
                  ::testing::Property(&CallableError::code, "invalid-argument"),
                  ::testing::Property(&CallableError::details, Value{{"field", "text"}}))));
  // The handler had set both documents before it threw, so their absence shows that the writes and
  // the commit are separate steps.
  EXPECT_FALSE(stored("ostrel/v2/accounts/alice/noteCounts/all"));
  EXPECT_FALSE(stored("ostrel/v2/accounts/alice/notes/n1"));
  // Nothing was recorded either: the same key runs again.
  EXPECT_EQ(runTask(alice->functions().call("addNote",
                                            {{"text", "ok"}, {"idempotencyKey", kContextKey}})),
            (Value{{"id", "n1"}}));
}

// The held handler has read no counter and so settles on count 1. Meanwhile the test stores 5.
// Without the abort, the late commit would put the counter back from 5 to 1 and add a note n1.
TEST_F(ServerContextTest, WritesAbortWhenADocumentReadChangedBeforeTheCommit) {
  family.gate.emplace();
  auto call =
      alice->functions().call("addNote", {{"text", "late"}, {"idempotencyKey", kContextKey}});
  // The outside write must not come before the handler's read. Otherwise the handler would see 5,
  // and its commit of n6 would rightly succeed.
  ASSERT_TRUE(spinUntil([&] { return family.runs == 1; }));
  server->documents()->commitTrusted(
      {DocumentWrite{DocumentWrite::Kind::Set,
                     DocumentReference("ostrel/v2/accounts/alice/noteCounts/all"),
                     SetMode::Overwrite,
                     {{"n", 5}},
                     {}}},
      {});
  family.gate->complete(Value());
  EXPECT_THAT(std::move(call), test::FailsWithCode<CallableError>("aborted"));
  EXPECT_FALSE(stored("ostrel/v2/accounts/alice/notes/n1"));
  EXPECT_EQ(stored("ostrel/v2/accounts/alice/noteCounts/all")->at("n"), BackendValue(5));
}

TEST_F(ServerContextTest, CallersWhoDidNotSignInNeverShareIdempotencyRecords) {
  auto first = connectEmbeddedBackend(server, clock);
  auto second = connectEmbeddedBackend(server, clock);
  const Value payload{{"idempotencyKey", kContextKey}};
  EXPECT_EQ(runTask(first->functions().call("countCalls", payload)), Value(1));
  // The first client's record must not answer the second client, although key and payload are
  // equal: a shared record would give 1 here instead of 2.
  EXPECT_EQ(runTask(second->functions().call("countCalls", payload)), Value(2));
  // The first client does find its own record again, so the answer is 1 and not 3. A plain number
  // comes back as it was, without the flag that addNote's map gains.
  EXPECT_EQ(runTask(first->functions().call("countCalls", payload)), Value(1));
  EXPECT_THAT(first->functions().call("addNote", {{"text", "x"}, {"idempotencyKey", kContextKey}}),
              test::FailsWithCode<CallableError>("unauthenticated"));
}

TEST_F(ServerContextTest, TriggersTurnRealtimeEntriesIntoDocuments) {
  // Entries come in only from members, whole and well-formed.
  server->documents()->commitTrusted({DocumentWrite{DocumentWrite::Kind::Set,
                                                    DocumentReference("ostrel/v2/organizations/o1/"
                                                                      "members/alice"),
                                                    SetMode::Overwrite,
                                                    {{"status", BackendValue("active")}},
                                                    {}}},
                                     {});
  // The ids inside the entry repeat the last two segments of its path, alice and m1, and
  // organizationId names the organization whose active member was stored above.
  runTask(alice->realtime().set(RealtimeReference("ostrel/v2/conversation_ingress/alice/m1"),
                                BackendValue::Map{{"organizationId", "o1"},
                                                  {"projectId", "p1"},
                                                  {"conversationId", "project"},
                                                  {"messageId", "m1"},
                                                  {"accountId", "alice"},
                                                  {"body", "hello"},
                                                  {"createdAtIso8601", "2026-01-02T03:04:05.678Z"},
                                                  {"createdAtMillis", 1}}));
  // The finished write does not promise that the trigger has run as well, so the test waits for
  // the document to appear.
  ASSERT_TRUE(spinUntil([&] { return stored("ostrel/v2/accounts/alice/inbox/m1").has_value(); }));
  EXPECT_EQ(stored("ostrel/v2/accounts/alice/inbox/m1")->at("text"), BackendValue("hello"));
}

}  // namespace
}  // namespace trevix

/*
 * Covers the helpers around backend calls: forming and checking idempotency keys, accepting
 * answers and translating failures. RivuIdempotencyKeys builds a key from identities, and
 * requiredIdempotencyKey trims and checks one; the test with long ids runs the two together.
 * exceptionFor turns a captured error into a RivuFoundationException labelled with the operation,
 * and protectFuture and protectStream deliver failures of tasks and streams in that same form.
 */
#include "gateway/core/rivu_foundation_callables.h"

#include "backend/api/backend_error.h"
#include "backend/api/callable_error.h"
#include "base/async/launch.h"
#include "base/crypto.h"
#include "gateway/core/rivu_failures.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/core/rivu_idempotency_keys.h"
#include "support/failure_capture.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace trevix {
namespace {

using test::foundationFailure;
using test::runTask;

// Needs a non-null pointer, as rethrowing null is undefined. The result is returned by value, so
// it can outlive the pointer.
RivuFoundationException rethrownAsFoundation(const std::exception_ptr& error) {
  return foundationFailure([&] { std::rethrow_exception(error); });
}

TEST(RivuFoundationCallablesTest, IdempotencyKeysAreTrimmedAndChecked) {
  const std::string k16(16, 'k');
  const std::string k160(160, 'k');
  // Two checks with separate labels are at work. The document identity check refuses an empty key,
  // 161 characters and a slash; the key check refuses 15 characters, an inner blank, '#' and a
  // non-ASCII letter. "   " trims to an empty key, which is also too short, yet it gets the
  // identity label, so that check comes first. The lengths 16 and 160 are both still accepted.
  const struct {
    std::string key;
    std::optional<std::string> accepted;
    std::string operation;
    std::string message;
  } cases[] = {
      {std::string(15, 'k'), {}, "validate-idempotency-key", "The idempotency key is invalid."},
      {k16, k16, "", ""},
      {k160, k160, "", ""},
      {k160 + "k",
       {},
       "validate-idempotencyKey",
       "idempotencyKey is not a valid document identity."},
      {"  " + k16 + "\n", k16, "", ""},
      {"queue:t1:1800000000000000", "queue:t1:1800000000000000", "", ""},
      {"A-Z_a.z:0-9-abcdef", "A-Z_a.z:0-9-abcdef", "", ""},
      {"kkkkkkkk kkkkkkkk", {}, "validate-idempotency-key", "The idempotency key is invalid."},
      {"kkkkkkkk/kkkkkkkk",
       {},
       "validate-idempotencyKey",
       "idempotencyKey is not a valid document identity."},
      {"kkkkkkkk#kkkkkkkk", {}, "validate-idempotency-key", "The idempotency key is invalid."},
      {"kkkkkkkk\xc3\xa9kkkkkkk",
       {},
       "validate-idempotency-key",
       "The idempotency key is invalid."},
      {"   ", {}, "validate-idempotencyKey", "idempotencyKey is not a valid document identity."},
  };
  for (const auto& c : cases) {
    if (c.accepted) {
      // The trimmed key is what comes back, so callers have to go on with the result and not with
      // their input.
      EXPECT_EQ(RivuFoundationCallables::requiredIdempotencyKey(c.key), *c.accepted) << c.key;
      continue;
    }
    const auto error =
        foundationFailure([&] { RivuFoundationCallables::requiredIdempotencyKey(c.key); });
    EXPECT_EQ(error.code(), "invalid-argument") << c.key;
    EXPECT_EQ(error.operation(), c.operation) << c.key;
    EXPECT_EQ(error.message(), c.message) << c.key;
  }
  // An operation that checks its key itself names its own label.
  EXPECT_EQ(foundationFailure([] {
              RivuFoundationCallables::checkedIdempotencyKey("short", "queue-ticket");
            }).operation(),
            "queue-ticket");
}

TEST(RivuFoundationCallablesTest, CallersFormKeysFromStableIdentities) {
  // The same instant as 2027-01-15T08:00:00Z, in microseconds. Keys that contain it change with
  // the instant, while "archive-ticket:t1" comes out the same at each attempt.
  const Instant at = Instant::fromMicrosecondsSinceEpoch(1'800'000'000'000'000);
  // In the emoji row the hashed text has 4 units for "tick", 1 for the accented letter, 2 for the
  // emoji, 1 for the colon and 16 for the digits, together 24; counting UTF-8 bytes would give 27.
  // The hash keeps its leading zero, so that part stays eight hex digits long.
  const struct {
    std::string key;
    std::string expected;
  } cases[] = {
      {RivuIdempotencyKeys::queueTicket("t1", at), "queue:t1:1800000000000000"},
      {RivuIdempotencyKeys::retryTicket("t1", at), "retry:t1:1800000000000000"},
      {RivuIdempotencyKeys::reorderTicket("t1", at), "reorder:t1:1800000000000000"},
      {RivuIdempotencyKeys::archiveTicket("t1"), "archive-ticket:t1"},
      {RivuIdempotencyKeys::archiveProject("p1"), "archive-project:p1"},
      {RivuIdempotencyKeys::reviewMerge("r1", at), "review-merge:r1:1800000000000000"},
      {RivuIdempotencyKeys::controlRun("pause", "r1", at), "pause:r1:1800000000000000"},
      {RivuIdempotencyKeys::hostModePause("s1", "r1", 4), "host-mode-pause:s1:r1:4"},
      {RivuIdempotencyKeys::recoverControl("r1", "s1", "cancel", "2027-01-15T08:00:00.000Z"),
       "recover-control:r1:s1:cancel:2027-01-15T08:00:00.000Z"},
      // FNV-1a over the UTF-16 units of "t1:1800000000000000" (19 units).
      {RivuIdempotencyKeys::updateTicketDetails("t1", at), "proposal-ticket-update-19-4f7f482d"},
      // An emoji counts as two units.
      {RivuIdempotencyKeys::updateTicketDetails("tick\xc3\xa9\xf0\x9f\x8e\x89", at + Duration(1)),
       "proposal-ticket-update-24-0592269c"},
      {RivuIdempotencyKeys::outboxWorkPolicy("req-1"), "req-1-policy"},
      {RivuIdempotencyKeys::workspacePolicy(at), "workspace-policy-1800000000000000"},
      {RivuIdempotencyKeys::workPolicy(at), "work-policy-1800000000000000"},
      {RivuIdempotencyKeys::outboxMergeConsent("req-1", "v2"), "req-1-consent-v2"},
      {RivuIdempotencyKeys::mergeConsent("granted", at), "merge-consent-granted-1800000000000000"},
      {RivuIdempotencyKeys::localRepository(at), "local-repository-1800000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.key, c.expected);
}

TEST(RivuFoundationCallablesTest, KeysOfLongIdsStayWithinTheLimitAndRepeatOnRetry) {
  const Instant at = Instant::fromMicrosecondsSinceEpoch(1'800'000'000'000'000);
  const std::string longId(160, 'a');
  // Differs from longId in the last character alone, so a key made by cutting the id short would
  // be the same for both.
  const std::string otherId = std::string(159, 'a') + "b";
  const struct {
    std::string prefix;
    std::function<std::string(const std::string&)> key;
  } cases[] = {
      {"local-integration-recovery-complete:",
       [](const std::string& id) {
         return RivuIdempotencyKeys::completeLocalIntegrationRecovery(id);
       }},
      {"local-integration-recovery-rollback:",
       [](const std::string& id) {
         return RivuIdempotencyKeys::rollBackLocalIntegrationRecovery(id);
       }},
      {"resume:",
       [](const std::string& id) { return RivuIdempotencyKeys::resumeLocalIntegration(id); }},
      {"pause:",
       [at](const std::string& id) { return RivuIdempotencyKeys::controlRun("pause", id, at); }},
  };
  // rfind(text, 0) == 0 tests for a prefix. Equality would not do for the short id, since the
  // controlRun key goes on with the time.
  for (const auto& c : cases) {
    // Short ids keep their readable form.
    EXPECT_EQ(c.key("auth-1").rfind(c.prefix + "auth-1", 0), 0u) << c.prefix;
    const std::string key = c.key(longId);
    EXPECT_EQ(key.rfind(c.prefix, 0), 0u) << key;
    // A SHA-256 digest in hex has 64 characters, so "pause:" gives 6 + 64 = 70, well under 160.
    EXPECT_EQ(key.size(), c.prefix.size() + 64) << key;
    EXPECT_EQ(key, c.key(longId)) << c.prefix;
    EXPECT_NE(key, c.key(otherId)) << c.prefix;
    EXPECT_EQ(RivuFoundationCallables::requiredIdempotencyKey(key), key);
  }
  // The cut is at the limit: one unit more switches to the digest.
  const std::string fits(160 - 7, 'r');
  EXPECT_EQ(RivuIdempotencyKeys::resumeLocalIntegration(fits), "resume:" + fits);
  EXPECT_EQ(RivuIdempotencyKeys::resumeLocalIntegration(fits + "r"),
            "resume:" + sha256Hex(fits + "r"));
  // The digest covers the time as well as the id, so a long id still gets a new key for another
  // instant.
  EXPECT_EQ(RivuIdempotencyKeys::controlRun("cancel", longId, at),
            "cancel:" + sha256Hex(longId + ":1800000000000000"));
}

TEST(RivuFoundationCallablesTest, OnlyMapAnswersAreUsable) {
  const struct {
    std::string name;
    Value answer;
  } refused[] = {{"list", Value{1, 2}}, {"text", "ok"}, {"nothing", nullptr}, {"number", 3}};
  // An answer that is not a map counts as data loss under the operation that was called; null is
  // refused in the same way as a list or a number.
  for (const auto& c : refused) {
    const auto error =
        foundationFailure([&] { RivuFoundationCallables::functionResultMap("op-x", c.answer); });
    EXPECT_EQ(error.code(), "data-loss") << c.name;
    EXPECT_EQ(error.operation(), "op-x");
    EXPECT_EQ(error.message(), "The backend returned an invalid response.");
    EXPECT_EQ(error.failure(), RivuFailure::invalidResponse);
  }
  const Value answer = Value{{"echo", {{"ticketId", "t1"}}}};
  EXPECT_EQ(RivuFoundationCallables::functionResultMap("op-x", answer), answer);
}

TEST(RivuFoundationCallablesTest, FailuresTranslateByTheirKind) {
  // Rows two and three each change one thing from the first: the reason becomes the code only for
  // "archive-ticket" with "active-ticket-deletion", otherwise "failed-precondition" stays. An
  // empty message gets a default text, which differs between callable and store errors. The text
  // "decoder broke" is not passed on in the message and remains reachable through the cause.
  const struct {
    std::string name;
    std::exception_ptr error;
    std::string operation;
    std::string code;
    std::string message;
  } cases[] = {
      {"active ticket",
       std::make_exception_ptr(CallableError("failed-precondition", "Busy.",
                                             Value{{"reason", "active-ticket-deletion"}})),
       "archive-ticket", "active-ticket-deletion", "Busy."},
      {"same refusal elsewhere",
       std::make_exception_ptr(CallableError("failed-precondition", "Busy.",
                                             Value{{"reason", "active-ticket-deletion"}})),
       "archive-project", "failed-precondition", "Busy."},
      {"other reason",
       std::make_exception_ptr(
           CallableError("failed-precondition", "Busy.", Value{{"reason", "something-else"}})),
       "archive-ticket", "failed-precondition", "Busy."},
      {"callable without message", std::make_exception_ptr(CallableError("unavailable", "")),
       "queue-ticket", "unavailable", "The backend operation failed."},
      {"store without message", std::make_exception_ptr(BackendError("not-found", "")),
       "read-project", "not-found", "The Firebase operation failed."},
      {"store", std::make_exception_ptr(BackendError("permission-denied", "Denied.")),
       "read-project", "permission-denied", "Denied."},
      {"state error", std::make_exception_ptr(std::logic_error("decoder broke")), "read-project",
       "unknown", "The foundation operation failed unexpectedly."},
  };
  for (const auto& c : cases) {
    const auto translated =
        rethrownAsFoundation(RivuFoundationCallables::exceptionFor(c.error, c.operation));
    EXPECT_EQ(translated.code(), c.code) << c.name;
    EXPECT_EQ(translated.operation(), c.operation) << c.name;
    EXPECT_EQ(translated.message(), c.message) << c.name;
    EXPECT_EQ(translated.cause(), c.error) << c.name;
  }
  // A foundation failure keeps its own label.
  const auto own = std::make_exception_ptr(RivuFoundationException("data-loss", "inner", "Bad."));
  // Compares object identity: the same exception comes back, still labelled "inner".
  EXPECT_EQ(RivuFoundationCallables::exceptionFor(own, "outer"), own);
}

// Suspends once before failing, so the error arrives after the call has returned and protectFuture
// has to catch it while awaiting, not just around the call. The error is taken by value so that it
// lives in the coroutine frame across the suspension. No co_return follows because
// rethrow_exception does not return.
QCoro::Task<int> failWith(std::exception_ptr error) {
  co_await afterCurrentEvent();
  std::rethrow_exception(error);
}

TEST(RivuFoundationCallablesTest, ProtectedWorkRaisesTranslatedFailures) {
  auto failing = [] { return failWith(std::make_exception_ptr(std::runtime_error("boom"))); };
  const auto error = foundationFailure(
      [&] { runTask(RivuFoundationCallables::protectFuture("create-project", failing)); });
  EXPECT_EQ(error.code(), "unknown");
  EXPECT_EQ(error.operation(), "create-project");

  // Passes through untranslated, so the end of an owner can be told from a failed operation.
  auto disposed = [] { return failWith(std::make_exception_ptr(OwnerDisposed())); };
  EXPECT_THROW(runTask(RivuFoundationCallables::protectFuture("create-project", disposed)),
               OwnerDisposed);

  StreamController<int> source(StreamKind::Broadcast);
  std::vector<std::string> seen;
  // Holds the subscription for the rest of the test, although nothing reads it. It is declared
  // after seen, which the callbacks capture by reference, and is therefore destroyed before it.
  StreamSubscription listening =
      RivuFoundationCallables::protectStream(source.stream(), "observe-hosts")
          .listen([&seen](int v) { seen.push_back(std::to_string(v)); },
                  [&seen](std::exception_ptr e) {
                    const auto f = rethrownAsFoundation(e);
                    seen.push_back(f.code() + " " + f.operation());
                  },
                  [&seen] { seen.push_back("done"); });
  source.add(1);
  source.addError(std::make_exception_ptr(BackendError("unavailable", "Offline.")));
  source.add(2);
  source.close();
  // The translated error keeps its place between the values, and the stream goes on after it.
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "unavailable observe-hosts", "2", "done"}));
}

}  // namespace
}  // namespace trevix

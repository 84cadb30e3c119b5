/*
 * Checks how answers of backend calls become typed results and when those results are refused. The
 * work is split in two: fromMap rejects fields of the wrong kind with invalid_record, while the
 * require methods judge whether a decoded result is complete or matches the request. A missing
 * field can therefore decode well and be refused later. The settings tests run a write as a
 * launched coroutine against scripted answers and step the manual clock over its retry waits.
 */
#include "backend/api/backend_error.h"
#include "backend/api/callable_error.h"
#include "base/async/launch.h"
#include "base/error.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/core/rivu_host_gateway_exception.h"
#include "gateway/core/rivu_ticket_merge_authorization.h"
#include "gateway/core/rivu_ticket_merge_batch_authorization.h"
#include "gateway/core/rivu_ticket_review_discard.h"
#include "gateway/core/rivu_ticket_steering_transition.h"
#include "gateway/foundation/rivu_ticket_acceptance.h"
#include "gateway/foundation/rivu_ticket_run_control_transition.h"
#include "gateway/foundation/rivu_ticket_run_transition.h"
#include "gateway/foundation/rivu_workspace_settings_write.h"
#include "support/error_matchers.h"
#include "support/manual_clock_fixture.h"
#include "support/scripted_callables.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace trevix {
namespace {

using namespace std::chrono_literals;

// Joins code, operation and message into one string so that a single comparison covers all three.
// "complete" means that nothing was thrown; exceptions of other types pass through to the test.
std::string foundationCode(const std::function<void()>& check) {
  try {
    check();
  } catch (const RivuFoundationException& e) {
    return e.code() + " " + e.operation() + ": " + e.message();
  }
  return "complete";
}

// True only for an Error coded invalid_record. A decode that succeeds and an Error with another
// code both give false.
bool typeError(const std::function<void()>& decode) {
  try {
    decode();
  } catch (const Error& e) {
    return e.code() == "invalid_record";
  }
  return false;
}

TEST(CallableResultsTest, RunControlResultsMustEchoTheRequest) {
  const Value answer = {{"organizationId", "o"}, {"projectId", "p"},   {"ticketId", "t1"},
                        {"runId", "r1"},         {"action", "cancel"}, {"idempotent", true}};
  const auto result = RivuTicketRunControlTransition::fromMap(answer);
  EXPECT_EQ(result.action, RivuRunControlAction::cancel);
  EXPECT_EQ(
      foundationCode([&] { result.requireCompleteFor("t1", "r1", RivuRunControlAction::cancel); }),
      "complete");
  // An unknown action reads as pause, so a cancel request refuses it.
  Value unknown = answer;
  unknown["action"] = "explode";
  const auto paused = RivuTicketRunControlTransition::fromMap(unknown);
  EXPECT_EQ(paused.action, RivuRunControlAction::pause);
  EXPECT_EQ(
      foundationCode([&] { paused.requireCompleteFor("t1", "r1", RivuRunControlAction::cancel); }),
      "data-loss control-ticket-run: The work control returned an incomplete result.");
  // The answer names run r1, so asking about r2 is refused although ticket and action agree.
  EXPECT_NE(
      foundationCode([&] { result.requireCompleteFor("t1", "r2", RivuRunControlAction::cancel); }),
      "complete");
  Value mistyped = answer;
  // The first answer lacks this field and still decodes, but a number in its place is an error:
  // the field may be absent, not of the wrong kind.
  mistyped["updatedAtIso8601"] = 5;
  EXPECT_TRUE(typeError([&] { RivuTicketRunControlTransition::fromMap(mistyped); }));
}

TEST(CallableResultsTest, QueueResultsDependOnStartingAtOnce) {
  // The caller's choice decides which states count. Without an immediate start, queued passes and
  // active does not; with it, active and errors pass and review does not. Attempt 0 is refused
  // either way, and so is an answer without a runId.
  const struct {
    Value answer;
    bool startImmediately;
    bool complete;
  } cases[] = {
      {{{"ticketId", "t"}, {"runId", "r"}, {"attempt", 1}, {"state", "queued"}}, false, true},
      {{{"ticketId", "t"}, {"runId", "r"}, {"attempt", 1}, {"state", "active"}}, false, false},
      {{{"ticketId", "t"}, {"runId", "r"}, {"attempt", 1}, {"state", "active"}}, true, true},
      {{{"ticketId", "t"}, {"runId", "r"}, {"attempt", 2}, {"state", "errors"}}, true, true},
      {{{"ticketId", "t"}, {"runId", "r"}, {"attempt", 1}, {"state", "review"}}, true, false},
      {{{"ticketId", "t"}, {"runId", "r"}, {"attempt", 0}, {"state", "queued"}}, false, false},
      {{{"ticketId", "t"}, {"runId", "r"}, {"attempt", 0}, {"state", "queued"}}, true, false},
      {{{"ticketId", "t"}, {"attempt", 1}}, false, false},
      // Absent state reads as queued; a real attempt is truncated.
      {{{"ticketId", "t"}, {"runId", "r"}, {"attempt", 1.9}}, false, true},
  };
  for (const auto& c : cases) {
    const auto result = RivuTicketRunTransition::fromMap(c.answer);
    const std::string outcome =
        foundationCode([&] { result.requireCompleteFor(c.startImmediately); });
    if (c.complete) {
      // The rows have no names, so the dumped answer tells which one failed.
      EXPECT_EQ(outcome, "complete") << c.answer.dump();
    } else {
      EXPECT_EQ(outcome, "data-loss queue-ticket: Ticket queueing returned an incomplete result.")
          << c.answer.dump();
    }
  }
}

TEST(CallableResultsTest, AcceptanceNeedsATicketAndANumber) {
  // The fraction is cut off, not rounded: 7.9 becomes 7, which is a complete number.
  const auto truncated = RivuTicketAcceptance::fromMap({{"ticketId", "t"}, {"number", 7.9}});
  EXPECT_EQ(truncated.number, 7);
  EXPECT_EQ(foundationCode([&] { truncated.requireComplete(); }), "complete");
  // Zero decodes without complaint and is refused only by requireComplete.
  const auto zero = RivuTicketAcceptance::fromMap({{"ticketId", "t"}, {"number", 0}});
  EXPECT_EQ(foundationCode([&] { zero.requireComplete(); }),
            "data-loss accept-ticket-draft: Ticket acceptance returned an incomplete result.");
  // A numeric string is not parsed; it already fails in fromMap, before completeness is asked.
  EXPECT_TRUE(typeError([] { RivuTicketAcceptance::fromMap({{"number", "7"}}); }));
}

TEST(CallableResultsTest, MergeAuthorizationsFallBackToTheirId) {
  const auto byId =
      RivuTicketMergeAuthorization::fromMap({{"id", "a1"}, {"ticketId", "t"}, {"runId", "r"}});
  // The answer has no authorizationId, so the value of "id" takes its place.
  EXPECT_EQ(byId.authorizationId, "a1");
  EXPECT_EQ(foundationCode([&] { byId.requireComplete(); }), "complete");
  // Decoding accepts the missing runId; the refusal comes from requireComplete.
  const auto missingRun = RivuTicketMergeAuthorization::fromMap({{"id", "a1"}, {"ticketId", "t"}});
  EXPECT_EQ(foundationCode([&] { missingRun.requireComplete(); }),
            "data-loss authorize-ticket-merge: The merge authorization result is incomplete.");
}

TEST(CallableResultsTest, ShapeOnlyRecordsStillCheckKinds) {
  EXPECT_FALSE(typeError([] {
    // The list holds a number among its strings and still raises no invalid_record.
    RivuTicketMergeBatchAuthorization::fromMap({{"ticketIds", {"t1", 2, "t3"}}, {"count", 2}});
  }));
  // One bare string is not taken as a list of one.
  EXPECT_TRUE(typeError([] { RivuTicketMergeBatchAuthorization::fromMap({{"ticketIds", "t1"}}); }));
  EXPECT_FALSE(typeError([] {
    RivuTicketSteeringTransition::fromMap({{"ticketId", "t"}, {"mergeWhenReady", true}});
  }));
  EXPECT_TRUE(typeError([] {
    RivuTicketSteeringTransition::fromMap({{"mergeWhenReady", "yes"}});
  }));
}

TEST(CallableResultsTest, AReviewDiscardMustMatchWhatTheHostReported) {
  const Value answer = {{"discardId", "d"},
                        {"organizationId", "o"},
                        {"projectId", "p"},
                        {"ticketId", "t"},
                        {"runId", "r"},
                        {"candidateReadyId", "c"},
                        {"candidateRevision", "abc"},
                        {"candidateBranch", "ticket/t"},
                        {"ticketState", "planned"},
                        {"runPhase", "Cancelled"},
                        {"pullRequestNumber", 12}};
  // The fields go by position: the branch comes before the revision here, the reverse of the
  // answer above. The closing nullopt says that no restored preview revision is expected.
  const RivuTicketReviewDiscard::Expected expected{"d", "o",        "p",   "t",         "r",
                                                   "c", "ticket/t", "abc", std::nullopt};
  const auto discard = RivuTicketReviewDiscard::fromMap(answer);
  // The answer spells the phase "Cancelled" with a capital, and it still reads as cancelled.
  EXPECT_EQ(discard.runPhase, RivuRunPhase::cancelled);
  EXPECT_NO_THROW(discard.requireMatches(expected));

  // Each row changes one key of an answer that otherwise matches, so that key alone causes the
  // refusal. The preview and cleanup keys are absent from the base answer, which shows that
  // leaving them out counts as nothing to do.
  const struct {
    std::string key;
    Value value;
  } refusals[] = {{"previewRestoreRequired", true},  {"candidateLaneCleanupRequired", true},
                  {"ticketState", "review"},         {"runPhase", "failed"},
                  {"previewRestoreRevision", "def"}, {"candidateBranch", "other"}};
  for (const auto& r : refusals) {
    // A fresh copy for each row keeps an earlier change from causing a later refusal.
    Value changed = answer;
    changed[r.key] = r.value;
    // The exception type matters: a mismatch is a RivuHostGatewayException, unlike the
    // RivuFoundationException of the completeness checks above.
    EXPECT_THAT([&] { RivuTicketReviewDiscard::fromMap(changed).requireMatches(expected); },
                test::ThrowsErrorThat<RivuHostGatewayException>(::testing::AllOf(
                    ::testing::Property(&RivuHostGatewayException::code, "data-loss"),
                    ::testing::Property(&RivuHostGatewayException::operation,
                                        "complete-ticket-review-discard"),
                    ::testing::Property(&RivuHostGatewayException::message,
                                        "Trevix Rivu received a mismatched cleanup completion."))))
        << r.key;
  }
}

// Holds one write at a time. After start() returns, the first call has been made, and the write
// has either finished or is waiting on the clock.
class SettingsWriteTest : public test::ManualClockTest {
 protected:
  // Starts the write; the outcome lands in `answer` or `failure`.
  void start() {
    launch(
        [this]() -> QCoro::Task<void> {
          try {
            Value payload = {{"k", 1}};
            QCoro::Task<Value> writing =
                RivuWorkspaceSettingsWrite::send(callables, std::move(payload), clock);
            answer = co_await std::move(writing);
          } catch (const CallableError& e) {
            failure = e.code() + ": " + e.message();
          }
          // Reached after a success and after a CallableError alike. An exception of another type
          // skips it, so a test that asserts finished fails.
          finished = true;
        },
        "write the settings");
    flushEvents();
  }

  static std::function<Value()> refuse(std::string code, std::string message = "") {
    // Code and message are captured by copy, since the scripted answer runs after refuse has
    // returned.
    return [code, message]() -> Value { throw CallableError(code, message); };
  }

  std::shared_ptr<test::ScriptedCallables> callables = std::make_shared<test::ScriptedCallables>();
  Value answer;
  std::string failure;
  bool finished = false;
};

TEST_F(SettingsWriteTest, TransientFailuresAreRetriedAfterGrowingWaits) {
  callables->scriptSequence("setAccountWorkspaceSettings",
                            {refuse("unavailable"), refuse("unavailable"), [] {
                               return Value{{"skipReviews", true}};
                             }});
  start();
  EXPECT_EQ(callables->calls.size(), 1u);
  // The first wait is 500 ms: at 499 ms there is still one call, and one more millisecond brings
  // the second.
  advance(499ms);
  flushEvents();
  EXPECT_EQ(callables->calls.size(), 1u);
  advance(1ms);
  flushEvents();
  EXPECT_EQ(callables->calls.size(), 2u);
  // The second wait is twice as long. The third call comes 1000 ms after the second, not at 999
  // ms.
  advance(999ms);
  flushEvents();
  EXPECT_EQ(callables->calls.size(), 2u);
  advance(1ms);
  flushEvents();
  ASSERT_TRUE(finished);
  EXPECT_EQ(answer, (Value{{"skipReviews", true}}));
  // Every attempt must carry the same payload, so the write may not give it away to its first
  // call.
  for (const auto& call : callables->calls) EXPECT_EQ(call.payload, (Value{{"k", 1}}));
}

TEST_F(SettingsWriteTest, TheThirdFailureAndLastingFailuresAreFinal) {
  // Three calls are the limit, and the failure raised is the last one, as the message "3" shows.
  // An "unknown" failure is tried again when its message says canceled, despite the blanks and the
  // capital, but is final when the message is empty. Both aborted and deadline-exceeded are
  // retried.
  const struct {
    std::vector<std::function<Value()>> answers;
    std::size_t calls;
    std::string failure;
  } cases[] = {
      {{refuse("unavailable", "1"), refuse("unavailable", "2"), refuse("unavailable", "3")},
       3,
       "unavailable: 3"},
      {{refuse("permission-denied", "No.")}, 1, "permission-denied: No."},
      {{refuse("unknown", "  Canceled "), [] { return Value::object(); }}, 2, ""},
      {{refuse("unknown", "")}, 1, "unknown: "},
      {{refuse("aborted"), refuse("deadline-exceeded"), [] { return Value::object(); }}, 3, ""},
  };
  for (const auto& c : cases) {
    // A new client starts the call count at zero, and the outcome of the previous case is cleared
    // so it can't pass for this one.
    callables = std::make_shared<test::ScriptedCallables>();
    failure.clear();
    finished = false;
    callables->scriptSequence("setAccountWorkspaceSettings", c.answers);
    start();
    // The two waits add up to 1.5 s, so two steps of one second are enough and four leave room.
    // Cases that end on their first call skip the loop, because start() has already finished them.
    for (int i = 0; i < 4 && !finished; ++i) {
      advance(1s);
      flushEvents();
    }
    ASSERT_TRUE(finished);
    EXPECT_EQ(callables->calls.size(), c.calls) << c.failure;
    EXPECT_EQ(failure, c.failure);
  }
}

TEST_F(SettingsWriteTest, FailuresOtherThanCallableOnesAreRaisedAtOnce) {
  // The code is one that is retried when a CallableError carries it, so the exception type decides
  // here and not the code.
  callables->scriptSequence("setAccountWorkspaceSettings",
                            {[]() -> Value { throw BackendError("unavailable", "Store."); }});
  std::string raised;
  launch(
      [this, &raised]() -> QCoro::Task<void> {
        try {
          QCoro::Task<Value> writing =
              RivuWorkspaceSettingsWrite::send(callables, Value::object(), clock);
          co_await std::move(writing);
        } catch (const BackendError& e) {
          raised = e.code();
        }
      },
      "write the settings");
  // The clock is not advanced, so the failure must arrive without a retry wait. The coroutine also
  // writes to the local raised and has to end before the test returns.
  flushEvents();
  // The scripted client reports the store error as it is: a plain backend failure, not retried.
  EXPECT_EQ(raised, "unavailable");
  EXPECT_EQ(callables->calls.size(), 1u);
}

}  // namespace
}  // namespace trevix

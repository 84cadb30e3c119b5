/*
 * Checks how errors become RivuFailure values and how they are wrapped at the gateway's edge.
 * fromCode maps a code string; classify goes by the type of a captured exception and, for certain
 * types, by the code it carries; atBoundary turns an error into a RivuFoundationException under an
 * operation label. protect and protectStream apply that wrapping to a task and to a stream. Errors
 * travel as std::exception_ptr, so unrelated types, even a bare enum or string, fit in one table
 * column.
 */
#include "gateway/core/rivu_failures.h"

#include "backend/api/backend_error.h"
#include "backend/api/callable_error.h"
#include "base/async/launch.h"
#include "base/async/timeout.h"
#include "gateway/core/rivu_email_otp_gateway_exception.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/core/rivu_host_gateway_exception.h"
#include "gateway/core/rivu_plan_proposal_unavailable_exception.h"
#include "platform/rivu_platform_foundation_exception.h"
#include "support/error_matchers.h"
#include "support/run_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace trevix {
namespace {

using namespace std::chrono_literals;

// Captures the static type E, so pass the exact type wanted: classify looks at the type, and an
// argument seen through its base class would be sliced.
template <typename E>
std::exception_ptr errorOf(E error) {
  return std::make_exception_ptr(std::move(error));
}

// Hands out a reference to the exception object, not a copy, so the caller has to keep its
// exception_ptr as long as it uses the result. The pointer must not be null, since rethrowing a
// null one is undefined.
const RivuFoundationException& asFoundation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const RivuFoundationException& e) {
    return e;
  } catch (...) {
  }
  throw std::logic_error("not a RivuFoundationException");
}

TEST(RivuFailuresTest, CodesMapThroughTheTableThenTheNames) {
  // "PERMISSION_DENIED" and "permission-denied" give the same answer, so neither letter case nor
  // underscore against hyphen matters in the table. "invalid_state" has no table entry and falls
  // to the names, where its underscore keeps it from matching invalidState, so it ends as unknown.
  const struct {
    std::string code;
    RivuFailure failure;
  } cases[] = {
      {"permission-denied", RivuFailure::permissionDenied},
      {"PERMISSION_DENIED", RivuFailure::permissionDenied},
      {"unauthorized", RivuFailure::permissionDenied},
      {"unauthenticated", RivuFailure::signInRequired},
      {"not_authenticated", RivuFailure::signInRequired},
      {"signed-out", RivuFailure::signInRequired},
      {"unavailable", RivuFailure::unavailable},
      {"network-request-failed", RivuFailure::unavailable},
      {"network_error", RivuFailure::unavailable},
      {"disconnected", RivuFailure::unavailable},
      {"deadline-exceeded", RivuFailure::timedOut},
      {"timeout", RivuFailure::timedOut},
      {"Timed_Out", RivuFailure::timedOut},
      {"aborted", RivuFailure::conflict},
      {"already-exists", RivuFailure::conflict},
      {"not-found", RivuFailure::notFound},
      {"invalid-argument", RivuFailure::invalidInput},
      {"invalid-email", RivuFailure::invalidInput},
      {"invalid-code", RivuFailure::invalidInput},
      {"invalid_rivu", RivuFailure::invalidInput},
      {"invalid-rivu", RivuFailure::invalidInput},
      {"invalid_request", RivuFailure::invalidInput},
      {"resource-exhausted", RivuFailure::limitReached},
      {"too-many-requests", RivuFailure::limitReached},
      {"cancelled", RivuFailure::cancelled},
      {"CANCELED", RivuFailure::cancelled},
      {"failed-precondition", RivuFailure::invalidState},
      {"active_ticket_deletion", RivuFailure::activeTicketDeletion},
      {"data-loss", RivuFailure::invalidResponse},
      {"invalid_response", RivuFailure::invalidResponse},
      // The name match: any case, but underscores are not read as word breaks there.
      {"invalidState", RivuFailure::invalidState},
      {"notfound", RivuFailure::notFound},
      {"SIGNINREQUIRED", RivuFailure::signInRequired},
      {"invalid_state", RivuFailure::unknown},
      // Not trimmed, and backend codes outside the table are unknown.
      {" not-found", RivuFailure::unknown},
      {"", RivuFailure::unknown},
      {"unknown", RivuFailure::unknown},
      {"internal", RivuFailure::unknown},
  };
  for (const auto& c : cases) {
    // The quotes make the empty code and the leading blank visible in a failure message.
    EXPECT_EQ(RivuFailures::fromCode(c.code), c.failure) << '"' << c.code << '"';
  }
  // Each enumerator's own name has to lead back to it. Some names, such as "unavailable", are
  // table codes too, so a table entry that contradicts a name shows up here, as does a new
  // enumerator that does not round-trip.
  for (const RivuFailure failure : enumValues<RivuFailure>()) {
    EXPECT_EQ(RivuFailures::fromCode(enumName(failure)), failure) << enumName(failure);
  }
  EXPECT_EQ(enumDebugText(RivuFailure::timedOut), "RivuFailure.timedOut");
}

TEST(RivuFailuresTest, ClassifyDecidesByTheErrorsType) {
  // The text "not-found" stands in three rows with different results: the gateway exception gives
  // notFound, while a plain Error and a thrown string give unknown. The type decides whether a
  // code is read at all.
  const struct {
    std::string name;
    std::exception_ptr error;
    RivuFailure failure;
  } cases[] = {
      {"gateway", errorOf(RivuFoundationException("not-found", "read-project", "Gone.")),
       RivuFailure::notFound},
      {"host", errorOf(RivuHostGatewayException("data-loss", "register-host", "Bad map.")),
       RivuFailure::invalidResponse},
      {"platform", errorOf(RivuPlatformFoundationException("permission_denied", "No.")),
       RivuFailure::permissionDenied},
      {"e-mail code", errorOf(RivuEmailOtpGatewayException("invalid_rivu", "Six digits.")),
       RivuFailure::invalidInput},
      {"proposal", errorOf(RivuPlanProposalUnavailableException("plan:1", std::nullopt)),
       RivuFailure::notFound},
      {"failure value", errorOf(RivuFailure::conflict), RivuFailure::conflict},
      {"backend", errorOf(BackendError("resource-exhausted", "Quota.")), RivuFailure::limitReached},
      {"callable", errorOf(CallableError("failed-precondition", "Not now.")),
       RivuFailure::invalidState},
      {"backend internal", errorOf(BackendError("internal", "Oops.")), RivuFailure::unknown},
      {"time-out", errorOf(TimedOut(5s)), RivuFailure::timedOut},
      // Only the backend's own errors are read by their code.
      {"state error", errorOf(PlatformStateError("Not ready.")), RivuFailure::unknown},
      {"plain coded error", errorOf(Error("not-found", "Gone.")), RivuFailure::unknown},
      {"runtime error", errorOf(std::runtime_error("boom")), RivuFailure::unknown},
      {"plain text", errorOf(std::string("not-found")), RivuFailure::unknown},
      {"no error", nullptr, RivuFailure::unknown},
  };
  for (const auto& c : cases) {
    // The last row passes null, which must not be rethrown, so classify has to answer unknown
    // without looking at a type.
    EXPECT_EQ(RivuFailures::classify(c.error), c.failure) << c.name;
  }
}

TEST(RivuFailuresTest, AtBoundaryWrapsUnderTheOperation) {
  const auto own = errorOf(RivuFoundationException("aborted", "create-project", "Raced."));
  // Equal exception_ptr values refer to the same exception object, so this passes only if the
  // error was not wrapped again; its operation stays "create-project".
  EXPECT_EQ(RivuFailures::atBoundary(own, "another-operation"), own);

  // Backend and callable errors keep their code, and a time-out gets "deadline-exceeded". The
  // others become "unknown", even where classify reads the raw error better: the e-mail code error
  // with "invalid_rivu" is invalidInput by itself but unknown once wrapped.
  const struct {
    std::string name;
    std::exception_ptr error;
    std::string code;
    std::string message;
    RivuFailure failure;
  } cases[] = {
      {"backend", errorOf(BackendError("permission-denied", "Denied.")), "permission-denied",
       "permission-denied: Denied.", RivuFailure::permissionDenied},
      {"callable", errorOf(CallableError("not-found", "Missing.")), "not-found",
       "not-found: Missing.", RivuFailure::notFound},
      {"time-out", errorOf(TimedOut(1500ms)), "deadline-exceeded",
       "timed_out: The operation did not finish within 1500 ms.", RivuFailure::timedOut},
      {"e-mail code", errorOf(RivuEmailOtpGatewayException("invalid_rivu", "Six digits.")),
       "unknown", "RivuEmailOtpGatewayException(invalid_rivu): Six digits.", RivuFailure::unknown},
      {"host", errorOf(RivuHostGatewayException("data-loss", "register-host", "Bad map.")),
       "unknown", "RivuHostGatewayException(register-host, data-loss): Bad map.",
       RivuFailure::unknown},
      {"platform", errorOf(RivuPlatformFoundationException("git_failed", "Git stopped.")),
       "unknown", "RivuPlatformFoundationException(git_failed): Git stopped.",
       RivuFailure::unknown},
      {"runtime error", errorOf(std::runtime_error("boom")), "unknown", "boom",
       RivuFailure::unknown},
  };
  for (const auto& c : cases) {
    const auto wrapped = RivuFailures::atBoundary(c.error, "observe-projects");
    const RivuFoundationException& e = asFoundation(wrapped);
    EXPECT_EQ(e.code(), c.code) << c.name;
    EXPECT_EQ(e.operation(), "observe-projects") << c.name;
    EXPECT_EQ(e.message(), c.message) << c.name;
    // The original object stays reachable here, so the finer classification can still be had after
    // wrapping.
    EXPECT_EQ(e.cause(), c.error) << c.name;
    EXPECT_EQ(RivuFailures::classify(wrapped), c.failure) << c.name;
  }
}

TEST(RivuFailuresTest, ExceptionsPrintTheirTextForms) {
  // The cause is given but left out of the printed text, and so is the proposal's status further
  // down.
  const RivuFoundationException e("not-found", "read-ticket", "The ticket is gone.",
                                  errorOf(std::runtime_error("cause")));
  EXPECT_EQ(e.toString(),
            "RivuFoundationException(code: not-found, operation: read-ticket, message: The "
            "ticket is gone.)");
  EXPECT_EQ(e.failure(), RivuFailure::notFound);
  EXPECT_EQ(
      RivuPlanProposalUnavailableException("plan:7", RivuPlanProposalStatus::accepted).toString(),
      "Plan proposal plan:7 is no longer available.");
}

TEST(RivuFailuresTest, ProtectPassesResultsAndWrapsFailures) {
  EXPECT_EQ(
      test::runTask(RivuFailures::protect("count", []() -> QCoro::Task<int> { co_return 7; })), 7);

  const auto backendFailure = [](std::string code) {
    return [code]() -> QCoro::Task<void> {
      throw BackendError(code, "Refused.");
      // Not reached, but it makes the lambda a coroutine. Without it the error would leave the
      // call itself instead of being carried by the task.
      co_return;
    };
  };
  EXPECT_THAT(RivuFailures::protect("delete-ticket", backendFailure("permission-denied")),
              test::FailsWithErrorThat<RivuFoundationException>(::testing::AllOf(
                  ::testing::Property(&RivuFoundationException::code, "permission-denied"),
                  ::testing::Property(&RivuFoundationException::operation, "delete-ticket"))));

  // A gateway exception keeps its own operation label.
  const auto own = []() -> QCoro::Task<int> {
    throw RivuFoundationException("aborted", "inner-step", "Raced.");
    co_return 0;
  };
  EXPECT_THAT(RivuFailures::protect("outer-step", own),
              test::FailsWithErrorThat<RivuFoundationException>(
                  ::testing::Property(&RivuFoundationException::operation, "inner-step")));

  // The end of a disposed owner's work is not a failure to report.
  const auto disposed = []() -> QCoro::Task<void> {
    throw OwnerDisposed();
    co_return;
  };
  EXPECT_THROW(test::runTask(RivuFailures::protect("refresh", disposed)), OwnerDisposed);
}

// Writes down stream events as text in arrival order: a value as its number, a wrapped error as
// "!code@operation", another error as "!other" and the end as "done". The callbacks capture this,
// so a recorder must not be copied or moved once it listens.
struct StreamRecorder {
  std::vector<std::string> events;
  // Destroying it ends the listening, which the broadcast test below relies on. As the last member
  // it is destroyed first, while events still exists.
  StreamSubscription subscription;

  void listen(const Stream<int>& stream) {
    subscription =
        stream.listen([this](const int& value) { events.push_back(std::to_string(value)); },
                      [this](std::exception_ptr error) {
                        try {
                          std::rethrow_exception(error);
                        } catch (const RivuFoundationException& e) {
                          events.push_back("!" + e.code() + "@" + e.operation());
                        } catch (...) {
                          events.push_back("!other");
                        }
                      },
                      [this] { events.push_back("done"); });
  }
};

TEST(RivuFailuresTest, ProtectStreamReplacesOnlyErrors) {
  StreamController<int> source;
  StreamRecorder recorder;
  // The wrapped error takes the original's place and does not end the stream, so 2 still arrives.
  // The events are compared without running a task, so they have to be delivered during add(),
  // addError() and close().
  recorder.listen(RivuFailures::protectStream(source.stream(), "observe-tickets"));
  source.add(1);
  source.addError(errorOf(BackendError("unavailable", "Offline.")));
  source.add(2);
  source.close();
  EXPECT_EQ(recorder.events,
            (std::vector<std::string>{"1", "!unavailable@observe-tickets", "2", "done"}));
}

TEST(RivuFailuresTest, ProtectedStreamFollowsItsListeners) {
  // The guard subscribes to its source when someone listens and lets go when its listener leaves,
  // after which it can be listened to again. The test follows hasListener() through that cycle.
  StreamController<int> source(StreamKind::Broadcast);
  const Stream<int> guarded =
      RivuFailures::protectStream(source.stream(), "observe-hosts", StreamKind::Broadcast);
  EXPECT_FALSE(source.hasListener());
  {
    StreamRecorder first;
    first.listen(guarded);
    EXPECT_TRUE(source.hasListener());
    source.add(1);
    EXPECT_EQ(first.events, (std::vector<std::string>{"1"}));
  }
  EXPECT_FALSE(source.hasListener());

  StreamRecorder again;
  again.listen(guarded);
  source.addError(errorOf(TimedOut(1s)));
  source.close();
  // The 1 sent earlier is absent, as a new listener gets what comes after it subscribes.
  EXPECT_EQ(again.events, (std::vector<std::string>{"!deadline-exceeded@observe-hosts", "done"}));
}

}  // namespace
}  // namespace trevix

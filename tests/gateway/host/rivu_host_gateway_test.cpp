/*
 * Exercises the host gateway from two sides. One fixture sends enrolment, registration, heartbeats
 * and lease calls to an embedded backend and reads the stored documents back; the other scripts
 * the backend's answers, to pin what the client checks before it sends and how it reads answers
 * and refusals. The gateway's calls return tasks, so a test runs them with runTask or hands them
 * to a matcher, then looks at the recorded calls to see what went out. The order matters in the
 * first fixture: an installation enrolls, which fills its store with host id and proof, and only
 * then can a launch register under them.
 */
#include "gateway/host/rivu_host_gateway_impl.h"

#include "backend/api/callable_error.h"
#include "gateway/core/rivu_host_gateway_exception.h"
#include "platform/rivu_platform_foundation_exception.h"
#include "support/error_matchers.h"
#include "support/host_gateway_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace trevix {
namespace {

using test::FailsWithCode;
using test::runTask;
using ::testing::HasSubstr;

// The keys come in the order the map yields them, so comparing the result with a vector pins the
// order of the fields as well as their names; a set would lose the order.
std::vector<std::string> keysOf(const Value& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map.items()) keys.push_back(key);
  return keys;
}

// Enrolment, registration and host reports against the embedded backend's own handlers.
class HostSessionTest : public test::HostGatewayTest {};

// Follows one host through its first launch. Enrolment leaves the host id and proof in
// installStore, the launch identity is built from those two, and registration moves the same
// device document from "enrolled" to "active".
TEST_F(HostSessionTest, EnrollRegisterAndHeartbeatLeaveTheHostActive) {
  runTask(gateway->enrollCurrentInstallation());
  // Both values are dereferenced below. ASSERT ends the test here if one is missing, where EXPECT
  // would go on and read an empty optional.
  ASSERT_TRUE(installStore->installId && installStore->proof);
  const std::string hostId = *installStore->installId;
  const std::string devicePath =
      "ostrel/v2/accounts/" + std::string(kAccount) + "/devices/" + hostId;
  EXPECT_EQ(stored(devicePath)["status"], "enrolled");
  // The backend keeps a digest, never the proof.
  const Value enrollment =
      stored("ostrel/v2/hostEnrollments/" + std::string(kAccount) + "/hosts/" + hostId);
  // Guards the search below: a document that was absent, or looked up under a wrong path, would
  // contain no proof either, and the check would pass for nothing.
  ASSERT_TRUE(enrollment.is_object());
  EXPECT_EQ(enrollment.dump().find(*installStore->proof), std::string::npos);

  // The session id is new for this launch, while the host id and proof come from the store and
  // belong to the installation.
  const RivuHostLaunchIdentity identity(hostId, RivuIdentifierGenerator::uuidV4(),
                                        *installStore->proof);
  const RivuHostRegistration registration = runTask(gateway->registerHost(identity, details()));
  EXPECT_EQ(registration.hostId, hostId);
  EXPECT_EQ(registration.sessionId, identity.sessionId());
  EXPECT_EQ(registration.accountId, kAccount);
  // No advance() lies between the call and this read, so the two times can be compared for
  // equality.
  EXPECT_EQ(registration.registeredAt, clock.now());
  EXPECT_TRUE(registration.serviceRevision.has_value());

  const Value device = stored(devicePath);
  EXPECT_EQ(device["status"], "active");
  EXPECT_EQ(device["activeSessionId"], identity.sessionId());
  EXPECT_EQ(device["platform"], RivuHostGatewayImpl::hostPlatform());
  EXPECT_EQ(device["displayName"], "build-mac");
  EXPECT_EQ(device["capabilities"]["capabilityKeys"], Value::array({"git-worktrees-v1"}));

  // Moves the heartbeat's time away from the registration's. Without the 45 seconds, a time left
  // over from registerHost would satisfy the last check as well.
  advance(std::chrono::seconds(45));
  RivuHostHeartbeat report;
  report.sessionEligible = false;
  report.sessionIneligibilityReason = "client-mode";
  EXPECT_EQ(runTask(gateway->heartbeatHost(identity, report)), clock.now());
  EXPECT_EQ(stored(devicePath)["sessionEligible"], false);
  EXPECT_EQ(stored(devicePath)["lastSeenAtIso8601"], clock.now().toIso8601());
}

// Both launches share the installation's host id and proof and differ in their session id.
// Registering the second makes its session the device's active one, so the first is refused for
// its session alone.
TEST_F(HostSessionTest, ANewerLaunchReplacesTheEarlierSession) {
  const RivuHostLaunchIdentity first = registeredLaunch();
  const RivuHostLaunchIdentity second = registeredLaunch();

  EXPECT_THAT(gateway->heartbeatHost(first, RivuHostHeartbeat{}),
              FailsWithCode<RivuHostGatewayException>(
                  "failed-precondition", HasSubstr("session is no longer registered")));
  EXPECT_NO_THROW(runTask(gateway->heartbeatHost(second, RivuHostHeartbeat{})));
}

// A launch claims a run again under the same key: while the first lease is the run's, that is a
// retry and gets the first lease back; once the lease was released, it is a new claim.
TEST_F(HostSessionTest, AClaimUnderAKeyWhoseLeaseWasReleasedIsANewClaim) {
  seedRun("run-1");
  const RivuHostLaunchIdentity launch = registeredLaunch();
  // The key is made from the session id and the run id, so a launch that claims the same run again
  // produces the same key without having to remember it.
  const RivuRunClaim claim{.organizationId = kOrganization,
                           .runId = "run-1",
                           .idempotencyKey = "claim:" + launch.sessionId() + ":run-1"};
  const RivuRunLease first = runTask(gateway->claimRun(launch, claim));
  const RivuRunLease retried = runTask(gateway->claimRun(launch, claim));
  // The retry must give back the first token and the first fence, not just succeed: a launch that
  // lost the first answer can then go on with the lease as if the answer had arrived.
  EXPECT_TRUE(retried.isIdempotent);
  EXPECT_EQ(retried.leaseToken, first.leaseToken);
  EXPECT_EQ(retried.fence, first.fence);

  runTask(gateway->releaseRunLease(launch, first, RivuRunLeaseRelease{.reason = "Retrying."}));
  const RivuRunLease again = runTask(gateway->claimRun(launch, claim));
  EXPECT_FALSE(again.isIdempotent);
  // The fence goes up by one for the new lease: if the first claim got 1, the claim after the
  // release gets 2, and the run document holds the same number. The retry in between did not raise
  // it.
  EXPECT_EQ(again.fence, first.fence + 1);
  EXPECT_EQ(stored(runPath("run-1"))["leaseFence"], again.fence);
  // Renewing shows that the backend accepts the new lease's token and fence, not merely that the
  // claim returned something.
  EXPECT_NO_THROW(runTask(gateway->renewRunLease(launch, again, RivuRunRenewal{})));
  // A retry of the new claim is that claim's again.
  EXPECT_EQ(runTask(gateway->claimRun(launch, claim)).leaseToken, again.leaseToken);
}

// The forged identity copies the host id and session id of a live launch, so the proof alone
// decides the refusal. Heartbeat and registration are both tried because each has to check it.
TEST_F(HostSessionTest, AnotherProofForAnEnrolledHostIsRefused) {
  const RivuHostLaunchIdentity launch = registeredLaunch();
  const RivuHostLaunchIdentity forged(launch.hostId(), launch.sessionId(),
                                      RivuIdentifierGenerator::hostProof());
  EXPECT_THAT(gateway->heartbeatHost(forged, RivuHostHeartbeat{}),
              FailsWithCode<RivuHostGatewayException>("permission-denied"));
  EXPECT_THAT(gateway->registerHost(forged, details()),
              FailsWithCode<RivuHostGatewayException>("permission-denied"));

  // Another installation claiming the same host id with its own proof.
  auto intruderStore = std::make_shared<test::MemoryInstallIdentityStore>();
  // Only the host id is preset, so the enrolment has to bring a proof of its own. The backend
  // already holds a digest for this id, and a second proof must not replace it.
  intruderStore->installId = launch.hostId();
  RivuHostGatewayImpl intruder(backend->services().functions, intruderStore, noEnvironment());
  EXPECT_THAT(intruder.enrollCurrentInstallation(),
              FailsWithCode<RivuHostGatewayException>("permission-denied"));
}

// These ids and this proof never went through enrollCurrentInstallation(), so the backend has
// nothing to compare the proof with. It answers failed-precondition rather than permission-denied,
// and for that code registerHost has a fallback text of its own that tells the user to restart.
TEST_F(HostSessionTest, RegisteringWithoutEnrolmentAsksToRestart) {
  const RivuHostLaunchIdentity identity(RivuIdentifierGenerator::uuidV4(),
                                        RivuIdentifierGenerator::uuidV4(),
                                        RivuIdentifierGenerator::hostProof());
  EXPECT_THAT(gateway->registerHost(identity, details()),
              FailsWithCode<RivuHostGatewayException>("failed-precondition"));
}

TEST_F(HostSessionTest, RegistrationSendsTheHostFieldsInOrder) {
  const RivuHostLaunchIdentity launch = registeredLaunch();
  // registeredLaunch() enrolls and then registers, which makes the registration the last recorded
  // call and the enrolment the first. The reference points into the recorded list, so make no
  // further gateway call while it is in use: a growing list could invalidate it.
  const Value& payload = recorded->calls.back().payload;
  EXPECT_EQ(recorded->calls.back().name, "registerHost");
  EXPECT_EQ(keysOf(payload),
            (std::vector<std::string>{"hostId", "sessionId", "hostProof", "displayName", "platform",
                                      "deviceFamily", "osVersion", "architecture", "appVersion",
                                      "appBuildNumber", "updateChannel", "sessionEligible",
                                      "sessionIneligibilityReason", "capabilities"}));
  // An architecture that is not known travels as an explicit null. Its key stays in the payload,
  // which keeps the list of fields above the same with or without a value.
  EXPECT_TRUE(payload["architecture"].is_null());
  EXPECT_EQ(payload["updateChannel"], "stable");
  // The installation call authenticates the installation, not a launch.
  EXPECT_EQ(keysOf(recorded->calls.front().payload),
            (std::vector<std::string>{"hostId", "hostProof"}));
}

// Each case gives the gateway an environment in which a single variable is set, and the number of
// recorded calls tells whether an enrolment went out. A blank value counts as unset: two spaces
// still enroll, while "1" or "session-7" holds the call back.
TEST_F(HostSessionTest, APreviewProcessNeverEnrolls) {
  struct Case {
    const char* variable;
    const char* value;
    bool enrolls;
  };
  for (const Case& c : {Case{"TREVIX_RIVU_PREVIEW_RUNTIME", "  ", true},
                        Case{"TREVIX_RIVU_PREVIEW_RUNTIME", "1", false},
                        Case{"TREVIX_RIVU_AGENT_PREVIEW_SESSION", "session-7", false}}) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    // A new recorder and a new store for each case, so that a count of 1 can only come from this
    // case's own enrolment.
    auto calls = std::make_shared<test::RecordingCallables>(backend->services().functions);
    RivuHostGatewayImpl preview(
        calls, std::make_shared<test::MemoryInstallIdentityStore>(), [c](const char* name) {
          // Compared as strings because both sides are char pointers, on which == would compare
          // addresses.
          return std::string(name) == c.variable ? std::optional<std::string>(c.value)
                                                 : std::nullopt;
        });
    // Being a preview is not an error: the task ends normally and simply sends nothing, so runTask
    // must not throw in any of the three cases.
    runTask(preview.enrollCurrentInstallation());
    EXPECT_EQ(calls->calls.size(), c.enrolls ? 1U : 0U);
  }
}

// Client-side conventions, with scripted answers.
class HostConventionsTest : public test::EmbeddedBackendTest {
 protected:
  // Each call builds a separate gateway with a new install store and an environment without
  // variables, so the settings of the machine that runs the tests play no part. The gateways share
  // callables, and with it the scripts and the record of calls.
  RivuHostGatewayImpl scripted() {
    return RivuHostGatewayImpl(callables, std::make_shared<test::MemoryInstallIdentityStore>(),
                               [](const char*) { return std::optional<std::string>(); });
  }
  // Host and session are the same as in lease(), so the two pass the client's ownership check
  // together. Changing either side alone makes the lease a foreign one.
  const RivuHostLaunchIdentity identity{"host-1", "session-1",
                                        RivuIdentifierGenerator::hostProof()};
  // A complete lease that belongs to identity. Tests copy it and alter one field, so that a
  // refusal can be traced to that field.
  RivuRunLease lease() const {
    return RivuRunLease{.organizationId = "org-1",
                        .projectId = "project-1",
                        .runId = "run-1",
                        .ticketId = "ticket-1",
                        .hostId = "host-1",
                        .sessionId = "session-1",
                        .leaseToken = "token",
                        .fence = 4,
                        .expiresAt = clock.now(),
                        .phase = "working"};
  }
  // Every lease-bound operation, as one call each.
  std::vector<std::pair<
      const char*,
      std::function<QCoro::Task<void>(RivuHostGatewayImpl&, RivuHostLaunchIdentity, RivuRunLease)>>>
  leaseOperations() {
    using Identity = RivuHostLaunchIdentity;
    // Wraps calls with different argument types into one shape, so a test can loop over them.
    // Identity and lease are taken by value because a coroutine's frame keeps its own copies
    // across suspensions; the gateway is a reference and has to outlive the task. The lambdas
    // capture nothing, as captures would live in the lambda object and not in the frame.
    return {
        {"renew",
         [](RivuHostGatewayImpl& g, Identity i, RivuRunLease l) -> QCoro::Task<void> {
           RivuRunRenewal
               arguments{};  // named: a temporary inside co_await is not safe with GCC 12
           auto task = g.renewRunLease(std::move(i), std::move(l), std::move(arguments));
           // A result, if the call has one, is dropped here. An exception passes through to
           // whoever awaits the wrapper, and that is what the matchers look at.
           co_await std::move(task);
         }},
        {"release",
         [](RivuHostGatewayImpl& g, Identity i, RivuRunLease l) -> QCoro::Task<void> {
           RivuRunLeaseRelease
               arguments{};  // named: a temporary inside co_await is not safe with GCC 12
           auto task = g.releaseRunLease(std::move(i), std::move(l), std::move(arguments));
           co_await std::move(task);
         }},
        {"fail",
         [](RivuHostGatewayImpl& g, Identity i, RivuRunLease l) -> QCoro::Task<void> {
           RivuRunFailure
               arguments{};  // named: a temporary inside co_await is not safe with GCC 12
           auto task = g.failRun(std::move(i), std::move(l), std::move(arguments));
           co_await std::move(task);
         }},
        {"complete",
         [](RivuHostGatewayImpl& g, Identity i, RivuRunLease l) -> QCoro::Task<void> {
           RivuRunCompletion
               arguments{};  // named: a temporary inside co_await is not safe with GCC 12
           auto task = g.completeRun(std::move(i), std::move(l), std::move(arguments));
           co_await std::move(task);
         }},
        {"complete local",
         [](RivuHostGatewayImpl& g, Identity i, RivuRunLease l) -> QCoro::Task<void> {
           // The arguments are of the same type as for completeRun, but this is a separate entry
           // point and needs its own place in the list: otherwise it could lose the proof or lease
           // check unnoticed.
           RivuRunCompletion
               arguments{};  // named: a temporary inside co_await is not safe with GCC 12
           auto task = g.completeLocalRun(std::move(i), std::move(l), std::move(arguments));
           co_await std::move(task);
         }},
    };
  }
};

// The missing proof has to be caught in the client, before a request goes out. The caller
// therefore sees PlatformStateError with "invalid_state", not a code that came from the backend.
TEST_F(HostConventionsTest, ALaunchWithoutProofSendsNothing) {
  RivuHostGatewayImpl hosts = scripted();
  // An identity with an empty proof can be constructed; the refusal comes from each operation that
  // is given one.
  const RivuHostLaunchIdentity old("host-1", "session-1", "");
  constexpr const char* kRestart =
      "This Mac launch predates host-proof enrollment and must restart.";
  EXPECT_THAT(hosts.registerHost(old, RivuHostRegistrationDetails{}),
              FailsWithCode<PlatformStateError>("invalid_state", kRestart));
  EXPECT_THAT(hosts.heartbeatHost(old, RivuHostHeartbeat{}),
              FailsWithCode<PlatformStateError>("invalid_state", kRestart));
  EXPECT_THAT(hosts.claimRun(old, RivuRunClaim{.organizationId = "org-1", .runId = "run-1"}),
              FailsWithCode<PlatformStateError>("invalid_state", kRestart));
  for (auto& [name, operation] : leaseOperations()) {
    SCOPED_TRACE(name);
    // The lease names the same host and session as the old launch, so the ownership check would
    // accept it and only the empty proof can be the cause.
    EXPECT_THAT(operation(hosts, old, lease()),
                FailsWithCode<PlatformStateError>("invalid_state", kRestart));
  }
  // The list is not cleared during the test, so this one check covers all eight calls above:
  // registration, heartbeat, claim and the five lease operations.
  EXPECT_TRUE(callables->calls.empty());
}

TEST_F(HostConventionsTest, ALeaseOfAnotherLaunchSendsNothing) {
  RivuHostGatewayImpl hosts = scripted();
  RivuRunLease earlier = lease();
  earlier.sessionId = "session-0";
  RivuRunLease otherHost = lease();
  otherHost.hostId = "host-2";
  // Each foreign lease is off by one field: session-0 on the right host, then the right session on
  // host-2. Both are needed, since a check that compared only one of the ids would let the other
  // lease through.
  for (const RivuRunLease& foreign : {earlier, otherHost}) {
    for (auto& [name, operation] : leaseOperations()) {
      SCOPED_TRACE(name);
      // The operation is "validate-run-lease" for all five calls, so the exception names the local
      // check that failed and not the action that was asked for.
      EXPECT_THAT(
          operation(hosts, identity, foreign),
          test::FailsWithErrorThat<RivuHostGatewayException>(::testing::AllOf(
              ::testing::Property(&RivuHostGatewayException::code, "lease-session-mismatch"),
              ::testing::Property(&RivuHostGatewayException::operation, "validate-run-lease"),
              ::testing::Property(&RivuHostGatewayException::message,
                                  "This work belongs to another Mac session."))));
    }
  }
  EXPECT_TRUE(callables->calls.empty());
}

// A backend message wins if anything is left of it after trimming; otherwise the client picks a
// sentence by the error code. So "  The session is no longer registered.\n" arrives without its
// outer whitespace, while "  " counts as no message at all.
TEST_F(HostConventionsTest, RefusalsKeepTheBackendsWordsOrTakeTheFallback) {
  struct Case {
    const char* callable;
    const char* code;
    const char* message;
    const char* reason;
  };
  // The first two rows have the same code but different sentences: for failed-precondition the
  // fallback also depends on which callable was refused.
  const Case cases[] = {
      {"registerHost", "failed-precondition", "  ",
       "Sign in again, then restart Trevix Rivu to enroll this Mac."},
      {"heartbeatHost", "failed-precondition", "",
       "This Mac is not ready for that work yet. Check its repository and provider."},
      {"heartbeatHost", "failed-precondition", "  The session is no longer registered.\n",
       "The session is no longer registered."},
      {"heartbeatHost", "unimplemented", "",
       "The deployed Trevix Rivu service does not support this action yet. It is behind the app "
       "and needs to finish deploying."},
      {"heartbeatHost", "unauthenticated", "", "Sign in again to use this Mac as a host."},
      {"heartbeatHost", "permission-denied", "",
       "This Mac no longer has permission to work on that project."},
      {"heartbeatHost", "aborted", "",
       "That work moved to another host or session. Trevix Rivu will refresh it."},
      {"heartbeatHost", "resource-exhausted", "",
       "This host is at its current work limit. Try again shortly."},
      {"heartbeatHost", "unavailable", "", "Host coordination is temporarily unavailable."},
      {"heartbeatHost", "internal", "", "Trevix Rivu could not coordinate this host action."},
  };
  RivuHostGatewayImpl hosts = scripted();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.callable) + " " + c.code + " '" + c.message + "'");
    // The handler captures the case by value. The pointers in it lead to string literals, which
    // live as long as the program, so it may outlast this pass of the loop.
    callables->script(c.callable,
                      [c](const Value&) -> Value { throw CallableError(c.code, c.message); });
    const bool registering = std::string(c.callable) == "registerHost";
    // The two calls return tasks with different result types, so a coroutine without a result
    // brings them under one. The lambda is a named object because its captures, this among them,
    // live in the lambda and not in the coroutine's frame: it must stay alive until the task has
    // finished.
    auto body = [&hosts, registering, this]() -> QCoro::Task<void> {
      if (registering) {
        RivuHostRegistrationDetails details;
        auto task = hosts.registerHost(identity, std::move(details));
        co_await std::move(task);
      } else {
        RivuHostHeartbeat report;
        auto task = hosts.heartbeatHost(identity, std::move(report));
        co_await std::move(task);
      }
    };
    // The code reaches the caller unchanged in every row; only the text is chosen by the client.
    EXPECT_THAT(body(), FailsWithCode<RivuHostGatewayException>(c.code, c.reason));
  }
}

TEST_F(HostConventionsTest, IncompleteAnswersAreDataLoss) {
  RivuHostGatewayImpl hosts = scripted();
  // Four answers that cannot be used: a list, a bare string, a map without lastSeenAtIso8601, and
  // a map where that key holds text that is no time. The caller gets the same data-loss error for
  // each, and never a made-up time.
  for (const Value& answer : {Value::array({1, 2}), Value("fine"), Value{{"lastSeen", "x"}},
                              Value{{"lastSeenAtIso8601", "yesterday"}}}) {
    SCOPED_TRACE(answer.dump());
    callables->script("heartbeatHost", [answer](const Value&) { return answer; });
    EXPECT_THAT(hosts.heartbeatHost(identity, RivuHostHeartbeat{}),
                FailsWithCode<RivuHostGatewayException>(
                    "data-loss", "Trevix Rivu received an incomplete host response."));
  }
}

TEST_F(HostConventionsTest, EnrolmentMustBeConfirmedForTheSameHost) {
  auto store = std::make_shared<test::MemoryInstallIdentityStore>();
  RivuHostGatewayImpl hosts(callables, store,
                            [](const char*) { return std::optional<std::string>(); });
  // The first pair confirms but names another host, the second names the right host but denies,
  // and the third answers with the text "true". Text is not a boolean, so it confirms nothing,
  // even with the right host id beside it.
  for (const auto& [enrolled, echo] :
       {std::pair<Value, bool>{true, false}, {false, true}, {Value("true"), true}}) {
    // The host id does not exist until the enrolment creates it, so the handler keeps the store
    // and reads the id when the call arrives. This relies on the gateway saving the id before it
    // sends the request.
    callables->script("enrollHost", [enrolled, echo, store](const Value&) {
      return Value{{"enrolled", enrolled}, {"hostId", echo ? *store->installId : "other-host"}};
    });
    EXPECT_THAT(hosts.enrollCurrentInstallation(),
                FailsWithCode<RivuHostGatewayException>(
                    "data-loss", "The Mac installation enrollment was not confirmed."));
  }
  // The valid answer comes last, on the same gateway and store as the three failures: an enrolment
  // that was not confirmed must leave the installation able to try again.
  callables->script("enrollHost", [store](const Value&) {
    return Value{{"enrolled", true}, {"hostId", *store->installId}};
  });
  EXPECT_NO_THROW(runTask(hosts.enrollCurrentInstallation()));
  // The proof was offered once and kept: every enrolment sends the same one.
  EXPECT_EQ(callables->calls.front().payload["hostProof"],
            callables->calls.back().payload["hostProof"]);
}

TEST_F(HostConventionsTest, RegistrationRevisionIsTakenOnlyWhenNotBlank) {
  RivuHostGatewayImpl hosts = scripted();
  // Blankness is judged without the spaces, but the value is kept as it was sent: " r7 " stays "
  // r7 ". The number 7 is dropped, not turned into text, and the registration still succeeds
  // without a revision.
  for (const auto& [revision, expected] :
       {std::pair<Value, std::optional<std::string>>{" r7 ", " r7 "},
        {"  ", std::nullopt},
        {Value(7), std::nullopt}}) {
    callables->script("registerHost", [revision](const Value&) {
      return Value{{"hostId", "host-1"},
                   {"sessionId", "session-1"},
                   {"accountId", "account-1"},
                   {"registeredAtIso8601", "2026-12-16T10:00:00+01:00"},
                   {"serviceRevision", revision}};
    });
    const RivuHostRegistration registration =
        runTask(hosts.registerHost(identity, RivuHostRegistrationDetails{}));
    EXPECT_EQ(registration.serviceRevision, expected);
    // 10:00 at an offset of +01:00 is 09:00 in UTC. The offset is applied when the text is read,
    // and the instant is written out again in UTC with milliseconds.
    EXPECT_EQ(registration.registeredAt.toIso8601(), "2026-12-16T09:00:00.000Z");
  }
}

// The cut is made at the end. "claim:session-1:" takes 6 + 9 + 1 = 16 characters, so 144 of the
// 200 run id characters remain and the session part survives whole. A short key such as
// "claim:s:run-1" is neither cut nor padded.
TEST_F(HostConventionsTest, ClaimKeysAreCutTo160Characters) {
  const std::string runId(200, 'r');
  const std::string key = RivuHostGatewayImpl::claimIdempotencyKey("session-1", runId);
  EXPECT_EQ(key.size(), 160U);
  EXPECT_EQ(key.substr(0, 16), "claim:session-1:");
  EXPECT_EQ(RivuHostGatewayImpl::claimIdempotencyKey("s", "run-1"), "claim:s:run-1");
}

}  // namespace
}  // namespace trevix

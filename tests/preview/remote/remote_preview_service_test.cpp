/*
 * Drives the remote preview service against an embedded document server, with the test playing the
 * hosting machine. A call is started as a future, the test waits until its request is stored as
 * pending, claims it and reports progress, readiness or failure, and the call then ends with that
 * outcome. Stored requests and the list of reported phases show which path was taken: a new
 * request, a reused one or a second attempt. Surfaces and requests seeded beforehand set up the
 * cases where the backend has to choose or refuse.
 */
#include "preview/remote/remote_preview_service.h"

#include "backend/api/query.h"
#include "backend/embedded/server/embedded_document_server.h"
#include "base/async/future.h"
#include "gateway/foundation/rivu_foundation_project.h"
#include "gateway/preview/rivu_preview_surface_gateway_impl.h"
#include "preview/adapters/runtime_adapter_exception.h"
#include "preview/live_preview_fixture.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trevix {
namespace remote_preview_service_test {

using test::FailsWithCode;
using test::runTask;
using test::ThrowsCode;

using ::testing::ElementsAre;
using State = RivuLivePreviewRequestState;

// Adds the hosting machine's side and direct access to the stored requests. All services made here
// write to the same phases list, so a test that uses two of them must clear the list or count
// across both.
class RemotePreviewServiceTest : public test::LivePreviewTest {
 protected:
  std::shared_ptr<RemotePreviewService> service() {
    // Each call builds a new service over the same backend, so whatever a second one reuses comes
    // from the stored documents and not from the memory of the first.
    return RemotePreviewService::create(
        {.livePreviews = previews,
         .surfaces = std::make_shared<RivuPreviewSurfaceGatewayImpl>(backend),
         .clock = &clock,
         .onPhase = [this](const std::string& phase) { phases.push_back(phase); }});
  }

  static RivuFoundationProject project() {
    RivuFoundationProject project;
    project.id = kProject;
    project.organizationId = kOrganization;
    return project;
  }

  // The hosting machine's part: the newest pending request of the feed, claimed, then `finish`.
  std::string hostTakes() {
    std::optional<std::string> taken;
    // This is an EXPECT because the function returns a value, and a fatal assertion compiles only
    // in a function that returns void.
    EXPECT_TRUE(test::spinUntil([&] {
      const Value requests = storedRequests();
      for (const auto& [id, request] : requests.items()) {
        // The loop does not stop at a match, so with several pending requests the last one in
        // iteration order is taken.
        if (request["state"] == "pending") taken = id;
      }
      return taken.has_value();
    }));
    // After a time-out there is nothing to claim. The empty id lets the test go on to its own
    // checks, with the failure already recorded above.
    if (!taken) return "";
    runTask(previews->claim(*launch, *taken));
    return *taken;
  }
  Value storedRequests() {
    Value all = Value::object();
    const auto documents = server->documents()->queryTrusted(Query(CollectionReference(
        "ostrel/v2/accounts/" + std::string(kAccount) + "/livePreviewRequests")));
    for (const auto& document : documents) {
      // The id is the last segment of the document's path: ".../livePreviewRequests/r001" is
      // stored under "r001". Documents without data are left out.
      if (document.data) all[document.path.substr(document.path.rfind('/') + 1)] = toValue(*document.data);
    }
    return all;
  }
  void seedRequest(const std::string& id, const std::string& state, Value extra = Value::object()) {
    Value request{{"id", id},
                  {"organizationId", kOrganization},
                  {"projectId", kProject},
                  {"surfaceId", kSurface},
                  {"requestedByAccountId", kAccount},
                  {"hostId", launch->hostId()},
                  {"hostSessionId", launch->sessionId()},
                  {"state", state},
                  {"keepAlive", true},
                  {"publicUrl", kPublicUrl},
                  {"relaySessionId", "relay-1"},
                  {"sourceRevision", "abc123"},
                  {"requestedAtIso8601", clock.now().toIso8601()},
                  {"updatedAtIso8601", clock.now().toIso8601()},
                  {"expiresAtIso8601", (clock.now() + std::chrono::hours(1)).toIso8601()}};
    // The extra fields are applied last, so they replace defaults of the same name. The defaults
    // describe a request of the current launch that expires one hour after the test clock's
    // present time.
    for (const auto& [key, value] : extra.items()) request[key] = value;
    seed(requestPath(kAccount, id), request);
  }

  std::vector<std::string> phases;
};

TEST_F(RemotePreviewServiceTest, ARequestIsWatchedUntilTheHostReportsReady) {
  const auto remote = service();
  auto asked = toFuture<RivuLivePreviewRequest>(remote->readyRequest(std::nullopt, project()));
  const std::string id = hostTakes();
  runTask(previews->reportProgress(*launch, "preparingRuntime", id));
  // The ready report waits until this phase has arrived. Sent back to back, the two reports could
  // reach the watcher as one change, and the phase in between might not be seen.
  ASSERT_TRUE(test::spinUntil([&] { return phases.back() == "preparingRuntime"; }));
  runTask(previews->reportReady(*launch, readyReport(id)));
  ASSERT_TRUE(test::spinUntil([&] { return asked.isDone(); }));
  const RivuLivePreviewRequest ready = asked.result();
  EXPECT_EQ(ready.id, id);
  EXPECT_EQ(ready.state, State::ready);
  EXPECT_EQ(ready.keepAlive, true);
  EXPECT_EQ(storedRequests()[id]["surfaceId"], kSurface);
  EXPECT_EQ(phases.front(), "checkingConnection");
  EXPECT_EQ(phases[1], "waitingForHost");
  EXPECT_THAT(phases, ::testing::Contains("preparingRuntime"));

  // A second ask reuses the ready request and only checks the connection.
  phases.clear();
  // This service is a new object, so finding the same id shows that the ready request was found in
  // the backend. No host acts here, and the call still ends.
  EXPECT_EQ(runTask(service()->readyRequest(std::nullopt, project())).id, id);
  EXPECT_THAT(phases, ElementsAre("checkingConnection"));
  EXPECT_EQ(storedRequests().size(), 1u);
}

// A known runtime failure code passes through with its own sentence. Other codes become
// invalid_state, with the host's message if it sent one and a general sentence if not:
// "host-start-failed" keeps "The app stopped.", while "relay-stopped" has no message and gets the
// general one.
TEST_F(RemotePreviewServiceTest, AFailedRequestKeepsTheHostsCodeWhereItIsARuntimeFailure) {
  struct Case {
    const char* code;
    std::optional<std::string> message;
    std::string expectedCode;
    std::string expectedMessage;
  };
  for (const Case& c :
       {Case{"preview_surface_missing", std::nullopt, "preview_surface_missing",
             "The project does not declare a browser Preview."},
        Case{"host-start-failed", "The app stopped.", "invalid_state", "The app stopped."},
        Case{"relay-stopped", std::nullopt, "invalid_state", "The Mac could not open Preview."}}) {
    SCOPED_TRACE(c.code);
    advance(std::chrono::milliseconds(1));  // a new idempotency key
    const auto remote = service();
    auto asked = toFuture<RivuLivePreviewRequest>(remote->readyRequest(std::nullopt, project(), true));
    const std::string id = hostTakes();
    // A row without a message reports an empty text, which must count as no message at all.
    runTask(previews->reportFailure(c.code, c.message.value_or(""), *launch, id));
    ASSERT_TRUE(test::spinUntil([&] { return asked.isDone(); }));
    // The failure is stored in the future and thrown only when its result is read, so the read
    // happens inside the matcher's callable.
    EXPECT_THAT([&] { asked.result(); }, ThrowsCode(c.expectedCode, c.expectedMessage));
  }
}

TEST_F(RemotePreviewServiceTest, AnAccessRefusedForAStaleRequestComesFromAFreshOne) {
  // A ready request of an earlier launch whose relay is gone: the backend refuses an access for
  // it and does not reuse it.
  seedRequest("stale", "ready", Value{{"publicUrl", ""}, {"hostSessionId", "earlier-launch"}});
  const auto remote = service();
  // The call has to get past the refusal by itself: the test only serves the fresh request that
  // follows.
  auto access = toFuture<RivuLivePreviewAccess>(remote->createAccess(project(), false));
  const std::string id = hostTakes();
  EXPECT_NE(id, "stale");
  runTask(previews->reportReady(*launch, readyReport(id)));
  ASSERT_TRUE(test::spinUntil([&] { return access.isDone(); }));
  EXPECT_EQ(access.result().requestId, id);
  EXPECT_THAT(access.result().bootstrapUrl, ::testing::HasSubstr("/.trevix/live-preview/bootstrap"));
  // One phase belongs to the attempt on the stale request and one to the attempt on the fresh one.
  // A count of one would mean that the refusal was never met.
  EXPECT_EQ(std::count(phases.begin(), phases.end(), "connectingDevice"), 2);

  const std::string link = runTask(service()->createLink(project()));
  EXPECT_THAT(link, ::testing::HasSubstr("/openLivePreview#"));
}

TEST_F(RemotePreviewServiceTest, BetweenTwoHostsTheFirstOfferedServesWithoutAsking) {
  // A second machine of the account hosts too.
  auto otherStore = std::make_shared<test::MemoryInstallIdentityStore>();
  // The second gateway goes through the same recorded backend, so its own calls land in the list
  // too. That is why the asks are filtered by name further down.
  auto otherHosts =
      std::make_shared<RivuHostGatewayImpl>(recorded, otherStore, noEnvironment());
  const RivuHostLaunchIdentity other = registeredLaunch(*otherHosts, *otherStore);
  // The backend offers its hosts in the order of their ids.
  const RivuHostLaunchIdentity& first = launch->hostId() < other.hostId() ? *launch : other;

  const auto remote = service();
  auto asked = toFuture<RivuLivePreviewRequest>(remote->readyRequest(std::nullopt, project()));
  std::optional<std::string> id;
  // hostTakes() cannot be used here, because it claims as the fixture's launch, and the request
  // may belong to the other machine.
  ASSERT_TRUE(test::spinUntil([&] {
    const Value requests = storedRequests();
    for (const auto& [key, request] : requests.items()) {
      if (request["state"] == "pending") id = key;
    }
    return id.has_value();
  }));
  const Value created = storedRequests()[*id];
  EXPECT_EQ(created["hostId"], first.hostId());
  EXPECT_EQ(created["hostSessionId"], first.sessionId());
  // Asked twice with one idempotency key: without a host, then with the first one offered.
  std::vector<Value> asks;
  for (const auto& call : recorded->calls) {
    if (call.name == "requestLivePreview") asks.push_back(call.payload);
  }
  // The indexed checks below need exactly two entries, so a wrong count ends the test here.
  ASSERT_EQ(asks.size(), 2u);
  EXPECT_FALSE(asks[0].contains("hostId"));
  EXPECT_EQ(asks[1]["hostId"], first.hostId());
  // With the same key, the second ask repeats the first one with a host added and is not a
  // separate request.
  EXPECT_EQ(asks[0]["idempotencyKey"], asks[1]["idempotencyKey"]);

  // The claim and the report must come from the launch that the request names, whichever of the
  // two machines that is.
  runTask(previews->claim(first, *id));
  runTask(previews->reportReady(first, readyReport(*id)));
  ASSERT_TRUE(test::spinUntil([&] { return asked.isDone(); }));
  EXPECT_EQ(asked.result().id, *id);
  EXPECT_EQ(asked.result().hostId, first.hostId());
}

// The old surface differs from an active one by its archive time. If it counted, the project would
// have two browser surfaces and the call would be refused as in the next test.
TEST_F(RemotePreviewServiceTest, AnArchivedBrowserSurfaceDoesNotCount) {
  seed(surfacePath("surface-old"), Value{{"id", "surface-old"},
                                         {"organizationId", kOrganization},
                                         {"projectId", kProject},
                                         {"name", "Old"},
                                         {"adapterKey", "flutterWeb"},
                                         {"rootPath", "old"},
                                         {"revision", 1},
                                         {"archivedAtIso8601", "2026-01-01T00:00:00.000Z"}});
  seedRequest("ready-1", "ready");
  EXPECT_EQ(runTask(service()->readyRequest(std::nullopt, project())).id, "ready-1");
}

// The service does not pick one of two active surfaces, even though their adapter keys and root
// paths differ. It fails with a sentence that names the cause.
TEST_F(RemotePreviewServiceTest, TwoActiveBrowserSurfacesAreRefused) {
  seed(surfacePath("surface-two"), Value{{"id", "surface-two"},
                                         {"organizationId", kOrganization},
                                         {"projectId", kProject},
                                         {"name", "Two"},
                                         {"adapterKey", "web"},
                                         {"rootPath", "other"},
                                         {"revision", 1}});
  EXPECT_THAT(service()->readyRequest(std::nullopt, project()),
              FailsWithCode("invalid_state",
                            "The project has more than one registered Preview surface."));
}

// Seeds 120 active requests, r000 to r119, with the even ones pending and the odd ones ready, so
// the stop has to cover both states and go on past a first page of results.
TEST_F(RemotePreviewServiceTest, StopAskedEveryActiveRequestPageByPage) {
  for (int i = 0; i < 120; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "r%03d", i);
    seedRequest(id, i % 2 ? "ready" : "pending");
  }
  // A request that has already ended sits among them and must still be in an ended state
  // afterwards.
  seedRequest("r999", "stopped");
  runTask(service()->stop(project()));
  const Value requests = storedRequests();
  for (const auto& [id, request] : requests.items()) {
    SCOPED_TRACE(id);
    // Both states are accepted, because a stop asks for the end and a request may still be on its
    // way there.
    EXPECT_THAT(request["state"].get<std::string>(),
                ::testing::AnyOf("stopping", "stopped"));
  }
}

}  // namespace remote_preview_service_test
}  // namespace trevix

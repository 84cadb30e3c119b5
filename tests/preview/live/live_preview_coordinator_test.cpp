#include "preview/live/live_preview_fixture.h"

#include "net/http_client.h"
#include "preview/adapters/runtime_adapter_exception.h"
#include "preview/gateway/preview_gateway_errors.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trevix {
namespace live_preview_coordinator_test {

using test::FailsWithCode;
using test::runTask;
using test::ThrowsCode;

using namespace std::chrono_literals;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

class LivePreviewCoordinatorTest : public test::LivePreviewHostTest {
 protected:
  // A request of this machine's host as the backend holds it, waiting in the feed.
  void seedPending(const std::string& id, const std::string& surfaceId = kSurface,
                   bool keepAlive = false) {
    seed(requestPath(kAccount, id),
         Value{{"id", id},
               {"organizationId", kOrganization},
               {"projectId", kProject},
               {"repositoryId", "repo-1"},
               {"surfaceId", surfaceId},
               {"surfaceRevision", 3},
               {"sourceLane", "main"},
               {"requestedByAccountId", kAccount},
               {"hostId", launch->hostId()},
               {"hostSessionId", launch->sessionId()},
               {"state", "pending"},
               {"sourceRevision", ""},
               {"relaySessionId", ""},
               {"publicUrl", ""},
               {"requestedAtIso8601", clock.now().toIso8601()},
               {"updatedAtIso8601", clock.now().toIso8601()},
               {"expiresAtIso8601", (clock.now() + std::chrono::hours(1)).toIso8601()},
               {"failureRivu", nullptr},
               {"failureMessage", nullptr},
               {"keepAlive", keepAlive},
               {"startupPhase", nullptr}});
  }
  // The backend holds the outcome and the coordinator has finished with it.
  bool settled(const std::string& id) {
    const Value request = storedRequest(id);
    return (request["state"] == "ready" || request["state"] == "failed") &&
           !coordinator->hasWorkInProgress();
  }
  // Lets each 60 s sweep finish before the next one starts.
  void sweep(int times = 1) {
    for (int i = 0; i < times; ++i) {
      advance(LivePreviewCoordinator::kSweepInterval);
      test::spinUntil([] { return false; }, 150ms);
    }
  }
};

TEST_F(LivePreviewCoordinatorTest, TwoRequestsForOneSurfaceShareOneReadySession) {
  seedPending("request-a");
  seedPending("request-b");
  coordinator->start();
  ASSERT_TRUE(test::spinUntil([&] { return settled("request-a") && settled("request-b"); }, 60s));
  const Value a = storedRequest("request-a");
  const Value b = storedRequest("request-b");
  ASSERT_EQ(a["state"], "ready") << ::testing::PrintToString(logged->lines());
  ASSERT_EQ(b["state"], "ready") << b.dump();
  EXPECT_THAT(a["publicUrl"].get<std::string>(),
              MatchesRegex("https://stand-in-[0-9]+\\.quick-tunnel\\.trevix-rivu\\.net"));
  EXPECT_EQ(a["publicUrl"], b["publicUrl"]);
  EXPECT_THAT(a["relaySessionId"].get<std::string>(), StartsWith("relay-"));
  EXPECT_EQ(a["relaySessionId"], b["relaySessionId"]);
  EXPECT_EQ(a["sourceRevision"], primary->source.revision);
  ASSERT_EQ(coordinator->sessions().size(), 1u);
  EXPECT_EQ(coordinator->sessions().front()->requestIds,
            (std::set<std::string>{"request-a", "request-b"}));
  EXPECT_EQ(tunnel.downloads(), 1u);

  // The user's stop: the host confirms it, and the session ends with its last request.
  runTask(previews->stop("request-a", std::nullopt));
  ASSERT_TRUE(test::spinUntil([&] { return requestIn("request-a", "stopped"); }));
  EXPECT_EQ(coordinator->sessions().size(), 1u);
  runTask(previews->stop("request-b", std::nullopt));
  ASSERT_TRUE(test::spinUntil([&] { return coordinator->sessions().empty(); }));
  EXPECT_TRUE(test::spinUntil([&] { return requestIn("request-b", "stopped"); }));
}

TEST_F(LivePreviewCoordinatorTest, AProjectWithoutABrowserPreviewFailsTheRequest) {
  primary->undeclared = true;
  seedPending("request-a", "");
  coordinator->start();
  ASSERT_TRUE(test::spinUntil([&] { return settled("request-a"); }, 30s));
  const Value failed = storedRequest("request-a");
  EXPECT_EQ(failed["state"], "failed");
  EXPECT_EQ(failed["failureRivu"], "preview_surface_missing");
  EXPECT_EQ(failed["failureMessage"], "The project does not declare a browser Preview.");
  EXPECT_TRUE(coordinator->sessions().empty());
}

TEST_F(LivePreviewCoordinatorTest, ASurfaceThatNoLongerMatchesFailsWithItsSentence) {
  seedPending("request-a", "surface-other");
  seed(surfacePath("surface-other"), Value{{"id", "surface-other"},
                                           {"organizationId", kOrganization},
                                           {"projectId", kProject},
                                           {"name", "Other"},
                                           {"adapterKey", "web"}});
  coordinator->start();
  ASSERT_TRUE(test::spinUntil([&] { return settled("request-a"); }, 30s));
  EXPECT_EQ(storedRequest("request-a")["failureRivu"], "host-start-failed");
  EXPECT_EQ(storedRequest("request-a")["failureMessage"],
            "The requested Preview no longer matches the project.");
}

TEST_F(LivePreviewCoordinatorTest, FailureTextsAreOneLineOfAtMost500Characters) {
  std::string longText;
  for (int line = 0; line < 40; ++line) longText += "A failure line with\ttabs and   spaces.\n";
  const std::string flattened = LivePreviewCoordinator::userFacingFailure(
      std::make_exception_ptr(PreviewStateError(longText)));
  EXPECT_EQ(flattened.size(), 500u);
  EXPECT_TRUE(flattened.ends_with("..."));
  EXPECT_EQ(flattened.find('\n'), std::string::npos);
  EXPECT_EQ(flattened.find("  "), std::string::npos);

  struct Case {
    std::exception_ptr error;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {std::make_exception_ptr(HttpError(HttpError::Kind::failed)),
            "Preview could not connect to the Mac. Try again."},
           {std::make_exception_ptr(std::runtime_error("boom")),
            "Preview could not connect to the Mac. Try again."},
           {std::make_exception_ptr(RuntimeAdapterException("flutter_web_process_exited", "x")),
            "The app stopped while starting Preview. Try again to restart it."},
           {std::make_exception_ptr(RuntimeAdapterException("flutter_web_compile_failed", "x")),
            "The app could not compile for Preview. The compiler details and source revision are "
            "saved in the Mac’s Preview log."},
           {std::make_exception_ptr(RuntimeAdapterException("web_command_missing", " No npm.\n")),
            "No npm."},
           {std::make_exception_ptr(PreviewStateError("  The project is gone. ")),
            "The project is gone."}}) {
    EXPECT_EQ(LivePreviewCoordinator::userFacingFailure(c.error), c.text);
  }
}

TEST_F(LivePreviewCoordinatorTest, AnUnusedSessionClosesAfter15MinutesAndRetiresItsRequests) {
  seedPending("request-a");
  coordinator->start();
  ASSERT_TRUE(test::spinUntil([&] { return settled("request-a"); }, 60s));
  ASSERT_EQ(coordinator->sessions().size(), 1u);
  sweep(14);
  EXPECT_EQ(coordinator->sessions().size(), 1u)
      << ::testing::PrintToString(logged->lines()) << storedRequest("request-a").dump();
  sweep(2);
  ASSERT_TRUE(test::spinUntil([&] { return coordinator->sessions().empty(); }));
  // Retired at the backend: the host's stop of a ready request.
  EXPECT_TRUE(test::spinUntil([&] {
    return requestIn("request-a", "stopping") || requestIn("request-a", "stopped");
  }));
}

TEST_F(LivePreviewCoordinatorTest, AKeptSessionStaysUntilItsRuntimeFailsTwoSweepsInARow) {
  seedPending("request-a", kSurface, true);
  coordinator->start();
  ASSERT_TRUE(test::spinUntil([&] { return settled("request-a"); }, 60s));
  sweep(20);
  ASSERT_EQ(coordinator->sessions().size(), 1u);
  development.close();  // the development server stops answering
  sweep(1);
  EXPECT_EQ(coordinator->sessions().size(), 1u);  // one bad sweep is forgiven
  sweep(1);
  ASSERT_TRUE(test::spinUntil([&] { return coordinator->sessions().empty(); }));
  ASSERT_TRUE(test::spinUntil([&] { return requestIn("request-a", "failed"); }));
  EXPECT_EQ(storedRequest("request-a")["failureRivu"], "runtime-unavailable");
  EXPECT_EQ(storedRequest("request-a")["failureMessage"],
            "The project development server stopped responding.");
}

TEST_F(LivePreviewCoordinatorTest, ANewRevisionIsReportedReadyOnceForEachRequest) {
  seedPending("request-a");
  coordinator->start();
  ASSERT_TRUE(test::spinUntil([&] { return settled("request-a"); }, 60s));
  const std::string next = "89abcdef0123456789abcdef0123456789abcdef";
  RivuFoundationProject project;
  project.id = kProject;
  project.organizationId = kOrganization;
  project.repositoryId = "repo-1";
  runTask(primary->moveTo(project, next));
  ASSERT_TRUE(test::spinUntil([&] { return storedRequest("request-a")["sourceRevision"] == next; }))
      << storedRequest("request-a").dump();
  EXPECT_EQ(storedRequest("request-a")["state"], "ready");
  EXPECT_EQ(coordinator->sessions().front()->sourceRevision, next);
}

TEST_F(LivePreviewCoordinatorTest, DisposeClosesEverySessionAndRetiresItsRequests) {
  seedPending("request-a");
  coordinator->start();
  ASSERT_TRUE(test::spinUntil([&] { return settled("request-a"); }, 60s));
  runTask(coordinator->dispose());
  EXPECT_TRUE(coordinator->sessions().empty());
  EXPECT_TRUE(requestIn("request-a", "stopping") || requestIn("request-a", "stopped"));
  // Nothing new starts once disposed.
  seedPending("request-b");
  test::spinUntil([] { return false; }, 200ms);
  EXPECT_TRUE(requestIn("request-b", "pending"));
}

}  // namespace live_preview_coordinator_test
}  // namespace trevix

// The account's Preview launching against the embedded backend: a failed opening leaves one
// guidance message in the project's conversation, only from a Mac that hosts and never for a host
// that is merely unavailable, and each project's opening phases reach those who observe them.

#include "base/error.h"
#include "base/log.h"
#include "gateway/foundation/rivu_foundation_project.h"
#include "platform/host/rivu_host_launch_identity.h"
#include "preview/launch/preview_launch_service_impl.h"
#include "shell/adapters/preview_launch_adapter.h"
#include "support/conversation_backend_fixture.h"
#include "support/error_matchers.h"
#include "support/run_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trevix {
namespace preview_launch_service_test {

using test::runTask;

// This Mac as the launch service sees it: hosting with an identity, or not.
class LaunchAccess final : public PreviewLaunchAccess {
 public:
  explicit LaunchAccess(std::optional<RivuHostLaunchIdentity> identity)
      : m_identity(std::move(identity)) {}
  // Derived from the identity, so the two answers can't disagree: no identity means a Mac that
  // does not host.
  bool canRunLocalWorker() const override { return m_identity.has_value(); }
  std::optional<RivuHostLaunchIdentity> identity() const override { return m_identity; }
  // Runs the work at once, with no lock and the label ignored. `work` is taken by value, so it
  // lives in the coroutine's frame until the awaited task ends.
  QCoro::Task<void> exclusive(std::function<QCoro::Task<void>()> work, std::string) override {
    co_await work();
  }
  QCoro::Task<std::vector<std::uint8_t>> projectIcon(RivuProject, RivuRepository) override {
    co_return std::vector<std::uint8_t>{};
  }
  // Throws so that a report which starts to read navigation fails its test instead of passing on
  // made-up data.
  const NavigationProvider& navigation() const override {
    throw Error("unexpected", "The reports read no navigation.");
  }

 private:
  std::optional<RivuHostLaunchIdentity> m_identity;
};

class PreviewLaunchServiceTest : public test::ConversationBackendTest {
 protected:
  // The base fixture comes first because signing in and both calls use its backend. The host is
  // enrolled with its proof and then registered with the same proof and a session, the values that
  // `hosting` holds below.
  void SetUp() override {
    ConversationBackendTest::SetUp();
    signIn("alice");
    runTask(backend->functions().call("enrollHost",
                                      Value{{"hostId", "host1"}, {"hostProof", kProof}}));
    runTask(backend->functions().call("registerHost", Value{{"hostId", "host1"},
                                                            {"hostProof", kProof},
                                                            {"sessionId", "session1"},
                                                            {"sessionEligible", true}}));
  }

  // Builds a new service with its own gateway on each call, for the account signed in by SetUp().
  // The log is shared, so `sink` sees what each of them writes.
  std::shared_ptr<PreviewLaunchServiceImpl> service(
      std::optional<RivuHostLaunchIdentity> identity) {
    return std::make_shared<PreviewLaunchServiceImpl>(PreviewLaunchServiceImpl::Services{
        .adapter = std::make_shared<LaunchAccess>(std::move(identity)),
        .conversations = makeGateway(),
        .accountId = "alice",
        .log = log});
  }
  // Without a revision the project is reported as having none, and the attempt id then uses its
  // fixed word for that.
  static RivuFoundationProject project(std::optional<std::string> revision = std::nullopt) {
    RivuFoundationProject made;
    made.id = kProject;
    made.organizationId = kOrganization;
    made.defaultBranchRevision = std::move(revision);
    return made;
  }
  // Finds the message by working out its id again from the failure and revision: "preview-launch-"
  // followed by the attempt id, which itself starts with "preview-". Empty when no message was
  // stored there, so a lookup with another revision or code finds nothing.
  std::optional<DocumentData> guidance(const PreviewLaunchFailure& failure,
                                       const std::optional<std::string>& revision) {
    return stored(messagePath("preview-launch-" +
                              PreviewLaunchIssueResolver::attemptId(kProject, failure, revision)));
  }

  static constexpr const char* kProof = "ppppppppppppppppppppppppppppppppppppppppppp";
  // Has to match the host, session and proof that SetUp() registers, or the backend refuses the
  // report.
  const RivuHostLaunchIdentity hosting{"host1", "session1", kProof};
  // Declared before `log`, whose initialiser takes it; members are initialised in this order.
  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  std::shared_ptr<DebugLog> log = std::make_shared<DebugLog>(clock, sink);
};

TEST_F(PreviewLaunchServiceTest, AFailedOpeningLeavesOneGuidanceMessageInTheProjectsConversation) {
  const auto launch = service(hosting);
  const PreviewLaunchFailure failure{.issue = PreviewLaunchIssue::setupRequired,
                                     .failureCode = " preview_surface_missing ",
                                     .message = "The project does not declare a browser Preview."};
  const std::string revision(40, 'a');
  // The revision goes in with blanks around it, yet the lookup below uses the bare one: the
  // message is found because both give the same attempt id.
  runTask(launch->reportProjectPreviewLaunchFailure(failure, project(" " + revision + " ")));
  const std::optional<DocumentData> message = guidance(failure, revision);
  ASSERT_TRUE(message.has_value());
  const Value fields = toValue(*message);
  // The code is stored without the blanks it was reported with.
  EXPECT_EQ(fields.at("failureRivu"), "preview_surface_missing");
  EXPECT_EQ(fields.at("failureMessage"), "The project does not declare a browser Preview.");
  EXPECT_EQ(fields.at("sourceRevision"), revision);
  EXPECT_EQ(fields.at("createdByHostId"), "host1");
  // The same failure at the same revision is the same attempt: still one message.
  runTask(launch->reportProjectPreviewLaunchFailure(failure, project(revision)));
  // The second report lands on the same document path, so the message is neither doubled nor given
  // another id.
  EXPECT_EQ(toValue(*guidance(failure, revision)).at("id"), fields.at("id"));

  // An issue alone is recorded under its own name.
  runTask(launch->reportProjectPreviewLaunchIssue(PreviewLaunchIssue::launchFailed, project()));
  // This failure has neither code nor message and the project no revision, so the id is built from
  // the fixed words. It equals the id of the report made from the issue alone.
  EXPECT_TRUE(guidance({.issue = PreviewLaunchIssue::launchFailed}, std::nullopt).has_value());
  // Successful reports write nothing to the log.
  EXPECT_TRUE(sink->entries().empty());
}

TEST_F(PreviewLaunchServiceTest, NothingIsReportedForAnUnavailableHostNorFromAMacThatDoesNotHost) {
  const PreviewLaunchFailure unavailable{.issue = PreviewLaunchIssue::hostUnavailable,
                                         .failureCode = "preview_host_unavailable",
                                         .message = "The local Preview service is still connecting."};
  // The host is able to report here, so it is the issue that holds the message back.
  runTask(service(hosting)->reportProjectPreviewLaunchFailure(unavailable, project()));
  EXPECT_FALSE(guidance(unavailable, std::nullopt).has_value());
  const PreviewLaunchFailure setup{.issue = PreviewLaunchIssue::setupRequired};
  // The reverse case: setupRequired is an issue that a hosting Mac reports, as the test above
  // shows, so the missing identity alone explains the silence.
  runTask(service(std::nullopt)->reportProjectPreviewLaunchFailure(setup, project()));
  EXPECT_FALSE(guidance(setup, std::nullopt).has_value());
}

TEST_F(PreviewLaunchServiceTest, AGuidanceMessageThatCannotBeRecordedIsLoggedAndPassedOn) {
  // The right host and session with a proof other than the enrolled one, which the backend
  // refuses.
  const auto forged = service(RivuHostLaunchIdentity("host1", "session1", std::string(43, 'f')));
  // The refusal reaches the caller with its code as well as the log.
  EXPECT_THAT(forged->reportProjectPreviewLaunchIssue(PreviewLaunchIssue::launchFailed, project()),
              test::FailsWithCode("permission-denied"));
  const std::vector<LogEntry> entries = sink->entries();
  // Stops the test here if nothing was logged, since the next check reads the first entry.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_THAT(entries[0].text,
              ::testing::StartsWith("Trevix Rivu could not record the Preview guidance message"));
}

TEST_F(PreviewLaunchServiceTest, OpeningPhasesReachTheirObserversUntilClose) {
  const auto launch = service(hosting);
  launch->reportOpening(kProject, "checkingConnection");  // nobody observes yet: dropped
  std::vector<std::string> seen;
  bool ended = false;
  // Observing is per project, and phases reported before this point are not replayed.
  const StreamSubscription subscription = launch->observeOpening(kProject).listen(
      [&seen](const std::string& phase) { seen.push_back(phase); }, {},
      [&ended] { ended = true; });
  launch->reportOpening(kProject, "checkingConnection");
  launch->reportStartupPhase(kProject, RivuPreviewStartupPhase::preparingRuntime);
  // A ready runtime does not end the opening, since the page has still to load; observers see it
  // as "loadingPage".
  launch->reportStartupPhase(kProject, RivuPreviewStartupPhase::ready);
  launch->reportStartupPhase("other", RivuPreviewStartupPhase::ready);
  // Delivery may still be queued, so the events are run before `seen` is read.
  flushEvents();
  // Of five reports three arrive: the one made before listening and the one for "other" are
  // missing, and the order is kept.
  EXPECT_THAT(seen, ::testing::ElementsAre("checkingConnection", "preparingRuntime", "loadingPage"));
  // Closing the service ends the stream for its observers, who learn of it through the done
  // handler.
  runTask(launch->close());
  flushEvents();
  EXPECT_TRUE(ended);
}

}  // namespace preview_launch_service_test
}  // namespace trevix

// A live preview between two machines of one account on the embedded backend: the hosting one
// serves its project through the tunnel's stand-in, the other one's launch service asks for it,
// loads the page in its in-app browser through its own client gateway, and hands out a phone's
// link.

#include "backend/embedded/in_process/embedded_backend.h"
#include "gateway/foundation/rivu_foundation_project.h"
#include "preview/gateway/preview_browser_origin.h"
#include "preview/live/live_preview_fixture.h"
#include "preview/raw_http.h"
#include "preview/launch/preview_launch_service_impl.h"
#include "shell/adapters/preview_launch_adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QtCore/QUrl>

namespace trevix {
namespace live_preview_end_to_end_test {

using test::runTask;
using ::testing::HasSubstr;

// A machine that does not host, as the launch service sees it.
class ViewingAccess final : public PreviewLaunchAccess {
 public:
  bool canRunLocalWorker() const override { return false; }
  std::optional<RivuHostLaunchIdentity> identity() const override { return std::nullopt; }
  QCoro::Task<void> exclusive(std::function<QCoro::Task<void>()> work, std::string) override {
    co_await work();
  }
  QCoro::Task<std::vector<std::uint8_t>> projectIcon(RivuProject, RivuRepository) override {
    co_return std::vector<std::uint8_t>{};
  }
  const NavigationProvider& navigation() const override {
    throw Error("unexpected", "A viewing machine reads no navigation.");
  }
};

class LivePreviewEndToEndTest : public test::LivePreviewHostTest {
 protected:
  void SetUp() override {
    LivePreviewHostTest::SetUp();
    runTask(viewer->authentication().signInWithCustomToken(customToken(kAccount)));
    opening = launches->observeOpening(kProject).listen(
        [this](const std::string& phase) { phases.push_back(phase); });
  }
  void TearDown() override {
    opening.cancel();
    runTask(launches->close());
    LivePreviewHostTest::TearDown();
  }

  static RivuFoundationProject project() {
    RivuFoundationProject project;
    project.id = kProject;
    project.organizationId = kOrganization;
    return project;
  }
  static QCoro::Task<void> openedExternally(std::vector<std::string>* opened, std::string link) {
    opened->push_back(std::move(link));
    co_return;
  }

  // The viewing machine: its own client of the backend and its own launch service.
  std::shared_ptr<Backend> viewer = connectEmbeddedBackend(server, clock, clientOptions());
  test::TempDir registry;
  std::vector<std::string> openedLinks;
  std::shared_ptr<PreviewLaunchServiceImpl> launches =
      std::make_shared<PreviewLaunchServiceImpl>(PreviewLaunchServiceImpl::Services{
          .adapter = std::make_shared<ViewingAccess>(),
          .conversations = nullptr,
          .accountId = kAccount,
          .log = nullptr,
          .host = {},
          .projects = {},
          .livePreviews = RivuLivePreviewGatewayImpl::create(viewer, clock, telemetry),
          .surfaces = std::make_shared<RivuPreviewSurfaceGatewayImpl>(viewer),
          .clock = &clock,
          .browserOrigins = std::make_shared<PreviewBrowserOrigin>(clock, registry.path()),
          .liveSettings = {.quickTunnelDomain = kRelayDomain, .functionsHostDomain = "f.test"},
          .openExternally = [this](std::string link) {
            return openedExternally(&openedLinks, std::move(link));
          }});
  std::vector<std::string> phases;
  StreamSubscription opening;
};

TEST_F(LivePreviewEndToEndTest, TheViewingMachineLoadsTheHostedPageThroughItsClientGateway) {
  coordinator->start();
  auto embedded =
      toFuture<std::string>(launches->createEmbeddedProjectPreviewLink(project(), std::nullopt));
  ASSERT_TRUE(test::spinUntil([&] { return embedded.isDone(); }, std::chrono::seconds(60)))
      << ::testing::PrintToString(logged->lines());
  const std::string local = embedded.result();
  const auto port = static_cast<std::uint16_t>(QUrl(QString::fromStdString(local)).port());
  const test::RawResponse page = test::rawRequest(port, "GET", "/", {{"accept", "text/html"}});
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("hosted page"));
  EXPECT_EQ(phases.front(), "checkingConnection");
  EXPECT_THAT(phases, ::testing::Contains("connectingDevice"));
  EXPECT_EQ(phases.back(), "loadingPage");

  // A phone gets a link for the same ready request; opening Preview here sends it to the
  // external browser.
  const std::string link = runTask(launches->createProjectPreviewLink(project(), std::nullopt));
  EXPECT_THAT(link, HasSubstr("/openLivePreview#"));
  runTask(launches->openProjectPreview(project(), std::nullopt, {}, true));
  ASSERT_EQ(openedLinks.size(), 1u);
  EXPECT_THAT(openedLinks.front(), HasSubstr("/openLivePreview#"));
  ASSERT_EQ(coordinator->sessions().size(), 1u);

  // Stopping ends the live preview on the host.
  runTask(launches->stopProjectPreviewLink(project()));
  EXPECT_TRUE(test::spinUntil([&] { return coordinator->sessions().empty(); }));
}

}  // namespace live_preview_end_to_end_test
}  // namespace trevix

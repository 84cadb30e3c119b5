// A live preview between two machines of one account on the embedded backend: the hosting one
// serves its project through the tunnel's stand-in, the other one asks for it and loads the page
// in its in-app browser through its own client gateway.

#include "backend/embedded/in_process/embedded_backend.h"
#include "gateway/foundation/rivu_foundation_project.h"
#include "preview/gateway/preview_browser_origin.h"
#include "preview/live/live_preview_fixture.h"
#include "preview/raw_http.h"
#include "preview/remote/platform_preview_client_connections.h"
#include "preview/remote/remote_preview_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QtCore/QUrl>

namespace trevix {
namespace live_preview_end_to_end_test {

using test::runTask;
using ::testing::HasSubstr;

class LivePreviewEndToEndTest : public test::LivePreviewHostTest {
 protected:
  void SetUp() override {
    LivePreviewHostTest::SetUp();
    runTask(viewer->authentication().signInWithCustomToken(customToken(kAccount)));
  }
  void TearDown() override {
    if (clients) runTask(clients->close());
    LivePreviewHostTest::TearDown();
  }

  static RivuFoundationProject project() {
    RivuFoundationProject project;
    project.id = kProject;
    project.organizationId = kOrganization;
    return project;
  }

  // The viewing machine: its own client of the backend and its own gateways.
  std::shared_ptr<Backend> viewer = connectEmbeddedBackend(server, clock, clientOptions());
  std::shared_ptr<RivuLivePreviewGatewayImpl> viewerPreviews =
      RivuLivePreviewGatewayImpl::create(viewer, clock, telemetry);
  std::vector<std::string> phases;
  std::shared_ptr<RemotePreviewService> remote = RemotePreviewService::create(
      {.livePreviews = viewerPreviews,
       .surfaces = std::make_shared<RivuPreviewSurfaceGatewayImpl>(viewer),
       .clock = &clock,
       .onPhase = [this](const std::string& phase) { phases.push_back(phase); }});
  test::TempDir registry;
  std::shared_ptr<PlatformPreviewClientConnections> clients =
      PlatformPreviewClientConnections::create(
          {.clock = &clock,
           .browserOrigins = std::make_shared<PreviewBrowserOrigin>(clock, registry.path()),
           .liveSettings = {.quickTunnelDomain = kRelayDomain, .functionsHostDomain = "f.test"},
           .log = nullptr});
};

TEST_F(LivePreviewEndToEndTest, TheViewingMachineLoadsTheHostedPageThroughItsClientGateway) {
  coordinator->start();
  bool refresh = false;
  const std::string key = "[\"" + std::string(kAccount) + "\",\"" + kOrganization + "\",\"" +
                          kProject + "\",\"primary\"]";
  auto opened = toFuture<std::string>(clients->open(
      [this, refresh]() mutable {
        const bool again = std::exchange(refresh, true);
        return remote->createAccess(project(), again);
      },
      key));
  ASSERT_TRUE(test::spinUntil([&] { return opened.isDone(); }, std::chrono::seconds(60)))
      << ::testing::PrintToString(logged->lines());
  const std::string local = opened.result();
  const auto port = static_cast<std::uint16_t>(QUrl(QString::fromStdString(local)).port());
  const test::RawResponse page = test::rawRequest(port, "GET", "/", {{"accept", "text/html"}});
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("hosted page"));
  EXPECT_THAT(phases, ::testing::Contains("connectingDevice"));

  // A phone gets a link for the same ready request.
  const std::string link = runTask(remote->createLink(project()));
  EXPECT_THAT(link, HasSubstr("/openLivePreview#"));
  ASSERT_EQ(coordinator->sessions().size(), 1u);

  // Stopping ends the live preview on the host.
  runTask(clients->close());
  runTask(remote->stop(project()));
  EXPECT_TRUE(test::spinUntil([&] { return coordinator->sessions().empty(); }));
}

}  // namespace live_preview_end_to_end_test
}  // namespace trevix

// Opening a project's Preview on a machine that hosts, from the launch service down: an attached
// checkout on real git whose default branch declares a web surface, the surface published on the
// embedded backend, the floating startup window through a scripted native side following the
// phases, a scripted runtime; a second opening reuses the running preview; a project without a
// declaration, a changed selection and a failed start.

#include "base/channels/channel_hub.h"
#include "base/enum_names.h"
#include "base/log.h"
#include "gateway/foundation/rivu_foundation_project.h"
#include "gateway/preview/rivu_preview_surface_gateway_impl.h"
#include "gateway/source/rivu_repository_attachments_impl.h"
#include "gateway/source/rivu_repository_workspace_storage_impl.h"
#include "models/rivu_live_preview_request.h"
#include "models/rivu_repository.h"
#include "platform/git/rivu_git_repository_orchestrator.h"
#include "preview/host/preview_host_impl.h"
#include "preview/launch/preview_inspection.h"
#include "preview/launch/preview_launch_service_impl.h"
#include "preview/primary/preview_runtime_service.h"
#include "preview/primary/runtime_adapter_registry.h"
#include "preview/primary/scripted_runtime_adapter.h"
#include "preview/support/scripted_native_channel.h"
#include "preview/windows/preview_startup_window_bridge.h"
#include "shell/adapters/preview_launch_adapter.h"
#include "shell/inspection/preview_inspection_adapter.h"
#include "shell/navigation/navigation_provider.h"
#include "support/error_matchers.h"
#include "support/host_gateway_fixture.h"
#include "support/source_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace trevix {
namespace primary_preview_opening_test {

namespace fs = std::filesystem;
using test::FailsWithCode;
using ::testing::ElementsAre;

// Opens a project's preview through the launch service and follows the request down to a scripted
// runtime and a scripted native window. The declaration is committed to a real git checkout, and
// the project's default branch revision points at that commit. The launch service checks the
// selection, the host publishes the surface and starts or reuses the runtime, and the reported
// phases are compared with the calls the window received. The inspection tests use the same launch
// service and check the summary it returns. The order of phases and window calls is part of what
// is tested.
const std::string kDeclaration = R"({"schemaVersion": 1, "surfaces": [{
  "id": "app", "name": "App", "adapterKey": "web", "presentation": "mobile",
  "configuration": {"developmentExecutable": "npm", "developmentArguments": ["start"],
                    "localUrl": "http://127.0.0.1:0"}}]})";

// This Mac hosting, with a selected project; the reservation runs the work at once and counts.
class HostingAccess final : public PreviewLaunchAccess {
 public:
  // The navigation holds the project taken as selected. Its callback does nothing, since these
  // tests never need to move to another page.
  explicit HostingAccess(std::string selected)
      : m_navigation(std::move(selected), [](std::string) -> QCoro::Task<void> { co_return; }) {}
  bool canRunLocalWorker() const override { return true; }
  std::optional<RivuHostLaunchIdentity> identity() const override {
    return RivuHostLaunchIdentity("host-1", "session-1", "proof-1");
  }
  // Notes the owner before awaiting the work, so a reservation is counted even when its work
  // fails. The work runs at once and never waits for another holder.
  QCoro::Task<void> exclusive(std::function<QCoro::Task<void>()> work, std::string owner) override {
    owners.push_back(owner);
    co_await work();
  }
  // A few bytes rather than a full image. They only need to be non-empty for the icon to appear in
  // the window's opening call.
  QCoro::Task<std::vector<std::uint8_t>> projectIcon(RivuProject, RivuRepository) override {
    co_return std::vector<std::uint8_t>{0x89, 'P', 'N', 'G'};
  }
  const NavigationProvider& navigation() const override { return m_navigation; }

  std::vector<std::string> owners;

 private:
  NavigationProviderImpl m_navigation;
};

// The account as the inspection reads it: the selected project, and project setup's project and
// repository over the fixture's launch service.
class InspectedAccount final : public PreviewInspectionAccess {
 public:
  // An empty `selected` stands for no selection, which lets a test clear the string to reach that
  // error.
  std::optional<RivuProject> project() const override {
    if (selected.empty()) return std::nullopt;
    RivuProject shown;
    shown.id = selected;
    return shown;
  }
  std::string projectId() const override { return selected; }
  std::string conversationId() const override { return "conversation-1"; }
  // Depends on the repository alone, so resetting `repository` removes the Open Preview action
  // while the project stays selected.
  bool hasSetupProject() const override { return setupRepository().has_value(); }
  std::optional<RivuProject> setupProject() const override { return project(); }
  std::optional<RivuRepository> setupRepository() const override { return repository; }
  std::shared_ptr<PreviewLaunchService> previewLaunch() const override { return launches; }

  // Tests change these members between calls. The accessors read them anew each time, so the next
  // inspection sees the change.
  std::string selected;
  std::optional<RivuRepository> repository;
  std::shared_ptr<PreviewLaunchService> launches;
};

// Members are built in the order they are declared, and several take earlier ones: `native` needs
// `hub`, while the attachments and the orchestrator need the runner inside `git`. Keep that order
// when adding a member.
class PrimaryPreviewOpeningTest : public test::HostGatewayTest {
 protected:
  // Attaches the checkout, commits the declaration, records the commit, and only then builds the
  // host and the launch service on top.
  void SetUp() override {
    HostGatewayTest::SetUp();
    git.attachedCheckout(*attachments, kOrganization, "repo-1");
    checkout = git.temp / "checkout";
    test::writeFile(checkout / "apps/site/trevix_rivu_previews.json", kDeclaration);
    // A second project folder in the same commit, without a declaration, for the tests where
    // nothing can be opened.
    test::writeFile(checkout / "apps/bare/README.md", "no preview\n");
    test::git(checkout, {"add", "--all"});
    test::git(checkout, {"commit", "--quiet", "-m", "Declare the preview"});
    // Must be read after the commit. It is the revision the runtime is later expected to carry,
    // and an earlier one would not contain the declaration.
    project.defaultBranchRevision = test::git(checkout, {"rev-parse", "HEAD"});
    // Every native call gets an empty answer, so the window counts as present. The test with a
    // missing window removes the handler instead.
    native.answer = [](const std::string&, const Value&) { return Value(); };
    host = PreviewHostImpl::create(
        {.clock = &clock,
         .surfaces = surfaces,
         .identity = [] { return RivuHostLaunchIdentity("host-1", "session-1", "proof-1"); },
         .environment = {},
         .platform =
             [this] {
               // Built on demand from the fixture's own members, so the host works on the same
               // attachments and git runner that set up the checkout.
               return PrimaryPreviewSource::Platform{
                   .attachments = attachments,
                   .workspaceStorage = std::make_shared<RivuRepositoryWorkspaceStorageImpl>(),
                   .orchestrator = orchestrator,
                   .tips = nullptr,
                   .runner = git.runner,
                   .mintToken = {}};
             },
         .startupWindow = std::make_shared<const PreviewStartupWindowBridge>(hub, clock, &log)},
        RuntimeAdapterRegistry({adapter}));
    launches = std::make_shared<PreviewLaunchServiceImpl>(PreviewLaunchServiceImpl::Services{
        .adapter = access,
        .conversations = nullptr,
        .accountId = kAccount,
        .log = nullptr,
        .host = [this] { return host; },
        .projects = [this](std::string) -> QCoro::Task<std::vector<RivuFoundationProject>> {
          // Returns the fixture's `project` as it is at the time of the call, so changing the
          // member in a test changes what the launch service is told.
          co_return std::vector<RivuFoundationProject>{project};
        }});
    inspected->selected = kProject;
    // A copy. Giving the inspected repository another id leaves the fixture's own `repository` as
    // it was.
    inspected->repository = repository;
    inspected->launches = launches;
  }
  // Goes from the top down: the launch service closes before the host it uses, and the host shuts
  // down before its runtimes are ended.
  void TearDown() override {
    test::runTask(launches->close());
    test::runTask(host->shutdown());
    adapter->endEverything();
  }

  // Opens the project's Preview; the phases it reported, by name.
  std::vector<std::string> open(RivuFoundationProject opened, bool localWindow = true) {
    // Held by a shared pointer so that the callback and this function write to and read from one
    // list, even when the callback is copied.
    const auto phases = std::make_shared<std::vector<std::string>>();
    PreviewStartupReporter onPhase = [phases](RivuPreviewStartupPhase phase) -> QCoro::Task<void> {
      phases->push_back(std::string(enumName(phase)));
      co_return;
    };
    // Real git commands run underneath, hence the generous time limit.
    test::runTask(launches->openProjectPreview(opened, repository, onPhase, localWindow),
                  std::chrono::seconds(60));
    return *phases;
  }
  // Leaves the task unrun for the failure matchers and passes an empty phase callback, so opening
  // must also work when nobody listens.
  QCoro::Task<void> opening(RivuFoundationProject opened) {
    return launches->openProjectPreview(std::move(opened), repository, {}, true);
  }
  std::vector<std::string> nativeCalls() const {
    std::vector<std::string> calls;
    for (const test::ScriptedNative::Call& call : native.calls) {
      // Joins the method with its phase where there is one, giving `open preparingWorkspace`, but
      // plain `close` for a call without a phase.
      calls.push_back(call.method + (call.arguments.contains("phase")
                                         ? " " + call.arguments["phase"].get<std::string>()
                                         : std::string()));
    }
    return calls;
  }

  test::SourceEnvironment git;
  fs::path checkout;
  ChannelHub hub;
  test::ScriptedNative native{hub, PreviewStartupWindowBridge::kChannel};
  DebugLog log{clock, std::make_shared<MemoryLogSink>()};
  RivuFoundationProject project{.id = kProject,
                                .organizationId = kOrganization,
                                .repositoryId = "repo-1",
                                .pathInRepository = "apps/site",
                                .name = "Site"};
  RivuRepository repository{
      .id = "repo-1", .organizationId = kOrganization, .sourceControlProvider = "local"};
  std::shared_ptr<RivuRepositoryAttachmentsImpl> attachments =
      std::make_shared<RivuRepositoryAttachmentsImpl>(git.runner);
  std::shared_ptr<RivuGitRepositoryOrchestrator> orchestrator =
      std::make_shared<RivuGitRepositoryOrchestrator>(*git.runner, clock,
                                                      RivuRepositoryIntegrationLock());
  std::shared_ptr<RivuPreviewSurfaceGatewayImpl> surfaces =
      std::make_shared<RivuPreviewSurfaceGatewayImpl>(backend);
  std::shared_ptr<test::ScriptedRuntimeAdapter> adapter =
      std::make_shared<test::ScriptedRuntimeAdapter>("web");
  std::shared_ptr<HostingAccess> access = std::make_shared<HostingAccess>(kProject);
  std::shared_ptr<PreviewHostImpl> host;
  std::shared_ptr<PreviewLaunchServiceImpl> launches;
  std::shared_ptr<InspectedAccount> inspected = std::make_shared<InspectedAccount>();
  std::shared_ptr<PreviewInspection> inspection = std::make_shared<PreviewInspection>(inspected);
};

TEST_F(PrimaryPreviewOpeningTest, OpeningShowsTheStartupWindowThenReopeningReusesTheRuntime) {
  const std::vector<std::string> phases = open(project);
  // `configuringSurface` is reported twice on a first start and once on a reuse, as the second
  // opening below shows.
  EXPECT_THAT(phases,
              ElementsAre("preparingWorkspace", "preparingRuntime", "startingRuntime",
                          "waitingForApp", "configuringSurface", "configuringSurface", "ready"));
  EXPECT_THAT(access->owners, ElementsAre("primary-preview:project-1:repo-1"));
  // The window opens first, follows every phase and closes once the page is configured.
  ASSERT_FALSE(native.calls.empty());
  // A reference into the recorded calls. It must not be used after `native.calls.clear()` further
  // down.
  const Value& opened = native.calls.front().arguments;
  EXPECT_EQ(native.calls.front().method, "open");
  // The key joins organization, project, surface and the normalized presentation, so the declared
  // `mobile` shows up as `phone`.
  EXPECT_EQ(opened["key"], "org-1/project-1/app:phone");
  EXPECT_EQ(opened["projectName"], "Site");
  EXPECT_EQ(opened["surfaceName"], "App");
  EXPECT_EQ(opened["width"], 390.0);
  EXPECT_TRUE(opened.contains("projectIconPng"));
  EXPECT_THAT(nativeCalls(), ElementsAre("open preparingWorkspace", "update preparingRuntime",
                                         "update startingRuntime", "update waitingForApp",
                                         "update configuringSurface", "update configuringSurface",
                                         "update ready", "close"));
  // Published once, the runtime at the declared revision, shown in a local window.
  const std::vector<RivuPreviewSurface> published =
      test::runTask(surfaces->observeSurfaces(kOrganization, kProject).first());
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published.front().id, "app");
  const auto session = host->primary()->runtime()->sessionFor(kOrganization, kProject, "app");
  ASSERT_TRUE(session && session->isReadyWithHandle());
  EXPECT_EQ(session->handle->sourceRevision, *project.defaultBranchRevision);
  ASSERT_FALSE(adapter->configured.empty());
  EXPECT_EQ(adapter->configured.back()["presentLocalWindow"], true);
  // The runtime gets the same key the window was opened with, which lets it be matched to that
  // window.
  EXPECT_EQ(adapter->configured.back()["startupWindowKey"], "org-1/project-1/app:phone");

  // Reopened: a readiness check and a configure of the running runtime, no window, no start.
  native.calls.clear();
  // Taking the calls also empties the adapter's record, so the next check sees only what the
  // second opening does.
  adapter->takeCalls();
  EXPECT_THAT(open(project),
              ElementsAre("preparingWorkspace", "waitingForApp", "configuringSurface", "ready"));
  EXPECT_TRUE(native.calls.empty());
  EXPECT_THAT(adapter->takeCalls(), ElementsAre("wait " + session->handle->processId,
                                                "configure " + session->handle->processId));
  EXPECT_EQ(adapter->configured.back()["presentLocalWindow"], true);
  // Still one entry: reusing a running preview takes no new reservation.
  EXPECT_EQ(access->owners.size(), 1u);

  // The embedded browser's address: the running preview with its profile and the project.
  const std::string address =
      test::runTask(launches->createEmbeddedProjectPreviewLink(project, repository));
  EXPECT_THAT(address, ::testing::StartsWith(session->handle->localUri + "?ostrelPreviewProfile="));
  // Organization and project are added after the profile, in this order, to the running preview's
  // own address.
  EXPECT_THAT(address,
              ::testing::EndsWith("&ostrelOrganizationId=org-1&ostrelProjectId=project-1"));
}

TEST_F(PrimaryPreviewOpeningTest, NothingOpensForAnUndeclaredProjectOrAnotherSelection) {
  RivuFoundationProject bare = project;
  bare.pathInRepository = "apps/bare";
  // The object store must know the tip before it can tell.
  open(project);
  // The opening before this was only preparation. Its window and runtime calls are dropped so that
  // the final checks count the three refused openings alone.
  native.calls.clear();
  adapter->takeCalls();
  EXPECT_THAT(opening(bare), FailsWithCode("preview_surface_missing",
                                           "The project does not declare a browser Preview."));
  RivuFoundationProject other = project;
  // Differs from the project held by the navigation, which is what the launch service compares it
  // with.
  other.id = "project-2";
  EXPECT_THAT(opening(other),
              FailsWithCode("invalid_state",
                            "The selected project changed before Preview opened. Try again."));
  RivuRepository elsewhere = repository;
  // The project still names `repo-1`, so the two no longer belong together and no host is offered
  // for the pair.
  elsewhere.id = "repo-2";
  EXPECT_THAT(
      launches->openProjectPreview(project, elsewhere, {}, true),
      FailsWithCode("preview_host_unavailable", "The local Preview service is still connecting."));
  // All three refusals must come before any window or runtime call, not be undone after one.
  EXPECT_TRUE(native.calls.empty());
  EXPECT_TRUE(adapter->takeCalls().empty());
}

TEST_F(PrimaryPreviewOpeningTest, AFailedStartPutsTheStartupWindowIntoItsFailedState) {
  // Makes the scripted runtime fail at its start step, by which time the window is already open.
  adapter->failing.insert("start");
  EXPECT_THAT(opening(project), FailsWithCode(::testing::_));
  ASSERT_FALSE(native.calls.empty());
  EXPECT_EQ(native.calls.front().method, "open");
  // The window ends on `fail`, not `close`, so it stays to show the reason. The key must be the
  // one it was opened with, or the failure would go to no window.
  EXPECT_EQ(native.calls.back().method, "fail");
  EXPECT_EQ(native.calls.back().arguments["key"], "org-1/project-1/app:phone");
  EXPECT_FALSE(native.calls.back().arguments["failure"].get<std::string>().empty());

  // Without the native window nothing starts.
  hub.setMethodHandler(PreviewStartupWindowBridge::kChannel, nullptr);
  adapter->takeCalls();
  EXPECT_THAT(opening(project), FailsWithCode("preview_startup_window_unavailable",
                                              PreviewStartupWindowBridge::kUnavailableMessage));
  // Other runtime calls are allowed; only a start is ruled out, because the window has to be up
  // before anything is launched.
  for (const std::string& call : adapter->takeCalls())
    EXPECT_THAT(call, ::testing::Not(::testing::StartsWith("start")));
}

TEST_F(PrimaryPreviewOpeningTest, TheInspectionOpensTheSelectedProjectAndSaysWhatHappened) {
  const Value opened = test::runTask(inspection->openSelectedProjectPreview());
  EXPECT_EQ(toJson(opened),
            toJson(Value{{"status", "opened"},
                         {"projectId", kProject},
                         {"conversationId", "conversation-1"},
                         {"phases",
                          {"preparingWorkspace", "preparingRuntime", "startingRuntime",
                           "waitingForApp", "configuringSurface", "configuringSurface", "ready"}},
                         {"issue", nullptr},
                         {"failureRivu", nullptr},
                         {"reportingAttempted", false},
                         {"reported", false}}));

  // A project without a declaration is a setup issue, reported; an unavailable host is not.
  project.pathInRepository = "apps/bare";
  // The inspected account is unchanged. The new path reaches the launch service through its list
  // of projects, which returns the fixture's `project`.
  const Value undeclared = test::runTask(inspection->openSelectedProjectPreview());
  EXPECT_EQ(undeclared["status"], "failed");
  EXPECT_EQ(undeclared["issue"], "setupRequired");
  EXPECT_EQ(undeclared["failureRivu"], "preview_surface_missing");
  EXPECT_EQ(undeclared["reportingAttempted"], true);
  EXPECT_EQ(undeclared["reported"], true);
  inspected->repository->id = "repo-2";
  const Value unavailable = test::runTask(inspection->openSelectedProjectPreview());
  // The project folder still has no declaration, yet the issue is now the host. The mismatch of
  // repositories is therefore found before the declaration is looked for.
  EXPECT_EQ(unavailable["issue"], "hostUnavailable");
  EXPECT_EQ(unavailable["failureRivu"], "preview_host_unavailable");
  EXPECT_EQ(unavailable["reportingAttempted"], false);
  EXPECT_EQ(unavailable["reported"], false);

  inspected->repository.reset();
  EXPECT_THAT(
      inspection->openSelectedProjectPreview(),
      FailsWithCode("invalid_state", "The selected project has no local Open Preview action."));
  inspected->selected.clear();
  // The repository is still missing too, but the error names the selection, so that is checked
  // first.
  EXPECT_THAT(inspection->openSelectedProjectPreview(),
              FailsWithCode("invalid_state", "Select exactly one project before opening Preview."));
  // The hint needs neither a selected project nor a repository; both are empty at this point.
  EXPECT_EQ(test::runTask(inspection->previewHint()), (Value{{"status", "shown"}}));
}

}  // namespace primary_preview_opening_test
}  // namespace trevix

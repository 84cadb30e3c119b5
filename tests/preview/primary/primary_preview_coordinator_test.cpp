// The primary preview after each integration into main, on the embedded backend with a scripted
// runtime: the declared surface published once per revision, a headless start proving the new
// main runs, a later revision reloaded in place, a removed declaration stopping it; and the
// names the host derives (the surface's publication key, the browser profile, the address).

#include "base/crypto.h"
#include "base/text.h"
#include "gateway/foundation/rivu_foundation_project.h"
#include "gateway/preview/rivu_preview_surface_gateway_impl.h"
#include "models/rivu_repository.h"
#include "platform/git/rivu_repository_materialization_descriptor.h"
#include "platform/git/rivu_workspace_root_descriptor.h"
#include "preview/host/preview_host_agent_adapter.h"
#include "preview/host/preview_host_impl.h"
#include "preview/primary/foundation_primary_preview_coordinator.h"
#include "preview/primary/preview_runtime_service.h"
#include "preview/primary/runtime_adapter_registry.h"
#include "preview/primary/scripted_runtime_adapter.h"
#include "support/error_matchers.h"
#include "support/host_folders.h"
#include "support/host_gateway_fixture.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace trevix {
namespace primary_preview_coordinator_test {

namespace fs = std::filesystem;
using test::FailsWithCode;
using test::runTask;
using test::writeFile;

// Drives a preview host by hand through a series of main revisions and checks what it publishes,
// starts, reloads and stops. The fixture lays out a managed checkout in temporary folders, and
// each call to `advance` passes one revision to the host, which reads the declaration from the
// project folder as it stands then. Published surfaces are read back from the gateway, and runtime
// activity from a scripted adapter shared with the host. The last test needs no host and checks
// how keys, profile names and presentations are derived. This declaration leaves out sizes, root
// path and entrypoint, so defaults apply.
const std::string kDeclaration = R"({"schemaVersion": 1, "surfaces": [{
  "id": "app", "name": "App", "adapterKey": "web", "presentation": "mobile",
  "configuration": {"developmentExecutable": "npm", "developmentArguments": ["start"],
                    "localUrl": "http://127.0.0.1:0"}}]})";

// The host reads `identity` through a callback, while `project` and `repository` are passed with
// each call. Tests can therefore change these members after SetUp and the next `advance` uses the
// new values.
class PrimaryPreviewCoordinatorTest : public test::HostGatewayTest {
 protected:
  // The order matters: the base fixture comes first, then the folder environment, then the
  // descriptor. `projectFolder()` reads the descriptor, so it may only be called after `emplace`.
  // The host is created last, from the finished parts.
  void SetUp() override {
    HostGatewayTest::SetUp();
    test::useHostFolders(environment, temp.path());
    const std::string root = (temp / "support" / "workspaces" / kOrganization).string();
    descriptor.emplace(RivuRepositoryMaterializationDescriptor::create(
        "main", (temp / "checkout").string(), "repo-1", true,
        RivuWorkspaceRootDescriptor({
            .workspaceId = kOrganization,
            .rootDirectory = root,
            .sourceRootDirectory = root,
            .repositoriesDirectory = root + "/repositories",
            .workspaceCacheDirectory = (temp / "cache" / "workspaces" / kOrganization).string(),
            .workspaceTemporaryDirectory = (temp / "tmp").string(),
        })));
    fs::create_directories(projectFolder());
    host = PreviewHostImpl::create(
        {.clock = &clock,
         .surfaces = surfaces,
         .identity = [this] { return identity; },
         .environment = {}},
        RuntimeAdapterRegistry({adapter}));
  }
  // Shuts the host down while its adapter can still answer, and only then ends what the scripted
  // adapter has left.
  void TearDown() override {
    runTask(host->shutdown());
    adapter->endEverything();
  }

  fs::path projectFolder() const {
    return fs::path(descriptor->mainLane().sourceDirectory()) / "apps" / "site";
  }
  // Takes just the first value of the observed stream, which is the list of surfaces at the time
  // of the call.
  std::vector<RivuPreviewSurface> published() {
    return runTask(surfaces->observeSurfaces(kOrganization, kProject).first());
  }
  // Returns the task without running it, so that a test can either run it to its end or hand it to
  // a failure matcher.
  QCoro::Task<void> advance(std::string revision) {
    return host->advanceManagedMain(*descriptor, project, repository, std::move(revision));
  }

  test::TempDir temp;
  test::ScopedEnvironment environment;
  std::optional<RivuRepositoryMaterializationDescriptor> descriptor;
  std::optional<RivuHostLaunchIdentity> identity =
      RivuHostLaunchIdentity("host-1", "session-1", "proof-1");
  RivuFoundationProject project{.id = kProject,
                                .organizationId = kOrganization,
                                .repositoryId = "repo-1",
                                .pathInRepository = "apps/site",
                                .name = "Site"};
  RivuRepository repository{.id = "repo-1", .organizationId = kOrganization};
  std::shared_ptr<RivuPreviewSurfaceGatewayImpl> surfaces =
      std::make_shared<RivuPreviewSurfaceGatewayImpl>(backend);
  // The registry gets this same object, so `configured` and `running` show what the host really
  // asked of the runtime.
  std::shared_ptr<test::ScriptedRuntimeAdapter> adapter =
      std::make_shared<test::ScriptedRuntimeAdapter>("web");
  std::shared_ptr<PreviewHostImpl> host;
};

// Walks one preview through four revisions in order: start, reload, stop because the declaration
// is gone, and refusal of a bare page. Each step relies on the state left by the one before.
TEST_F(PrimaryPreviewCoordinatorTest, ANewMainPublishesTheSurfaceStartsItHeadlessThenReloadsIt) {
  writeFile(projectFolder() / "trevix_rivu_previews.json", kDeclaration);
  const std::string first(40, 'a');
  // Passed in upper case on purpose; the session below must carry the lower-case form.
  runTask(advance(text::toUpper(first)));
  ASSERT_EQ(published().size(), 1u);
  EXPECT_EQ(published().front().id, "app");
  const auto session = host->primary()->runtime()->sessionFor(kOrganization, kProject, "app");
  ASSERT_TRUE(session && session->isReadyWithHandle());
  EXPECT_EQ(session->context.instance.sourceRevision, first);
  EXPECT_EQ(session->context.instance.hostId, "host-1");
  EXPECT_TRUE(session->context.usesMainCheckout);
  // The expected path is made canonical because the host resolves links, and a temporary directory
  // may itself be reached through one, as on macOS.
  EXPECT_EQ(session->context.sourceDirectory, fs::canonical(projectFolder()).string());
  // Runtime files go below the lane's cache directory, by project and surface, and so stay out of
  // the checkout.
  EXPECT_EQ(session->context.runtimeDirectory,
            (fs::path(*descriptor->mainLane().cacheDirectory()) / "primary-previews" / kProject /
             "app")
                .string());
  // The start's own configuration, then the presentation: headless, a phone, the names.
  ASSERT_EQ(adapter->configured.size(), 2u);
  EXPECT_EQ(adapter->configured[0],
            (Value{{"presentLocalWindow", false}, {"viewportWidth", 390}, {"viewportHeight", 844}}));
  // The declared `mobile` reaches the runtime as `phone`.
  EXPECT_EQ(adapter->configured[1]["presentation"], "phone");
  EXPECT_EQ(adapter->configured[1]["presentLocalWindow"], false);
  EXPECT_EQ(adapter->configured[1]["projectName"], "Site");
  EXPECT_EQ(adapter->configured[1]["surfaceName"], "App");

  const std::optional<std::string> address = host->currentProjectPreviewUri(project);
  ASSERT_TRUE(address);
  EXPECT_EQ(*address, "http://127.0.0.1:41/?ostrelPreviewProfile=" +
                          PreviewHostImpl::previewProfile(kOrganization, kProject, "app"));

  const std::string second(40, 'b');
  runTask(advance(second));
  const auto moved = host->primary()->runtime()->sessionFor(kOrganization, kProject, "app");
  // The same process id with a new source revision is what tells a reload from a restart.
  EXPECT_EQ(moved->handle->processId, session->handle->processId);
  EXPECT_EQ(moved->handle->sourceRevision, second);
  // This number counts changes to the published surface, not commits. The declaration is the same
  // for both revisions, so it stays at 1.
  EXPECT_EQ(published().front().revision, 1);

  // Without a declaration the running preview stops; a bare page is refused.
  fs::remove(projectFolder() / "trevix_rivu_previews.json");
  runTask(advance(std::string(40, 'c')));
  EXPECT_EQ(host->primary()->runtime()->sessionFor(kOrganization, kProject, "app")->state,
            PreviewRuntimeSessionState::stopped);
  EXPECT_TRUE(adapter->running.empty());
  EXPECT_EQ(host->currentProjectPreviewUri(project), std::nullopt);
  writeFile(projectFolder() / "index.html", "<html></html>");
  EXPECT_THAT(advance(std::string(40, 'd')),
              FailsWithCode("format_error", ::testing::StartsWith("The browser app has index.html")));
}

TEST_F(PrimaryPreviewCoordinatorTest, AnInvalidRevisionAFolderOutsideMainAndNoHostingAreRefused) {
  writeFile(projectFolder() / "trevix_rivu_previews.json", kDeclaration);
  // The declaration is already on disk, yet the call must fail on the form of the revision alone.
  EXPECT_THAT(advance("not-a-revision"),
              FailsWithCode("invalid_state", "The managed main preview revision is invalid."));
  // The host's callback reads this member, so from here on the machine counts as not hosting.
  identity.reset();
  EXPECT_THAT(advance(std::string(40, 'a')),
              FailsWithCode("invalid_state", "The Preview host is unavailable."));
  // The surface was published all the same; a start needs this machine to host.
  EXPECT_EQ(published().size(), 1u);

  fs::create_directories(temp / "elsewhere");
  // The link lies inside managed main and leads outside it, so the path looks harmless until it is
  // resolved.
  fs::create_directory_symlink(temp / "elsewhere",
                               fs::path(descriptor->mainLane().sourceDirectory()) / "linked");
  project.pathInRepository = "linked";
  // The identity is still empty here, yet the error concerns the folder. The project folder is
  // thus checked before the ability to host.
  EXPECT_THAT(advance(std::string(40, 'a')),
              FailsWithCode("invalid_state", "The project folder escapes managed main."));
  project.pathInRepository = "absent";
  EXPECT_THAT(advance(std::string(40, 'a')),
              FailsWithCode("invalid_state", "The project folder is absent from managed main."));
}

TEST(PrimaryPreviewNamesTest, KeysProfilesAndTheHostSideAdapterFollowTheirRules) {
  // The key hashes both parts with a zero byte between them: 3 + 1 + 3 = 7 bytes. The explicit
  // length is needed because a string built from the bare literal would end at the zero byte.
  EXPECT_EQ(FoundationPrimaryPreviewCoordinator::surfaceIdempotencyKey("app", "abc"),
            "surface-" + sha256Hex(std::string("app\0abc", 7)));
  // Each part is preceded by its length, so shifting a character between parts changes the input:
  // `ab` and `c` give `2:ab1:c`, `a` and `bc` give `1:a2:bc`.
  const std::string digest = sha256Hex("1:o1:p1:s");
  // The first 32 hex digits of the digest are cut into groups of 8, 4, 4, 4 and 12, the layout of
  // a UUID.
  EXPECT_EQ(PreviewHostImpl::previewProfile("o", "p", "s"),
            digest.substr(0, 8) + "-" + digest.substr(8, 4) + "-" + digest.substr(12, 4) + "-" +
                digest.substr(16, 4) + "-" + digest.substr(20, 12));
  // UTF-8 bytes, not characters.
  EXPECT_EQ(PreviewHostImpl::previewProfile("ö", "p", "s").substr(0, 8),
            sha256Hex("2:ö1:p1:s").substr(0, 8));
  EXPECT_NE(PreviewHostImpl::previewProfile("o", "p", "s"),
            PreviewHostImpl::previewProfile("o", "p", "t"));
  RivuPreviewSurface mobile{.presentation = " Mobile "};
  EXPECT_EQ(FoundationPrimaryPreviewCoordinator::normalizedPresentation(mobile), "phone");
  // A surface with no presentation also counts as a phone.
  EXPECT_EQ(FoundationPrimaryPreviewCoordinator::normalizedPresentation({}), "phone");
}

}  // namespace primary_preview_coordinator_test
}  // namespace trevix

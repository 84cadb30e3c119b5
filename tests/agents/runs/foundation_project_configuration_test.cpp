/*
 * Covers changes to a project's configuration: its source root inside the repository and the local
 * code folder attached to it. The first tests check the request alone, meaning how arguments are
 * normalised, described and refused. The fixture tests then pass such requests to the service,
 * which works against seeded backend documents and real Git repositories in a temporary folder.
 * They check the returned result and also read the stored project or attachment back, and they
 * repeat a change to see it reported as already applied.
 */
#include "agents/runs/foundation_project_configuration.h"

#include "base/error.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "gateway/source/rivu_repository_attachments_impl.h"
#include "platform/git/git_lane_fixture.h"
#include "platform/process/process_table.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "platform/scoped_environment.h"
#include "support/error_matchers.h"
#include "support/host_folders.h"
#include "support/host_gateway_fixture.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace foundation_project_configuration_test {

using test::git;
using test::runTask;
namespace fs = std::filesystem;

// The refusal text doubles as a marker: a case that expects it must throw, and the others must
// return their expected value. Note that ./ becomes . while ./apps is refused, and that 1024
// characters pass where 1025 do not.
TEST(FoundationProjectConfigurationRequestTest, SourceRootsStayInsideTheRepository) {
  const std::string outside = "The project source root must stay inside the repository.";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"apps\\web", "apps/web"},        {" apps//web/ ", "apps/web"},  {".", "."},
      {"./", "."},                      {std::string(1024, 'a'), std::string(1024, 'a')},
      {"apps/../etc", outside},         {"apps/.git/hooks", outside},  {"/apps", outside},
      {"./apps", outside},              {"", outside},                 {std::string(1025, 'a'), outside},
  };
  for (const auto& [root, expected] : cases) {
    SCOPED_TRACE(root.substr(0, 40));
    if (expected == outside) {
      EXPECT_THAT([&] { FoundationProjectConfigurationRequest::normalizedSourceRoot(root); },
                  test::ThrowsCode("format_error", outside));
    } else {
      EXPECT_EQ(FoundationProjectConfigurationRequest::normalizedSourceRoot(root), expected);
    }
  }
}

TEST(FoundationProjectConfigurationRequestTest, ARequestNamesItsChangeOrWhyItCannot) {
  const auto request = FoundationProjectConfigurationRequest::fromMap(
      Value{{"operation", "sourceRoot"}, {"source_root", "apps\\web"}}, "project-1");
  EXPECT_EQ(request.description(), "set project project-1 source root to apps/web");
  // A project_id among the arguments wins over the project passed beside them, which served as the
  // default in the request above. The path loses its outer spaces.
  EXPECT_EQ(FoundationProjectConfigurationRequest::fromMap(
                Value{{"operation", "rivuFolder"},
                      {"checkout_path", " /code/widgets "},
                      {"project_id", "project-2"}},
                "project-1")
                .description(),
            "allocate project project-2 code folder /code/widgets");
  // A blank checkout_path counts as missing, so a single space gets the message for a required
  // argument.
  for (const auto& [arguments, message] : std::vector<std::pair<Value, std::string>>{
           {Value{{"operation", "rename"}}, "Set operation to sourceRoot or rivuFolder."},
           {Value{{"operation", "sourceRoot"}}, "source_root is required for a sourceRoot operation."},
           {Value{{"operation", "rivuFolder"}, {"checkout_path", " "}},
            "checkout_path is required for a rivuFolder operation."}}) {
    EXPECT_THAT([&] { FoundationProjectConfigurationRequest::fromMap(arguments, "p"); },
                test::ThrowsCode("format_error", message));
  }
  // A long reason is cut to 600 characters and an ellipsis; arguments that are no object are
  // described generally.
  const std::string rejected = FoundationProjectConfigurationRequest::describeRejection(
      Value(R"({"operation": "sourceRoot", "source_root": "apps"})"),
      std::make_exception_ptr(Error("x", std::string(700, 'r'))), "project-1");
  // The arguments came as JSON text, and the change is still named from them. Of the reason's 700
  // characters 600 are kept, followed by the ellipsis.
  EXPECT_EQ(rejected, "set project project-1 source root to apps was rejected: " +
                          std::string(600, 'r') + "\u2026");
  EXPECT_TRUE(FoundationProjectConfigurationRequest::describeRejection(
                  Value::array(), std::make_exception_ptr(Error("x", "No.")), "project-1")
                  .starts_with("a project configuration change was rejected: No."));
}

// A project on the embedded backend whose repository this run's lane holds; the code folders a
// worker may name are made in temporary folders.
class FoundationProjectConfigurationTest : public test::HostGatewayTest {
 protected:
  void SetUp() override {
    HostGatewayTest::SetUp();
    test::useHostFolders(environment, temp.path());
    seed("ostrel/v2/organizations/" + std::string(kOrganization) + "/projects/" + kProject +
             "/members/" + kAccount,
         Value{{"accountId", kAccount}, {"status", "active"}});
    // The project starts at the repository's top level, so the first source root change reports .
    // as the previous value.
    seed("ostrel/v2/organizations/" + std::string(kOrganization) + "/projects/" + kProject,
         Value{{"id", kProject},
               {"organizationId", kOrganization},
               {"name", "Project"},
               {"ticketPrefix", "TR"},
               {"createdAtIso8601", clock.now().toIso8601()},
               {"updatedAtIso8601", clock.now().toIso8601()},
               {"repositoryId", "repo-1"},
               {"pathInRepository", "."}});
    seed(ticketPath(), Value{{"id", kTicket}, {"title", "Move the app"}, {"state", "active"}});
    seed("ostrel/v2/organizations/" + std::string(kOrganization) + "/repositories/repo-1",
         Value{{"id", "repo-1"}, {"name", "widgets"}, {"defaultBranch", "main"},
               {"sourceControlProvider", "local"}});
    lane = repository("lane");
    fs::create_directories(lane / "apps" / "web");
    // Git does not record empty folders, so apps/web needs a file to become part of the commit.
    test::writeFile(lane / "apps" / "web" / "index.html", "<p>hi</p>\n");
    git(lane, {"add", "--all"});
    git(lane, {"commit", "--quiet", "-m", "Web app"});
    // The clone is taken after both commits and shares the lane's history, which makes it a
    // checkout of the same repository. Its docs folder is added afterwards and stays uncommitted.
    git(temp.path(), {"clone", "--quiet", lane.string(), "related"});
    fs::create_directories(temp.path() / "related" / "docs");
  }

  // Makes a repository with one commit. The README holds the folder's name, so repositories with
  // different names have different first commits and share no history.
  fs::path repository(const char* name) {
    const fs::path folder = temp.path() / name;
    fs::create_directories(folder);
    git(folder, {"init", "--quiet", "--initial-branch=main"});
    test::writeFile(folder / "README.md", std::string(name) + "\n");
    git(folder, {"add", "--all"});
    git(folder, {"commit", "--quiet", "-m", "Initial"});
    return folder;
  }

  // Builds a new service for each call, after SetUp has filled in the lane. A repeated change is
  // therefore recognised from the stored project or attachment, not from anything a service object
  // remembers.
  FoundationProjectConfigurationService service() {
    return FoundationProjectConfigurationService(FoundationProjectConfigurationService::Setup{
        .foundation = foundation,
        .attachments = attachments,
        .runner = runner,
        .organizationId = kOrganization,
        .projectId = kProject,
        .repositoryId = "repo-1",
        .ticketText = "Move the app\nPoint the project at apps/web.",
        .laneDirectory = lane.string(),
        .now = clock.now().toIso8601()});
  }
  // Takes raw arguments through fromMap(), so the tests cover normalisation and the service
  // together, and an error from either reaches the caller.
  FoundationProjectConfigurationResult apply(Value arguments) {
    return runTask(service().apply(FoundationProjectConfigurationRequest::fromMap(arguments, kProject)),
                   std::chrono::seconds(60));
  }

  test::TempDir temp;
  test::ScopedEnvironment environment;
  fs::path lane;
  // Members are initialised in the order they are declared: the runner needs this table, and the
  // attachments need the runner. Reordering them would hand over objects that do not exist yet.
  PsProcessTable processTable{clock};
  std::shared_ptr<RivuProcessCommandRunner> runner =
      std::make_shared<RivuProcessCommandRunner>(clock, processTable);
  std::shared_ptr<RivuRepositoryAttachmentsImpl> attachments =
      std::make_shared<RivuRepositoryAttachmentsImpl>(runner);
  std::shared_ptr<RivuFoundationGatewayImpl> foundation = RivuFoundationGatewayImpl::create(
      backend, clock, std::make_shared<RivuReadTelemetry>(clock, [](const std::string&) {}));
};

TEST_F(FoundationProjectConfigurationTest, ASourceRootIsAppliedAndReadBackOnce) {
  const FoundationProjectConfigurationResult applied =
      apply(Value{{"operation", "sourceRoot"}, {"source_root", "apps\\web"}});
  EXPECT_FALSE(applied.alreadyApplied);
  EXPECT_EQ(applied.previousValue, ".");
  EXPECT_EQ(applied.currentValue, "apps/web");
  // Read from the backend document itself, so the result object is not the sole proof that the
  // change was saved.
  EXPECT_EQ(stored("ostrel/v2/organizations/" + std::string(kOrganization) + "/projects/" +
                   kProject)
                .value("pathInRepository", ""),
            "apps/web");
  EXPECT_EQ(applied.audit(),
            "Applied project configuration: set project project-1 source root to apps/web (was .).");
  // The trailing slash is normalised away, so apps/web/ equals the stored apps/web and counts as
  // already applied.
  EXPECT_TRUE(apply(Value{{"operation", "sourceRoot"}, {"source_root", "apps/web/"}}).alreadyApplied);
  // A root that exists neither in the lane nor in an attached checkout changes nothing.
  EXPECT_THROW(apply(Value{{"operation", "sourceRoot"}, {"source_root", "apps/missing"}}), Error);
  // Still the value from the first change, which shows that the refused apps/missing did not
  // overwrite it.
  EXPECT_EQ(runTask(service().readSourceRoot()), "apps/web");
}

TEST_F(FoundationProjectConfigurationTest, OnlyACheckoutOfTheProjectsRepositoryBecomesItsCodeFolder) {
  repository("unrelated");
  fs::create_directories(temp.path() / "plain");
  const std::string wrongPlace =
      "The code folder cannot be the file-system root, the home folder or a system folder.";
  const std::string notOurs = "The code folder must be a Git checkout of this project's repository.";
  struct FolderCase {
    std::string path;
    std::string refusal;  // empty when the folder is allocated
  };
  // The folder that succeeds has to stay last. Each refused case also checks that repo-1 has no
  // attachment, and that would fail for cases placed after a successful one.
  const std::vector<FolderCase> cases = {
      {"/", wrongPlace},
      {(temp.path() / "home").string(), wrongPlace},
      {"/etc", wrongPlace},
      {"/usr/share", wrongPlace},  // inside a system folder, not one itself
      {(temp.path() / "plain").string(), notOurs},
      {(temp.path() / "unrelated").string(), notOurs},
      // A sub-folder of a clone allocates the clone's top-level folder.
      {(temp.path() / "related" / "docs").string(), ""},
  };
  for (const FolderCase& folder : cases) {
    SCOPED_TRACE(folder.path);
    const Value arguments{{"operation", "rivuFolder"}, {"checkout_path", folder.path}};
    if (!folder.refusal.empty()) {
      EXPECT_THAT([&] { apply(arguments); },
                  test::ThrowsCode("repository_checkout_invalid", folder.refusal));
      EXPECT_FALSE(runTask(attachments->read(kOrganization, "repo-1")));
      continue;
    }
    const FoundationProjectConfigurationResult applied = apply(arguments);
    // The result holds the resolved path. A temporary folder may be reached through a symbolic
    // link, as is common on macOS, so the expected path is made canonical before comparing.
    const std::string related = fs::canonical(temp.path() / "related").string();
    EXPECT_EQ(applied.previousValue, "none");
    EXPECT_EQ(applied.currentValue, related);
    EXPECT_EQ(runTask(attachments->read(kOrganization, "repo-1"))->checkoutPath, related);
    // Asking again with the docs sub-folder resolves to the same top-level folder, so it is
    // recognised although the given path differs from the stored one.
    EXPECT_TRUE(apply(arguments).alreadyApplied);
  }
}

}  // namespace foundation_project_configuration_test
}  // namespace trevix

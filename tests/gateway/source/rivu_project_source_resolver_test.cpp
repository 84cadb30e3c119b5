#include "gateway/source/rivu_project_source_resolver.h"

#include "gateway/source/rivu_repository_workspace_storage_impl.h"
#include "gateway/source/rivu_source_readiness_exception.h"
#include "platform/host/rivu_host_launch_identity.h"
#include "platform/paths/rivu_host_storage_paths.h"
#include "support/error_matchers.h"
#include "support/source_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace trevix::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Passes commands on and remembers their labels.
class LabelRecordingRunner final : public RivuPlatformCommandRunner {
 public:
  explicit LabelRecordingRunner(std::shared_ptr<RivuPlatformCommandRunner> target)
      : m_target(std::move(target)) {}
  QCoro::Task<RivuPlatformCommandResult> run(RivuPlatformCommand command) override {
    labels.push_back(command.label());
    return m_target->run(std::move(command));
  }
  std::vector<std::string> labels;

 private:
  std::shared_ptr<RivuPlatformCommandRunner> m_target;
};

class ProjectSourceResolverTest : public SourceFixture {
 protected:
  // A linked folder attached through the registry (so its first commit is the empty one), and a
  // lane cloned from it at that commit.
  void SetUp() override {
    writeFile(linked() / ".gitignore", "*.log\n");
    writeFile(linked() / "debug.log", "ignored\n");
    writeFile(linked() / "src/app.c", "int app;\n");
    writeFile(linked() / "keep.txt", "linked copy\n");
    const std::string path = canonical(linked());
    attachment = RivuLocalRepositoryAttachment{
        .organizationId = "org-1",
        .repositoryId = "repo-1",
        .repositoryName = "linked",
        .checkoutPath = path,
        .repositoryStorageKey = RivuHostStoragePaths::storageKeyForRepository(path),
    };
    await(attachments->attach(*attachment));
    git(temp.path(), {"clone", "--quiet", path, (temp / "lane").string()});
    git(linked(), {"add", "src/app.c"});
    git(linked(), {"commit", "--quiet", "-m", "Track the app"});
  }

  fs::path linked() const { return temp / "linked"; }
  std::string lane() const { return canonical(temp / "lane"); }
  RivuProjectSourceOptions withAttachment(bool import = false,
                                          std::optional<std::string> snapshot = std::nullopt) {
    return RivuProjectSourceOptions{attachment, std::move(snapshot), import};
  }

  std::shared_ptr<LabelRecordingRunner> recording = std::make_shared<LabelRecordingRunner>(runner);
  std::shared_ptr<RivuRepositoryAttachmentsImpl> attachments =
      std::make_shared<RivuRepositoryAttachmentsImpl>(runner);
  RivuProjectSourceResolver resolver{attachments, recording};
  std::optional<RivuLocalRepositoryAttachment> attachment;
};

TEST_F(ProjectSourceResolverTest, AnExistingProjectFolderIsReturnedWithoutGit) {
  fs::create_directories(temp / "lane/web");
  EXPECT_EQ(await(resolver.resolve(lane(), "web", withAttachment(true))), lane() + "/web");
  EXPECT_EQ(await(resolver.resolve(lane(), ".")), lane());
  EXPECT_TRUE(recording->labels.empty());
}

TEST_F(ProjectSourceResolverTest, ImportingTheTopLevelAddsTheLinkedFilesAndKeepsTheLanes) {
  writeFile(temp / "lane/keep.txt", "lane copy\n");
  const fs::path marker = temp / "monitor-ran";
  writeFile(temp / "monitor.sh", "#!/bin/sh\ntouch '" + marker.string() + "'\n");
  fs::permissions(temp / "monitor.sh", fs::perms::owner_all);
  git(linked(), {"config", "core.fsmonitor", (temp / "monitor.sh").string()});

  EXPECT_EQ(await(resolver.resolve(lane(), ".", withAttachment(true))), lane());
  EXPECT_EQ(readFile(temp / "lane/src/app.c"), "int app;\n");
  EXPECT_EQ(readFile(temp / "lane/.gitignore"), "*.log\n");
  EXPECT_EQ(readFile(temp / "lane/keep.txt"), "lane copy\n");
  EXPECT_FALSE(fs::exists(temp / "lane/debug.log"));
  EXPECT_FALSE(fs::exists(marker));
  for (const auto& entry : fs::directory_iterator(temp.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".trevix-source-import-"));
  }
}

TEST_F(ProjectSourceResolverTest, AMissingProjectFolderNeedsAnImportOrASnapshot) {
  writeFile(linked() / "web/index.html", "<p>\n");
  EXPECT_THAT(resolver.resolve(lane(), "web", withAttachment()),
              FailsWithCode("source_managed_checkout_unavailable",
                            "The linked folder \"" + canonical(linked() / "web") +
                                "\" is ready to import into a source worktree."));
  EXPECT_EQ(await(resolver.resolve(lane(), ".", withAttachment())), lane());

  const std::string snapshot = (temp / "snapshots/conversation-1").string();
  const std::string resolved =
      await(resolver.resolve(lane(), "web", withAttachment(false, snapshot)));
  EXPECT_EQ(resolved, canonical(snapshot));
  EXPECT_EQ(readFile(fs::path(snapshot) / "index.html"), "<p>\n");
  EXPECT_FALSE(fs::exists(temp / "lane/web"));

  EXPECT_EQ(await(resolver.resolve(lane(), "web", withAttachment(true))), lane() + "/web");
  EXPECT_EQ(readFile(temp / "lane/web/index.html"), "<p>\n");
}

TEST_F(ProjectSourceResolverTest, LinksNestedRepositoriesAndEscapesAreRefused) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& project)> arrange;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"inner-link",
       [](const fs::path& project) {
         writeFile(project / "a.txt", "a\n");
         fs::create_symlink(project / "a.txt", project / "b.txt");
       },
       "source_managed_checkout_unavailable", "\"inner-link/b.txt\""},
      {"outer-link",
       [this](const fs::path& project) {
         writeFile(temp / "secret.txt", "secret\n");
         fs::create_directories(project);
         fs::create_symlink(temp / "secret.txt", project / "secret.txt");
       },
       "source_managed_checkout_unavailable",
       "The source location escapes its workspace. Choose a contained code folder."},
      {"nested",
       [](const fs::path& project) {
         fs::create_directories(project / "inner");
         git(project / "inner", {"init", "--quiet"});
         writeFile(project / "inner/x.txt", "x\n");
         git(project / "inner", {"add", "x.txt"});
         git(project / "inner", {"commit", "--quiet", "-m", "x"});
       },
       "source_managed_checkout_unavailable", "link or nested repository at \"nested/inner/\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange(linked() / c.name);
    EXPECT_THAT(resolver.resolve(lane(), c.name, withAttachment(true)),
                FailsWithCode(c.code, HasSubstr(c.message)));
    EXPECT_FALSE(fs::exists(temp / "lane" / c.name));
  }
}

TEST_F(ProjectSourceResolverTest, AFileDeletedOnDiskButStillIndexedIsSkipped) {
  writeFile(linked() / "web/gone.txt", "gone\n");
  writeFile(linked() / "web/here.txt", "here\n");
  git(linked(), {"add", "web"});
  fs::remove(linked() / "web/gone.txt");
  EXPECT_EQ(await(resolver.resolve(lane(), "web", withAttachment(true))), lane() + "/web");
  EXPECT_TRUE(fs::exists(temp / "lane/web/here.txt"));
  EXPECT_FALSE(fs::exists(temp / "lane/web/gone.txt"));
}

TEST_F(ProjectSourceResolverTest, AFolderTheBranchRemovedIsNotRestoredFromTheLinkedFolder) {
  writeFile(linked() / "web/index.html", "<p>\n");
  writeFile(temp / "lane/web/old.html", "old\n");
  git(temp / "lane", {"add", "web"});
  git(temp / "lane", {"commit", "--quiet", "-m", "Add web"});
  git(temp / "lane", {"rm", "--quiet", "-r", "web"});
  git(temp / "lane", {"commit", "--quiet", "-m", "Remove web"});
  EXPECT_THAT(resolver.resolve(lane(), "web", withAttachment(true)),
              FailsWithCode("source_managed_checkout_unavailable",
                            HasSubstr("previously removed the project folder")));
}

TEST_F(ProjectSourceResolverTest, TrackedSourceMissingFromTheLaneMustBeReconciled) {
  writeFile(temp / "lane/web/index.html", "<p>\n");
  git(temp / "lane", {"add", "web"});
  git(temp / "lane", {"commit", "--quiet", "-m", "Add web"});
  fs::remove_all(temp / "lane/web");
  fs::create_directories(linked() / "web");
  EXPECT_THAT(resolver.resolve(lane(), "web", withAttachment(true)),
              FailsWithCode("source_managed_checkout_unavailable",
                            HasSubstr("its managed checkout has missing tracked source")));
}

TEST_F(ProjectSourceResolverTest, UnsafeProjectRootsAndLaneLinksAreRefused) {
  for (const std::string root :
       {"", "/abs", "a\\b", "a/.GIT/b", "a//b", "..", "a/./b", ".trevix"}) {
    EXPECT_THAT(resolver.resolve(lane(), root),
                FailsWithCode("source_configuration_missing",
                              "Choose a code folder with a valid project-relative location."))
        << root;
  }
  fs::create_directory_symlink(temp / "lane", temp / "lane-link");
  EXPECT_THAT(resolver.resolve((temp / "lane-link").string(), "."),
              FailsWithCode("source_managed_checkout_unavailable",
                            HasSubstr("points outside its recorded location")));
  EXPECT_THAT(resolver.resolve((temp / "no-lane").string(), "."),
              FailsWithCode("source_managed_checkout_unavailable",
                            "The managed checkout is unavailable. Recover the source before "
                            "continuing."));
  EXPECT_THAT(
      resolver.resolve(lane(), "web"),
      FailsWithCode("source_managed_checkout_unavailable", HasSubstr("does not contain \"web\"")));
}

TEST_F(SourceFixture, WorkspaceFoldersComeFromTheManagedRoots) {
  RivuRepositoryWorkspaceStorageImpl storage;
  const RivuHostLaunchIdentity identity("host-1", "session-1", "proof");
  const RivuWorkspaceRootDescriptor descriptor =
      await(storage.resolveWorkspaceDescriptor(identity, " org-1 ", "repo-1"));
  EXPECT_EQ(descriptor.workspaceId(), "org-1");
  EXPECT_TRUE(
      descriptor.rootDirectory().starts_with((home() / ".local/share/Trevix Rivu").string()))
      << descriptor.rootDirectory();
  EXPECT_TRUE(await(storage.canMaterializeRepository()));
  EXPECT_THAT(storage.resolveWorkspaceDescriptor(identity, "org/1", "repo-1"),
              FailsWithCode("repository_workspace_identity_invalid",
                            "organizationId is not a safe repository workspace identity."));
  environment.unset("HOME");
  EXPECT_THAT(storage.resolveWorkspaceDescriptor(identity, "org-1", "repo-1"),
              FailsWithCode("home_directory_unavailable"));
}

}  // namespace
}  // namespace trevix::test

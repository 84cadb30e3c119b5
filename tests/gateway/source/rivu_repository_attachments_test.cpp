#include "gateway/source/rivu_repository_attachments_impl.h"

#include "base/value.h"
#include "gateway/source/rivu_source_readiness_exception.h"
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

class RepositoryAttachmentsTest : public SourceFixture {
 protected:
  RivuLocalRepositoryAttachment attachmentOf(const fs::path& checkout,
                                             const std::string& repositoryId = "repo-1") {
    const std::string path = canonical(checkout);
    return RivuLocalRepositoryAttachment{
        .organizationId = "org-1",
        .repositoryId = repositoryId,
        .repositoryName = checkout.filename().string(),
        .checkoutPath = path,
        .repositoryStorageKey = RivuHostStoragePaths::storageKeyForRepository(path),
        .defaultBranch = "main",
        .remoteUrl = std::nullopt,
        .attachedAtIso8601 = "2026-01-05T10:00:00.000Z",
    };
  }
  fs::path supportFolder() const { return home() / ".local/share/Trevix Rivu"; }
  fs::path recordFile(const std::string& organization, const std::string& repository) const {
    return supportFolder() / "repository_attachments" / organization / (repository + ".json");
  }

  RivuRepositoryAttachmentsImpl registry{runner};
};

TEST_F(RepositoryAttachmentsTest,
       APlainFolderIsInspectedAsItsOwnRootAndAttachingGivesItAFirstCommit) {
  const fs::path folder = temp / "plain";
  writeFile(folder / "notes.txt", "notes\n");

  const RivuLocalRepositoryInspection inspection =
      await(registry.inspectCheckout("  " + folder.string() + "  ", "."));
  EXPECT_FALSE(inspection.hasGitRepository);
  EXPECT_EQ(inspection.selectedPath, canonical(folder));
  EXPECT_EQ(inspection.repositoryPath, canonical(folder));
  EXPECT_EQ(inspection.repositoryName, "plain");
  EXPECT_EQ(inspection.projectRootPath, ".");
  EXPECT_EQ(inspection.defaultBranch, "main");
  EXPECT_EQ(inspection.remoteUrl, std::nullopt);

  const RivuLocalRepositoryAttachment attachment = attachmentOf(folder);
  await(registry.attach(attachment));

  EXPECT_EQ(git(folder, {"branch", "--show-current"}), "main");
  EXPECT_EQ(git(folder, {"log", "--format=%s", "HEAD"}), "Initialize linked source workspace");
  EXPECT_EQ(git(folder, {"rev-list", "--count", "HEAD"}), "1");
  EXPECT_EQ(git(folder, {"status", "--porcelain"}), "?? notes.txt");  // nothing of the user's moved

  const std::string stored = readFile(recordFile("org-1", "repo-1"));
  EXPECT_EQ(stored, attachment.toMap().dump(2));
  EXPECT_NE(stored.back(), '\n');
  EXPECT_EQ(Value::parse(stored).begin().key(), "schemaVersion");
  EXPECT_FALSE(fs::exists(recordFile("org-1", "repo-1").string() + ".writing"));

  const std::optional<RivuLocalRepositoryAttachment> read = await(registry.read("org-1", "repo-1"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->checkoutPath, attachment.checkoutPath);
  const auto listed = await(registry.listAttachments());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].repositoryId, "repo-1");
  EXPECT_EQ(await(registry.read("org-1", "repo-2")), std::nullopt);
}

TEST_F(RepositoryAttachmentsTest, ASubfolderOfAWorkTreeNamesItsTopLevelAndCannotBeAttachedItself) {
  const fs::path tree = workTree("tree", {{"app/web/index.html", "<p>\n"}});
  const RivuLocalRepositoryInspection inspection =
      await(registry.inspectCheckout((tree / "app").string(), "web"));
  EXPECT_TRUE(inspection.hasGitRepository);
  EXPECT_EQ(inspection.selectedPath, canonical(tree / "app"));
  EXPECT_EQ(inspection.repositoryPath, canonical(tree));
  EXPECT_EQ(inspection.projectRootPath, "app/web");
  EXPECT_EQ(inspection.projectDirectory, canonical(tree / "app/web"));
  EXPECT_EQ(inspection.repositoryStorageKey,
            RivuHostStoragePaths::storageKeyForRepository(canonical(tree)));

  const RivuLocalRepositoryAttachment subfolder = attachmentOf(tree / "app");
  EXPECT_FALSE(await(registry.attachmentStillServable(subfolder)));
  EXPECT_THAT(registry.attach(subfolder),
              FailsWithCode("source_configuration_missing",
                            "Select the project folder again so its repository root can be "
                            "linked correctly."));
  EXPECT_FALSE(fs::exists(recordFile("org-1", "repo-1")));
}

TEST_F(RepositoryAttachmentsTest, TheDefaultBranchAndOriginAreReadWithoutCredentials) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> arrange;
    std::string branch;
    std::optional<std::string> remote;
  };
  const std::vector<Case> cases = {
      {"remote-head",
       [](const fs::path& tree) {
         git(tree, {"remote", "add", "origin", "git@example.com:team/app.git"});
         git(tree, {"update-ref", "refs/remotes/origin/develop", "HEAD"});
         git(tree, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/develop"});
       },
       "develop", "git@example.com:team/app.git"},
      {"current-branch",
       [](const fs::path& tree) {
         git(tree, {"checkout", "--quiet", "-b", "feature"});
         git(tree, {"remote", "add", "origin", "https://user:secret@example.com/team/app.git"});
       },
       "feature", std::nullopt},
      {"detached",
       [](const fs::path& tree) {
         git(tree, {"checkout", "--quiet", "--detach"});
         git(tree, {"remote", "add", "origin", "https://example.com/team/app.git"});
       },
       "main", "https://example.com/team/app.git"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path tree = workTree(c.name);
    c.arrange(tree);
    const RivuLocalRepositoryInspection inspection =
        await(registry.inspectCheckout(tree.string(), "."));
    EXPECT_EQ(inspection.defaultBranch, c.branch);
    EXPECT_EQ(inspection.remoteUrl, c.remote);
  }
}

TEST_F(RepositoryAttachmentsTest, BrokenGitMetadataIsRefusedBeforeAnythingIsWritten) {
  const fs::path folder = temp / "broken";
  writeFile(folder / ".git", "gitdir: /nowhere/at/all\n");
  const RivuLocalRepositoryInspection inspection =
      await(registry.inspectCheckout(folder.string(), "."));
  EXPECT_FALSE(inspection.hasGitRepository);
  EXPECT_THAT(registry.attach(attachmentOf(folder)),
              FailsWithCode("source_host_path_unavailable",
                            "This folder contains unavailable Git metadata. Restore its "
                            "repository before linking it."));
  EXPECT_FALSE(fs::exists(recordFile("org-1", "repo-1")));
}

// The checkout belongs to someone else: its hooks and file-system monitor never run for us.
TEST_F(RepositoryAttachmentsTest, PreparingACheckoutRunsNoneOfItsHooksOrMonitor) {
  const fs::path folder = temp / "hooked";
  fs::create_directories(folder);
  git(folder, {"init", "--quiet", "--initial-branch=main"});
  const fs::path marker = temp / "ran";
  const std::string script = "#!/bin/sh\ntouch '" + marker.string() + "'\n";
  for (const char* hook : {"reference-transaction", "post-commit", "post-checkout"}) {
    writeFile(folder / ".git/hooks" / hook, script);
    fs::permissions(folder / ".git/hooks" / hook, fs::perms::owner_all);
  }
  writeFile(temp / "monitor.sh", script);
  fs::permissions(temp / "monitor.sh", fs::perms::owner_all);
  git(folder, {"config", "core.fsmonitor", (temp / "monitor.sh").string()});

  await(registry.attach(attachmentOf(folder)));
  EXPECT_EQ(git(folder, {"rev-list", "--count", "HEAD"}), "1");
  EXPECT_FALSE(fs::exists(marker));
  // The fixture's own git does run them, so the fixture is sound.
  git(folder, {"update-ref", "refs/heads/probe", "HEAD"});
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(RepositoryAttachmentsTest, SavedRecordsAreReadByTheirRules) {
  const fs::path tree = workTree("tree");
  const Value base = attachmentOf(tree).toMap();
  const auto withChange = [&base](const std::function<void(Value&)>& change) {
    Value map = base;
    change(map);
    return map.dump(2);
  };
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> failure;  // the message after "The saved ... invalid: "
    std::string branch = "main";
  };
  const std::vector<Case> cases = {
      {"schema 7", withChange([](Value& m) { m["schemaVersion"] = 7; }), std::nullopt},
      {"no schema", withChange([](Value& m) { m.erase("schemaVersion"); }), std::nullopt},
      {"no branch", withChange([](Value& m) { m.erase("defaultBranch"); }), std::nullopt, "main"},
      {"list", "[1, 2]", "Attachment record is not an object."},
      {"not json", "{", std::nullopt},
      {"blank branch", withChange([](Value& m) { m["defaultBranch"] = " "; }),
       "The local repository attachment is inconsistent."},
      {"foreign", withChange([](Value& m) { m["organizationId"] = "org-2"; }),
       "Attachment identity does not match."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(recordFile("org-1", "repo-1"), c.text);
    const bool fails = c.failure || c.name == "not json";
    if (!fails) {
      const auto read = await(registry.read("org-1", "repo-1"));
      ASSERT_TRUE(read);
      EXPECT_EQ(read->defaultBranch, c.branch);
      continue;
    }
    EXPECT_THAT(
        registry.read("org-1", "repo-1"),
        FailsWithCode("source_configuration_missing",
                      c.failure ? ::testing::Matcher<const std::string&>(
                                      "The saved repository attachment is invalid: " + *c.failure)
                                : HasSubstr("The saved repository attachment is invalid: ")));
  }
  // The foreign record is still served under the identity it names.
  const auto listed = await(registry.listAttachments());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].organizationId, "org-2");
}

TEST_F(RepositoryAttachmentsTest, AMovedCheckoutIsNoLongerServedButStillRead) {
  const fs::path first = workTree("first");
  const fs::path second = workTree("second");
  await(registry.attach(attachmentOf(second, "repo-b")));
  await(registry.attach(attachmentOf(first, "repo-a")));
  auto listed = await(registry.listAttachments());
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].repositoryId, "repo-a");
  EXPECT_EQ(listed[1].repositoryId, "repo-b");

  fs::rename(first, temp / "moved");
  listed = await(registry.listAttachments());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].repositoryId, "repo-b");
  EXPECT_TRUE(await(registry.read("org-1", "repo-a")));
}

TEST_F(RepositoryAttachmentsTest, ProjectRootsAreNormalisedOrRefused) {
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {" app\\web ", "app/web"},
      {".", "."},
      {"app//web/", "app/web"},
      {"a.b/.gitignore", "a.b/.gitignore"}};
  for (const auto& [given, expected] : accepted) {
    EXPECT_EQ(RivuRepositoryAttachmentsImpl::normalizeProjectRoot(given), expected) << given;
  }
  const std::vector<std::string> refused = {"",
                                            "  ",
                                            "/abs",
                                            "./app",
                                            "app/..",
                                            "a/.git/b",
                                            ".trevix",
                                            "//",
                                            std::string(256, 'a'),
                                            std::string("a\0b", 3)};
  for (const std::string& given : refused) {
    EXPECT_THAT([&] { RivuRepositoryAttachmentsImpl::normalizeProjectRoot(given); },
                ThrowsCode("source_configuration_missing",
                           "The project folder must be a safe repository-relative path."))
        << given;
  }
  EXPECT_EQ(RivuRepositoryAttachmentsImpl::normalizeProjectRoot(std::string(255, 'a')),
            std::string(255, 'a'));
}

TEST_F(RepositoryAttachmentsTest, AProjectFolderMustExistAndStayInsideItsCheckout) {
  const fs::path tree = workTree("tree", {{"app/main.c", "int main;\n"}});
  fs::create_directories(temp / "outside");
  fs::create_directory_symlink(temp / "outside", tree / "escape");
  fs::create_directory_symlink(tree / "app", tree / "inside");
  const RivuLocalRepositoryAttachment attachment = attachmentOf(tree);

  EXPECT_EQ(await(registry.resolveProjectDirectory(attachment, "inside")), canonical(tree / "app"));
  EXPECT_THAT(registry.resolveProjectDirectory(attachment, "escape"),
              FailsWithCode("source_configuration_missing",
                            "The project folder must stay inside its repository."));
  EXPECT_THAT(registry.resolveProjectDirectory(attachment, "missing"),
              FailsWithCode("source_host_path_unavailable",
                            HasSubstr("does not exist. Choose its intended location")));
  fs::rename(tree, temp / "gone");
  EXPECT_THAT(
      registry.resolveProjectDirectory(attachment, "."),
      FailsWithCode("source_host_path_unavailable", HasSubstr("is unavailable on this Mac")));
}

TEST_F(RepositoryAttachmentsTest, UnsafeIdentitiesAndAMissingHomeAreRefused) {
  EXPECT_THAT(registry.read("org/1", "repo-1"),
              FailsWithCode("repository_attachment_identity_invalid",
                            "organizationId is not a safe repository attachment identity."));
  EXPECT_THAT(registry.read("org-1", "../repo"),
              FailsWithCode("repository_attachment_identity_invalid",
                            "repositoryId is not a safe repository attachment identity."));
  environment.set("HOME", "  ");
  RivuRepositoryAttachmentsImpl homeless(runner);
  EXPECT_THAT(homeless.listAttachments(),
              FailsWithCode("home_directory_unavailable",
                            "Trevix Rivu could not resolve its Application Support folder."));
  // The failure is kept for the object's lifetime.
  environment.set("HOME", home().string());
  EXPECT_THAT(homeless.listAttachments(), FailsWithCode("home_directory_unavailable"));
}

// The registry lives where the host platform keeps the application's data, overrides included.
TEST_F(RepositoryAttachmentsTest, TheRegistryFollowsTheManagedApplicationSupportFolder) {
  const fs::path support = temp / "support-override";
  environment.set("TREVIX_RIVU_APPLICATION_SUPPORT_DIRECTORY", support.string());
  RivuRepositoryAttachmentsImpl overridden(runner);
  await(overridden.attach(attachmentOf(workTree("tree"))));
  EXPECT_TRUE(fs::exists(support / "repository_attachments/org-1/repo-1.json"));
  EXPECT_EQ(overridden.registryDirectory(), support / "repository_attachments");
}

TEST_F(RepositoryAttachmentsTest, AFailedRenameIsRetriedElseTheAttachFailsAndKeepsTheOldRecord) {
  const fs::path tree = workTree("tree");
  int failuresLeft = 0;
  RivuRepositoryAttachmentsImpl::Options options;
  options.rename = [&failuresLeft](const fs::path& from, const fs::path& to) {
    if (failuresLeft > 0) {
      --failuresLeft;
      throw fs::filesystem_error("rename", from, to,
                                 std::make_error_code(std::errc::device_or_resource_busy));
    }
    fs::rename(from, to);
  };
  RivuRepositoryAttachmentsImpl flaky(runner, options);
  RivuLocalRepositoryAttachment attachment = attachmentOf(tree);

  failuresLeft = RivuRepositoryAttachmentsImpl::kRenameAttempts - 1;
  await(flaky.attach(attachment));
  const std::string first = readFile(recordFile("org-1", "repo-1"));
  EXPECT_EQ(first, attachment.toMap().dump(2));

  failuresLeft = RivuRepositoryAttachmentsImpl::kRenameAttempts;
  attachment.attachedAtIso8601 = "2026-02-01T00:00:00.000Z";
  EXPECT_THAT(flaky.attach(attachment), FailsWithCode("repository_attachment_write_failed"));
  EXPECT_EQ(readFile(recordFile("org-1", "repo-1")), first);
  EXPECT_FALSE(fs::exists(recordFile("org-1", "repo-1").string() + ".writing"));
}

TEST_F(RepositoryAttachmentsTest, OnlyApprovedOrPreviewVariablesLeaveTheHost) {
  const std::map<std::string, std::string> host = {
      {"PREVIEW_TITLE", "Demo"},  {"NODE_ENV", "development"},
      {"LOCALE", "en"},           {"TREVIX_RIVU_CACHE_DIRECTORY", "/c"},
      {"PREVIEW_API_TOKEN", "t"}, {"AWS_SECRET_ACCESS_KEY", "s"},
      {"GITHUB_TOKEN", "g"}};
  RivuRepositoryAttachmentsImpl::Options options;
  options.environment = [&host](const char* name) -> std::optional<std::string> {
    const auto it = host.find(name);
    return it == host.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  options.approvedEnvironmentNames = {"NODE_ENV", "GITHUB_TOKEN", "TREVIX_RIVU_CACHE_DIRECTORY",
                                      "ABSENT"};
  RivuRepositoryAttachmentsImpl previews(runner, options);

  const std::map<std::string, std::string> values = previews.resolveEnvironmentValues(
      {"PREVIEW_TITLE", " PREVIEW_TITLE ", "NODE_ENV", "LOCALE", "TREVIX_RIVU_CACHE_DIRECTORY",
       "PREVIEW_API_TOKEN", "AWS_SECRET_ACCESS_KEY", "GITHUB_TOKEN", "ABSENT"});
  const std::map<std::string, std::string> expected = {{"NODE_ENV", "development"},
                                                       {"PREVIEW_TITLE", "Demo"}};
  EXPECT_EQ(values, expected);

  for (const std::string name : {"1ABC", "MY-VAR", "", "A B"}) {
    EXPECT_THAT([&] { previews.resolveEnvironmentValues({name}); },
                ThrowsCode("preview_environment_name_invalid",
                           name + " is not a valid environment variable name."));
  }
}

TEST(SourceReadinessTextTest, OnlyTheFolderChoiceFailuresAskForAFolder) {
  const RivuSourceReadinessException missing(RivuSourceReadinessException::kConfigurationMissing,
                                             "Choose.");
  EXPECT_EQ(missing.toString(), "[source_configuration_missing] Choose.");
  EXPECT_TRUE(RivuSourceReadinessException::needsFolderSelection(missing.toString()));
  EXPECT_TRUE(
      RivuSourceReadinessException::needsFolderSelection("[source_host_path_unavailable] Gone."));
  EXPECT_FALSE(RivuSourceReadinessException::needsFolderSelection(
      "[source_managed_checkout_unavailable] Recover."));
  EXPECT_FALSE(RivuSourceReadinessException::needsFolderSelection(std::nullopt));
  EXPECT_FALSE(
      RivuSourceReadinessException::needsFolderSelection(" [source_configuration_missing] x"));
}

}  // namespace
}  // namespace trevix::test

#include "platform/git/git_delivery_fixture.h"
#include "platform/platform_test_helpers.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace {

namespace fs = std::filesystem;
using test::git;
using test::writeFile;

const std::string kFile = "trevix_rivu_delivery.json";

class DefaultBranchFileTest : public test::GitDeliveryFixture {
 protected:
  std::optional<std::string> readFile(const Descriptor& d, const std::string& path = kFile) {
    return await(orchestrator.readDefaultBranchFile(d, path));
  }

  std::string readError(const Descriptor& d, std::string* message = nullptr) {
    return test::errorCode([&] { readFile(d); }, message);
  }
};

TEST_F(DefaultBranchFileTest, RemoteModeReadsTheNewestTipExactly) {
  const Descriptor d = remoteDescriptor();
  materialize(d);
  EXPECT_EQ(readFile(d), std::nullopt);

  // The server moves on after the main line was fetched: both tips lie on one line of history,
  // so only the newest counts (the older one has no file and would otherwise disagree).
  const std::string content = "{\n  \"actions\": []\n}\n\n";
  commitAndPush("main", {{kFile, content}});
  EXPECT_EQ(readFile(d), content);
  EXPECT_EQ(revisionOf(d.objectStoreDirectory(), "refs/remotes/trevix-publication/main"),
            revisionOf(server(), "main"));
}

TEST_F(DefaultBranchFileTest, DivergedTipsMustAgree) {
  const Descriptor d = attachedDescriptor();
  const fs::path checkout = userCheckout();
  git(checkout, {"remote", "remove", "origin"});
  const std::string base = commitIn(checkout, {{kFile, "{}\n"}}, "Configure delivery");
  materialize(d);
  EXPECT_EQ(readFile(d), "{}\n");

  // The managed main line gains work the checkout lacks, and the checkout its own commit.
  const fs::path scratch = temp / "managed-work";
  git(temp.path(), {"clone", "--quiet", checkout.string(), scratch.string()});
  const std::string managed = commitIn(scratch, {{"work.txt", "integrated\n"}}, "Integrated");
  git(scratch, {"push", "--quiet", d.objectStoreDirectory(),
                "HEAD:" + std::string(Descriptor::kLocalDefaultRef)});
  commitIn(checkout, {{"user.txt", "local\n"}}, "Local work");
  EXPECT_EQ(readFile(d), "{}\n");

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    bool remove;
  };
  const Case cases[] = {
      {"different content", {{kFile, "{\"actions\": [\"deploy\"]}\n"}}, false},
      {"absent on one tip", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.remove) {
      git(checkout, {"rm", "--quiet", kFile});
      git(checkout, {"commit", "--quiet", "-m", "Remove"});
    } else {
      commitIn(checkout, c.files, "Change delivery");
    }
    std::string message;
    EXPECT_EQ(readError(d, &message), "default_configuration_diverged");
    EXPECT_EQ(message, "Committed default branches disagree on " + kFile +
                           ". Reconcile that configuration on the default branch before "
                           "starting ticket work; worker source cannot authorize delivery.");
    git(checkout, {"reset", "--quiet", "--hard", "HEAD~1"});
  }
  EXPECT_EQ(revisionOf(d.objectStoreDirectory(), std::string(Descriptor::kLocalDefaultRef)),
            managed);
  (void)base;
}

TEST_F(DefaultBranchFileTest, ThePublicationRemoteCountsOnlyWhenItHasTheDefaultBranch) {
  const Descriptor d = attachedDescriptor();
  const fs::path checkout = userCheckout();
  materialize(d);

  // A server without any branch adds nothing, and nothing is fetched from it.
  const fs::path empty = temp / "empty.git";
  git(temp.path(), {"init", "--quiet", "--bare", empty.string()});
  serveCheckoutOrigin(checkout, empty);
  EXPECT_EQ(readFile(d), std::nullopt);
  EXPECT_EQ(revisionOf(d.objectStoreDirectory(), "refs/remotes/trevix-publication/main"), "");

  // The real server gains a delivery file the checkout and the main line lack: it disagrees.
  serveCheckoutOrigin(checkout, server());
  commitAndPush("main", {{kFile, "{}\n"}});
  commitIn(checkout, {{"local.txt", "mine\n"}}, "Local work");
  EXPECT_EQ(readError(d), "default_configuration_diverged");
  EXPECT_EQ(revisionOf(d.objectStoreDirectory(), "refs/remotes/trevix-publication/main"),
            revisionOf(server(), "main"));
}

TEST_F(DefaultBranchFileTest, OnlyARegularFileCounts) {
  const Descriptor d = attachedDescriptor();
  const fs::path checkout = userCheckout();
  git(checkout, {"remote", "remove", "origin"});
  fs::create_symlink("README.md", checkout / kFile);
  fs::create_directories(checkout / "folder");
  writeFile(checkout / "folder" / "inside.txt", "x\n");
  writeFile(checkout / "run.sh", "#!/bin/sh\n");
  fs::permissions(checkout / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
  git(checkout, {"add", "--all"});
  git(checkout, {"commit", "--quiet", "-m", "Odd entries"});
  materialize(d);

  EXPECT_THAT([&] { readFile(d, kFile); },
              test::ThrowsCode("default_configuration_not_file",
                               kFile + " must be a committed regular file."));
  EXPECT_THAT([&] { readFile(d, "folder"); }, test::ThrowsCode("default_configuration_not_file"));
  EXPECT_EQ(readFile(d, "run.sh"), "#!/bin/sh\n");
  EXPECT_THAT([&] { readFile(d, "../outside"); }, test::ThrowsCode("invalid_path_segment"));
}

TEST_F(DefaultBranchFileTest, PublicationRemoteOfEachMode) {
  EXPECT_EQ(await(orchestrator.publicationRemote(remoteDescriptor())), "origin");

  const Descriptor d = attachedDescriptor();
  const fs::path checkout = userCheckout();
  struct Case {
    const char* name;
    std::optional<std::string> url;
    std::optional<std::string> pushUrl;
    std::optional<std::string> expected;
    std::string error;
  };
  const Case cases[] = {
      {"no origin", std::nullopt, std::nullopt, std::nullopt, ""},
      {"url", kServerUrl, std::nullopt, kServerUrl, ""},
      {"push url first", kServerUrl, "git@github.com:team/server.git",
       "git@github.com:team/server.git", ""},
      {"absolute path", "/srv/other-checkout", std::nullopt, std::nullopt,
       "publication_remote_is_local"},
      {"file locator", "file:///srv/other.git", std::nullopt, std::nullopt,
       "publication_remote_is_local"},
      {"relative path", "../other-checkout", std::nullopt, std::nullopt,
       "publication_remote_is_local"},
      {"embedded credentials", "https://user:secret@git.example.invalid/x.git", std::nullopt,
       std::nullopt, "credentialed_git_remote_forbidden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::tryGit(checkout, {"remote", "remove", "origin"});
    if (c.url) git(checkout, {"remote", "add", "origin", *c.url});
    if (c.pushUrl) git(checkout, {"remote", "set-url", "--push", "origin", *c.pushUrl});
    std::optional<std::string> remote;
    const std::string error =
        test::errorCode([&] { remote = await(orchestrator.publicationRemote(d)); });
    EXPECT_EQ(error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(remote, c.expected);
    }
  }

  // Of several push URLs the last one counts, as Git's own read of the key returns it.
  git(checkout, {"config", "--add", "remote.origin.pushurl", "git@github.com:team/first.git"});
  git(checkout, {"config", "--add", "remote.origin.pushurl", "git@github.com:team/last.git"});
  EXPECT_EQ(await(orchestrator.publicationRemote(d)), "git@github.com:team/last.git");

  fs::remove_all(checkout);
  EXPECT_THAT([&] { await(orchestrator.publicationRemote(d)); },
              test::ThrowsCode("publication_remote_unavailable",
                               "The attached repository origin could not be inspected."));
}

}  // namespace
}  // namespace trevix

// Where a primary preview comes from, on real git: an attached checkout and a code-host
// repository (a bare server standing in for the code host, a credential minted per use), the tip
// check, the project folder inside the lane, the declaration read strictly, and the check that a
// project's committed default branch lacks a declaration.

#include "preview/primary/primary_preview_source.h"

#include "base/crypto.h"
#include "base/text.h"
#include "gateway/foundation/rivu_foundation_project.h"
#include "gateway/foundation/rivu_git_hub_installation_token.h"
#include "gateway/source/rivu_repository_attachments_impl.h"
#include "gateway/source/rivu_repository_workspace_storage_impl.h"
#include "models/rivu_repository.h"
#include "platform/git/rivu_git_repository_orchestrator.h"
#include "platform/paths/rivu_host_storage_paths.h"
#include "support/error_matchers.h"
#include "support/source_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace trevix {
namespace primary_preview_source_test {

namespace fs = std::filesystem;
using test::FailsWithCode;

const std::string kToken = "ghs_recognisableInstallationToken42";
const std::string kDeclaration = R"({"schemaVersion": 1, "surfaces": [{
  "id": "app", "name": "App", "adapterKey": "web",
  "configuration": {"developmentExecutable": "npm", "developmentArguments": ["start"],
                    "localUrl": "http://127.0.0.1:0"}}]})";

// Forwards to the real runner and keeps every command it saw.
class RecordingRunner final : public RivuPlatformCommandRunner {
 public:
  explicit RecordingRunner(std::shared_ptr<RivuPlatformCommandRunner> inner)
      : m_inner(std::move(inner)) {}

  QCoro::Task<RivuPlatformCommandResult> run(RivuPlatformCommand command) override {
    commands.push_back(command);
    const std::shared_ptr<RivuPlatformCommandRunner> inner = m_inner;
    co_return co_await inner->run(std::move(command));
  }

  std::vector<RivuPlatformCommand> commands;

 private:
  std::shared_ptr<RivuPlatformCommandRunner> m_inner;
};

class PrimaryPreviewSourceTest : public test::SourceFixture {
 protected:
  PrimaryPreviewSourceTest() {
    test::git(temp.path(),
              {"init", "--quiet", "--bare", "--initial-branch=main", server().string()});
    const fs::path seed = workTree("seed", {{"README.md", "hello\n"},
                                            {"apps/site/trevix_rivu_previews.json", kDeclaration},
                                            {"apps/bare/index.html", "<p>bare</p>\n"}});
    test::git(seed, {"push", "--quiet", server().string(), "main"});
    tip = test::git(seed, {"rev-parse", "HEAD"});
  }

  fs::path server() const { return temp / "server.git"; }

  PrimaryPreviewSource source() {
    return PrimaryPreviewSource(
        clock,
        {.attachments = attachments,
         .workspaceStorage = std::make_shared<RivuRepositoryWorkspaceStorageImpl>(),
         .orchestrator = orchestrator,
         .tips = nullptr,
         .runner = recording,
         .mintToken = [this](RivuGitHubInstallationTokenRequest request)
             -> QCoro::Task<RivuGitHubInstallationToken> {
           mintRequests.push_back(request);
           co_return RivuGitHubInstallationToken{.repositoryId = request.repositoryId,
                                                 .token = kToken,
                                                 .expiresAtIso8601 = tokenExpiry};
         }},
        [this] { return identity; });
  }

  RivuRepository connected() const {
    return RivuRepository{.id = "repo-1",
                          .organizationId = "org-1",
                          .remoteUrl = server().string(),
                          .providerRepositoryId = "R_1",
                          .providerInstallationId = "42"};
  }

  RivuRepository attached() {
    if (!fs::exists(temp / "checkout")) {
      test::git(temp.path(), {"clone", "--quiet", server().string(), (temp / "checkout").string()});
      const std::string path = canonical(temp / "checkout");
      await(attachments->attach(RivuLocalRepositoryAttachment{
          .organizationId = "org-1",
          .repositoryId = "repo-1",
          .repositoryName = "checkout",
          .checkoutPath = path,
          .repositoryStorageKey = RivuHostStoragePaths::storageKeyForRepository(path)}));
    }
    RivuRepository repository = connected();
    repository.sourceControlProvider = "local";
    repository.remoteUrl.clear();
    repository.providerRepositoryId.reset();
    repository.providerInstallationId.reset();
    return repository;
  }

  // Every form of the credential that could leak: the token and the header's encoding.
  bool credentialIn(const std::string& text) const {
    return text.find(kToken) != std::string::npos ||
           text.find(base64Encode("x-access-token:" + kToken)) != std::string::npos;
  }
  bool credentialInArguments() const {
    for (const RivuPlatformCommand& command : recording->commands) {
      for (const std::string& argument : command.arguments()) {
        if (credentialIn(argument)) return true;
      }
      if (credentialIn(command.label())) return true;
    }
    return false;
  }
  bool credentialInEnvironments() const {
    for (const RivuPlatformCommand& command : recording->commands) {
      for (const auto& [name, value] : command.environment()) {
        if (credentialIn(value)) return true;
      }
    }
    return false;
  }

  ManualClock clock{*parseIso8601("2026-03-01T00:00:00.000Z")};
  std::string tokenExpiry = "2026-03-01T01:00:00.000Z";
  std::optional<RivuHostLaunchIdentity> identity =
      RivuHostLaunchIdentity("host-1", "session-1", "proof-1");
  std::vector<RivuGitHubInstallationTokenRequest> mintRequests;
  std::string tip;
  RivuFoundationProject project{.id = "project-1",
                                .organizationId = "org-1",
                                .repositoryId = "repo-1",
                                .pathInRepository = "apps/site",
                                .name = "Site"};
  std::shared_ptr<RecordingRunner> recording = std::make_shared<RecordingRunner>(runner);
  std::shared_ptr<RivuGitRepositoryOrchestrator> orchestrator =
      std::make_shared<RivuGitRepositoryOrchestrator>(*recording, clock,
                                                      RivuRepositoryIntegrationLock());
  std::shared_ptr<RivuRepositoryAttachmentsImpl> attachments =
      std::make_shared<RivuRepositoryAttachmentsImpl>(runner);
};

TEST_F(PrimaryPreviewSourceTest, ACodeHostRepositoryIsClonedWithACredentialOnlyItsGitSees) {
  project.defaultBranchRevision = " " + tip + " ";
  const PrimaryPreviewSource::Source made =
      await(source().resolvePrimarySource(project, connected()));
  EXPECT_EQ(made.hostId, "host-1");
  EXPECT_EQ(made.revision, tip);
  EXPECT_TRUE(made.projectDirectory.ends_with("/apps/site")) << made.projectDirectory;
  EXPECT_EQ(test::git(made.projectDirectory, {"rev-parse", "HEAD"}), tip);
  EXPECT_TRUE(made.runtimeDirectory.ends_with("/primary-previews/project-1"))
      << made.runtimeDirectory;
  ASSERT_EQ(mintRequests.size(), 1u);
  EXPECT_EQ(mintRequests.front().hostProof, "proof-1");
  EXPECT_EQ(mintRequests.front().hostSessionId, "session-1");
  EXPECT_EQ(mintRequests.front().projectId, "project-1");
  EXPECT_EQ(mintRequests.front().repositoryId, "repo-1");
  EXPECT_TRUE(credentialInEnvironments());
  EXPECT_FALSE(credentialInArguments());

  // The layout itself never carries the credential.
  const PrimaryPreviewSource::Layout layout =
      await(source().resolvePrimaryLayout(project, connected()));
  EXPECT_TRUE(layout.githubConnected);
  EXPECT_FALSE(layout.descriptor.usesLocalDefaultBranch());
  EXPECT_EQ(layout.descriptor.remoteAuthorizationHeader(), std::nullopt);
  EXPECT_FALSE(credentialIn(toJson(layout.descriptor.toMap())));

  // A server tip that is not what the lane holds stops the opening.
  project.defaultBranchRevision = std::string(40, 'a');
  EXPECT_THAT(
      source().resolvePrimarySource(project, connected()),
      FailsWithCode("invalid_state",
                    "The managed main preview lane does not match the server default tip."));
}

TEST_F(PrimaryPreviewSourceTest, AFailedCloneNamesNoCredential) {
  RivuRepository missing = connected();
  missing.remoteUrl = (temp / "missing.git").string();
  std::string failure;
  try {
    await(source().resolvePrimarySource(project, missing));
  } catch (const Error& error) {
    failure = error.message() + describeException(std::current_exception());
  }
  EXPECT_FALSE(failure.empty());
  EXPECT_FALSE(credentialIn(failure)) << failure;
  EXPECT_EQ(mintRequests.size(), 1u);
  EXPECT_FALSE(credentialInArguments());
}

TEST_F(PrimaryPreviewSourceTest, AnAttachedCheckoutIsItsOwnRemoteWithoutCredentials) {
  const PrimaryPreviewSource::Layout layout =
      await(source().resolvePrimaryLayout(project, attached()));
  EXPECT_FALSE(layout.githubConnected);
  EXPECT_TRUE(layout.descriptor.usesLocalDefaultBranch());
  EXPECT_EQ(layout.descriptor.remoteLocator(), canonical(temp / "checkout"));

  const PrimaryPreviewSource::Source made =
      await(source().resolvePrimarySource(project, attached()));
  EXPECT_EQ(made.revision, tip);
  EXPECT_TRUE(mintRequests.empty());

  // Reused as it stands: the revision from the refreshed store, the surface from the lane.
  const PrimaryPreviewSource::DeclaredSource existing =
      await(source().resolveExistingDeclaredPrimarySource(project, attached()));
  EXPECT_EQ(existing.source.revision, tip);
  EXPECT_EQ(existing.source.projectDirectory, made.projectDirectory);
  EXPECT_EQ(existing.surface.id, "app");
  EXPECT_EQ(existing.surface.repositoryId, "repo-1");
  EXPECT_TRUE(mintRequests.empty());
}

TEST_F(PrimaryPreviewSourceTest, TheLayoutNeedsAnAttachmentOrACompleteConnectionAndAHost) {
  struct Case {
    const char* name;
    std::function<void(RivuRepository&)> change;
    bool hosting;
    std::string sentence;
  };
  const Case cases[] = {
      {"local without attachment", [](RivuRepository& r) { r.sourceControlProvider = "local"; },
       true, "Attach this repository on the Mac before starting its preview."},
      {"blank installation id counts as unconnected",
       [](RivuRepository& r) { r.providerInstallationId = " "; }, true,
       "Attach this repository on the Mac before starting its preview."},
      {"connected without a clone address", [](RivuRepository& r) { r.remoteUrl = "  "; }, true,
       "The connected repository has no clone URL."},
      {"not hosting", [](RivuRepository&) {}, false,
       "This Mac is still connecting its managed repository workspace."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RivuRepository repository = connected();
    c.change(repository);
    identity = c.hosting ? std::optional(RivuHostLaunchIdentity("host-1", "session-1", "proof-1"))
                         : std::nullopt;
    EXPECT_THAT(source().resolvePrimaryLayout(project, repository),
                FailsWithCode("invalid_state", c.sentence));
  }
  EXPECT_TRUE(recording->commands.empty());
}

TEST_F(PrimaryPreviewSourceTest, TheCredentialNeedsAProofAndAnUnexpiredToken) {
  identity = RivuHostLaunchIdentity("host-1", "session-1", "");
  EXPECT_THAT(source().resolvePrimarySource(project, connected()),
              FailsWithCode("invalid_state",
                            "This Mac launch predates host-proof enrollment and must restart."));
  EXPECT_TRUE(mintRequests.empty());
  identity = RivuHostLaunchIdentity("host-1", "session-1", "proof-1");
  for (const std::string expiry : {"2026-03-01T00:00:00.000Z", "soon"}) {
    tokenExpiry = expiry;
    EXPECT_THAT(
        source().resolvePrimarySource(project, connected()),
        FailsWithCode("invalid_state", "The GitHub installation credential already expired."))
        << expiry;
  }
  EXPECT_FALSE(credentialInArguments());
}

TEST_F(PrimaryPreviewSourceTest, TheDeclarationIsReadStrictlyFromTheProjectFolder) {
  const PrimaryPreviewSource::Source made =
      await(source().resolvePrimarySource(project, attached()));
  const RivuPreviewSurface surface = await(
      PrimaryPreviewSource::readDeclaredPrimarySurface(project, made.projectDirectory, attached()));
  EXPECT_EQ(surface.id, "app");
  EXPECT_EQ(surface.organizationId, "org-1");

  const fs::path empty = temp / "empty";
  fs::create_directories(empty);
  const fs::path broken = temp / "broken";
  test::writeFile(broken / "trevix_rivu_previews.json", "{\"schemaVersion\": 2}");
  const fs::path native = temp / "native";
  test::writeFile(native / "trevix_rivu_previews.json",
                  R"({"schemaVersion": 1, "surfaces": [{"id": "phone", "name": "Phone",
                      "adapterKey": "flutter"}]})");
  const std::pair<fs::path, std::pair<std::string, std::string>> cases[] = {
      {empty, {"preview_surface_missing", "The project does not declare a browser Preview."}},
      {broken, {"preview_surface_count_invalid", "The checked-in Preview declaration is invalid."}},
      // The reader admits browser surfaces only.
      {native, {"preview_surface_count_invalid", "The checked-in Preview declaration is invalid."}},
  };
  for (const auto& [folder, failure] : cases) {
    EXPECT_THAT(
        PrimaryPreviewSource::readDeclaredPrimarySurface(project, folder.string(), attached()),
        FailsWithCode(failure.first, failure.second))
        << folder;
  }

  // A candidate lane: the declared surfaces, none for a folder without one, and the delivery
  // rule for a bare page.
  const PrimaryPreviewSource::Layout layout =
      await(source().resolvePrimaryLayout(project, attached()));
  EXPECT_EQ(
      await(PrimaryPreviewSource::resolveCandidateSurfaces(layout.descriptor, project, attached()))
          .size(),
      1u);
  RivuFoundationProject bare = project;
  bare.pathInRepository = "apps/bare";
  EXPECT_THAT(PrimaryPreviewSource::resolveCandidateSurfaces(layout.descriptor, bare, attached()),
              FailsWithCode("format_error"));
  RivuFoundationProject plain = project;
  plain.pathInRepository = ".";
  EXPECT_TRUE(
      await(PrimaryPreviewSource::resolveCandidateSurfaces(layout.descriptor, plain, attached()))
          .empty());
}

TEST_F(PrimaryPreviewSourceTest, AProjectIsUndeclaredOnlyWhenTheKnownTipLacksTheFile) {
  // Nothing is known before the store exists, nor without a full server tip or a host.
  project.defaultBranchRevision = tip;
  EXPECT_FALSE(await(source().primaryPreviewUndeclared(project, attached())));
  await(source().resolvePrimarySource(project, attached()));

  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> revision;
    bool hosting;
    bool undeclared;
  };
  const Case cases[] = {
      {"declared", "apps/site", tip, true, false},
      {"declared, capital tip", "./apps/site/", " " + text::toUpper(tip), true, false},
      {"without a declaration", "apps/bare", tip, true, true},
      {"the repository root", ".", tip, true, true},
      {"abbreviated tip", "apps/bare", tip.substr(0, 12), true, false},
      {"no tip", "apps/bare", std::nullopt, true, false},
      {"unknown tip", "apps/bare", std::string(40, 'e'), true, false},
      {"not hosting", "apps/bare", tip, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RivuFoundationProject asked = project;
    asked.pathInRepository = c.path;
    asked.defaultBranchRevision = c.revision;
    identity = c.hosting ? std::optional(RivuHostLaunchIdentity("host-1", "session-1", "proof-1"))
                         : std::nullopt;
    EXPECT_EQ(await(source().primaryPreviewUndeclared(asked, attached())), c.undeclared);
  }
}

}  // namespace primary_preview_source_test
}  // namespace trevix

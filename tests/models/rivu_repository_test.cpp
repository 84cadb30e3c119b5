/*
 * Covers repository records, the attachment of a local checkout to a repository, and the values
 * worked out from inspecting a local folder. The first two are decoded from maps and go through
 * the shared round-trip suite. An inspection is built directly from its fields, and its tests look
 * at what it derives from the remote URL and the two paths.
 */
#include "models/rivu_repository.h"
#include "base/field_reader.h"

#include "models/rivu_local_repository_attachment.h"
#include "models/rivu_local_repository_inspection.h"
#include "round_trip.h"

#include <gtest/gtest.h>

namespace trevix {
namespace {

// Branch, topology and provider all differ from the defaults of trunk's counterpart main,
// dedicated and github, so a field that is not read shows up as a changed value.
Value repositorySample() {
  return parseJson(R"({"id":"r1","organizationId":"o1","name":"app","fullName":"acme/app",
    "remoteUrl":"https://github.com/acme/app.git","defaultBranch":"trunk","topology":"monorepo",
    "sourceControlProvider":"local","providerRepositoryId":"123","providerInstallationId":null,
    "createdByAccountId":"a1","createdAtIso8601":"2026-01-01T00:00:00.000Z",
    "updatedAtIso8601":"2026-01-02T00:00:00.000Z","archivedAtIso8601":null,
    "localManagedDefaultBranchRevision":"abc123"})");
}

// schemaVersion has to be 1 here, because the encoder writes 1 whatever was read.
Value repositoryAttachmentSample() {
  return parseJson(R"({"schemaVersion":1,"organizationId":"o1","repositoryId":"r1",
    "repositoryName":"app","checkoutPath":"/Users/me/app","repositoryStorageKey":"k1",
    "defaultBranch":"main","remoteUrl":null,"attachedAtIso8601":"2026-01-01T00:00:00.000Z"})");
}

}  // namespace

namespace testing {
INSTANTIATE_TEST_SUITE_P(
    Repositories, RecordRoundTrip,
    ::testing::Values(
        testing::roundTripCase<RivuRepository>("repository", repositorySample()),
        testing::roundTripCase<RivuRepository>("empty repository",
                                               RivuRepository::fromMap(Value::object()).toMap()),
        testing::roundTripCase<RivuLocalRepositoryAttachment>("attachment", repositoryAttachmentSample())),
    testing::roundTripCaseName);
}  // namespace testing

namespace {

TEST(RivuRepositoryTest, DefaultsAndArchive) {
  const auto repository = RivuRepository::fromMap({{"topology", "Monorepo"}});
  EXPECT_EQ(repository.defaultBranch, "main");
  // "Monorepo" with a capital letter is not a known topology and falls back to dedicated without
  // an error.
  EXPECT_EQ(repository.topology, RivuRepositoryTopology::dedicated);
  EXPECT_EQ(repository.sourceControlProvider, "github");
  EXPECT_FALSE(repository.isArchived());
  EXPECT_FALSE(RivuRepository::fromMap({{"archivedAtIso8601", ""}}).isArchived());
  // Any non-empty text archives the repository, even if it is not a time; an empty string does
  // not.
  EXPECT_TRUE(RivuRepository::fromMap({{"archivedAtIso8601", "x"}}).isArchived());
  EXPECT_THROW(RivuRepository::fromMap({{"name", 3}}), RecordDecodeError);
  // Absent fields still get a key, so an empty record has as many keys as the full sample.
  EXPECT_EQ(RivuRepository::fromMap(Value::object()).toMap().size(), 15u);
}

TEST(RivuLocalRepositoryAttachmentTest, SchemaVersionIsWrittenNotRead) {
  const auto attachment = RivuLocalRepositoryAttachment::fromMap({{"schemaVersion", 7}});
  const Value map = attachment.toMap();
  EXPECT_EQ(map["schemaVersion"], 1);
  EXPECT_TRUE(map["remoteUrl"].is_null());
  // The version must lead the map. If keys were sorted, attachedAtIso8601 would come before it.
  EXPECT_EQ(map.begin().key(), "schemaVersion");
  EXPECT_EQ(attachment.defaultBranch, "main");
  // The stored version is not even checked for its type, so neither 7 nor "seven" stops an
  // attachment from loading.
  EXPECT_NO_THROW(RivuLocalRepositoryAttachment::fromMap({{"schemaVersion", "seven"}}));
}

// Builds an inspection in which only the remote, the git flag and the two compared paths vary. The
// defaults describe a git repository whose root was itself selected. The designated initializers
// must stay in the order in which the struct declares its fields.
RivuLocalRepositoryInspection inspection(std::optional<std::string> remote, bool git = true,
                                         std::string selected = "/r", std::string repo = "/r") {
  return RivuLocalRepositoryInspection{
      .selectedPath = std::move(selected),
      .repositoryPath = std::move(repo),
      .repositoryName = "r",
      .repositoryStorageKey = "k",
      .projectRootPath = ".",
      .projectDirectory = "/r",
      .defaultBranch = "main",
      .hasGitRepository = git,
      .remoteUrl = std::move(remote),
  };
}

TEST(RivuLocalRepositoryInspectionTest, GithubRepositoryName) {
  const struct {
    std::optional<std::string> remote;
    std::optional<std::string> expected;
  } cases[] = {
      {"https://github.com/acme/app.git", "acme/app"},
      {"git@github.com:acme/app.git", "acme/app"},
      {"  http://github.com/acme/app  ", "acme/app"},
      {"https://gitlab.com/acme/app.git", std::nullopt},
      {"https://github.com/", std::nullopt},
      {"git@github.com:.git", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      // Only the host check ignores case; the prefixes are removed case-sensitively.
      {"https://GitHub.com/acme/app.git", "https://GitHub.com/acme/app"},
  };
  for (const auto& c : cases) {
    // The trace prints a marker for an absent remote, so that its failure can be told from that of
    // the empty string.
    SCOPED_TRACE(c.remote.value_or("<absent>"));
    EXPECT_EQ(inspection(c.remote).githubRepositoryName(), c.expected);
  }
}

// Both conditions must hold: a git repository was found, and the selected path differs from its
// root. Selecting /r/app inside /r is the one case that qualifies.
TEST(RivuLocalRepositoryInspectionTest, RecommendsRootOnlyInsideARepository) {
  EXPECT_TRUE(inspection({}, true, "/r/app", "/r").recommendsRepositoryRoot());
  EXPECT_FALSE(inspection({}, true, "/r", "/r").recommendsRepositoryRoot());
  EXPECT_FALSE(inspection({}, false, "/r/app", "/r").recommendsRepositoryRoot());
}

}  // namespace
}  // namespace trevix

/*
 * Builds repository descriptors from one fixed workspace and pins down the exact paths, git refs,
 * JSON text and error codes that come out. A workspace descriptor feeds create, which derives the
 * folders and the main and validation lanes; ticketLane derives further lanes from the result. The
 * map tests take a descriptor through toMap, edit keys and read it back with fromMap. The safety
 * tests then give validateLane and validateRepository descriptors that are well formed as data but
 * sit in the wrong place or carry the wrong identity. No test touches the disk or the network,
 * since the paths are only compared as text.
 */
#include "platform/git/rivu_repository_descriptor_safety.h"
#include "platform/git/rivu_repository_materialization_descriptor.h"
#include "platform/git/rivu_workspace_root_descriptor.h"

#include "platform/platform_test_helpers.h"

#include "base/value.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trevix {
namespace rivu_repository_descriptors_test {

using test::errorCode;

// The three bases differ, so a path derived from the wrong one fails its expectation. They also
// contain spaces, which the derived paths must carry through unescaped.
const std::string A = "/Users/u/Library/Application Support/Trevix Rivu";
const std::string C = "/Users/u/Library/Caches/Trevix Rivu";
const std::string T = "/tmp/Trevix Rivu/host-1/session-1";

// The root and the source root are the same folder here, so the two matching expectations in the
// layout test share one value. The cache and temporary folders repeat the workspaces/org-1 suffix
// under their own bases.
RivuWorkspaceRootDescriptor workspace() {
  return RivuWorkspaceRootDescriptor({
      .workspaceId = "org-1",
      .rootDirectory = A + "/workspaces/org-1",
      .sourceRootDirectory = A + "/workspaces/org-1",
      .repositoriesDirectory = A + "/workspaces/org-1/repositories",
      .workspaceCacheDirectory = C + "/workspaces/org-1",
      .workspaceTemporaryDirectory = T + "/workspaces/org-1",
  });
}

// The arguments are the default branch, the remote locator, the repository id, the local default
// branch flag and the workspace. With the flag false, the lanes follow the remote's branch.
RivuRepositoryMaterializationDescriptor remoteRepository() {
  return RivuRepositoryMaterializationDescriptor::create(
      "main", "https://git.example.com/team/app.git", "repo-1", false, workspace());
}

TEST(RivuRepositoryMaterializationDescriptor, CreateLaysOutTheRepositoryUnderTheManagedRoots) {
  const auto d = remoteRepository();
  // The repository id becomes the last folder of the repository root, which is why create insists
  // that it is a single path segment.
  const std::string r = A + "/workspaces/org-1/repositories/repo-1";
  EXPECT_EQ(d.workspaceId(), "org-1");
  EXPECT_EQ(d.remoteName(), "origin");
  EXPECT_EQ(d.applicationSupportRootDirectory(), A + "/workspaces/org-1");
  EXPECT_EQ(d.sourceWorkspaceRootDirectory(), A + "/workspaces/org-1");
  EXPECT_EQ(d.repositoryRootDirectory(), r);
  EXPECT_EQ(d.objectStoreDirectory(), r + "/git/object-store.git");
  EXPECT_EQ(d.ticketLaneRootDirectory(), r + "/lanes/tickets");
  EXPECT_EQ(d.mainChatLaneRootDirectory(), r + "/lanes/main-chat");
  EXPECT_EQ(d.mainChatStateRootDirectory(), r + "/main-chat");
  // The cache and temporary roots mirror the repository's relative path under separate bases:
  // repositories/repo-1 is appended to the workspace's own cache and temporary folders.
  EXPECT_EQ(d.cacheRootDirectory(), C + "/workspaces/org-1/repositories/repo-1");
  EXPECT_EQ(d.temporaryRootDirectory(), T + "/workspaces/org-1/repositories/repo-1");
  EXPECT_EQ(d.mainLane().sourceDirectory(), r + "/lanes/main");
  // A warm lane uses the same suffix twice, lanes/main under the repository root for sources and
  // lanes/main under the cache root for build output.
  EXPECT_EQ(d.mainLane().cacheDirectory(), d.cacheRootDirectory() + "/lanes/main");
  EXPECT_EQ(d.validationLane().sourceDirectory(), r + "/lanes/validation");
  EXPECT_EQ(d.validationLane().cacheDirectory(), d.cacheRootDirectory() + "/lanes/validation");
  EXPECT_EQ(d.validationLane().kind(), RivuRepositoryLaneKind::validation);
  EXPECT_TRUE(d.mainLane().retainsBuildArtifacts());
  EXPECT_FALSE(d.mainLane().sourceOnly());
  // create never sets the header by itself here; it has to be attached with
  // withRemoteAuthorizationHeader.
  EXPECT_FALSE(d.remoteAuthorizationHeader());
  // A freshly created descriptor has to pass validation unchanged. The refusal tests further down
  // start from this same descriptor, so their failures come from what they alter.
  EXPECT_NO_THROW(RivuRepositoryDescriptorSafety::validateRepository(d));
}

TEST(RivuRepositoryMaterializationDescriptor, MainLineFollowsTheMode) {
  const auto remote = remoteRepository();
  EXPECT_EQ(remote.upstreamRevisionRef(), "refs/remotes/origin/main");
  EXPECT_EQ(remote.mainLane().revisionRef(), "refs/remotes/origin/main");
  EXPECT_EQ(remote.validationLane().revisionRef(), "refs/remotes/origin/main");

  // With the flag set, the locator may be a plain local path. Both warm lanes then move to the
  // fixed ref refs/heads/trevix/local-default, whatever the branch is called.
  const auto attached = RivuRepositoryMaterializationDescriptor::create(
      "trunk", "/Users/u/src/app", "repo-1", true, workspace());
  EXPECT_TRUE(attached.usesLocalDefaultBranch());
  EXPECT_EQ(attached.mainLane().revisionRef(), "refs/heads/trevix/local-default");
  EXPECT_EQ(attached.validationLane().revisionRef(), "refs/heads/trevix/local-default");
  // The upstream ref ignores the mode and still comes from the branch name: "trunk" gives
  // refs/remotes/origin/trunk. Code that needs the revision a lane is built from must therefore
  // ask the lane.
  EXPECT_EQ(attached.upstreamRevisionRef(), "refs/remotes/origin/trunk");
}

TEST(RivuRepositoryMaterializationDescriptor, CreateRefusesBadInputs) {
  EXPECT_THAT(
      [] {
        // A slash would turn the id into two nested folders and break the rule of one folder per
        // repository.
        RivuRepositoryMaterializationDescriptor::create("main", "https://x/y", "a/b", false,
                                                        workspace());
      },
      test::ThrowsCode("invalid_path_segment"));
  EXPECT_THAT(
      [] {
        // User information in front of the host is refused outright. The locator is written into
        // the map form, so credentials there would be stored with it.
        RivuRepositoryMaterializationDescriptor::create("main", "https://user:secret@x/y", "r",
                                                        false, workspace());
      },
      test::ThrowsCode("credentialed_git_remote_forbidden"));
  EXPECT_THAT(
      [] {
        // Git does not allow two consecutive dots in a ref name, so the branch is rejected before
        // a ref is built from it.
        RivuRepositoryMaterializationDescriptor::create("a..b", "https://x/y", "r", false,
                                                        workspace());
      },
      test::ThrowsCode("invalid_git_reference"));
}

TEST(RivuRepositoryMaterializationDescriptor, TicketLaneDerivation) {
  const auto d = remoteRepository();
  // The two names go to different places: the branch name "t-7-fix" ends the ref, while the ticket
  // id "t-7" gives both the lane id "ticket-t-7" and the folder.
  const auto lane = d.ticketLane("t-7-fix", "t-7");
  EXPECT_EQ(lane.id(), "ticket-t-7");
  EXPECT_EQ(lane.kind(), RivuRepositoryLaneKind::ticket);
  EXPECT_EQ(lane.sourceDirectory(), d.ticketLaneRootDirectory() + "/t-7");
  EXPECT_EQ(lane.revisionRef(), "refs/heads/trevix/t-7-fix");
  EXPECT_EQ(lane.ticketId(), "t-7");
  EXPECT_TRUE(lane.sourceOnly());
  EXPECT_FALSE(lane.retainsBuildArtifacts());
  EXPECT_NO_THROW(RivuRepositoryDescriptorSafety::validateLane(d, lane));

  // The optional third argument replaces the ticket id in the lane id and in the folder name, so a
  // separate run of the same ticket gets its own folder, lanes/tickets/run-3.
  const auto run = d.ticketLane("t-7-fix", "t-7", std::string("run-3"));
  EXPECT_EQ(run.id(), "ticket-run-3");
  EXPECT_EQ(run.sourceDirectory(), d.ticketLaneRootDirectory() + "/run-3");

  // The branch name must be a single path segment too, although the folder is named after the
  // ticket. A name such as nested/branch is valid for git but refused here.
  EXPECT_THAT([&] { d.ticketLane("nested/branch", "t-7"); },
              test::ThrowsCode("invalid_path_segment",
                               "ticketBranchName is not a safe filesystem path segment."));
  // This name passes the segment check but fails as a ref, because git reserves the .lock ending.
  // The different error code shows which of the two checks refused it.
  EXPECT_THAT([&] { d.ticketLane("x.lock", "t-7"); }, test::ThrowsCode("invalid_git_reference"));
}

TEST(RivuRepositoryLaneDescriptor, MapFormRoundTripsAndDecodesUnknownKindsAsTicket) {
  const auto d = remoteRepository();
  const Value map = d.mainLane().toMap();
  // Comparing the whole text fixes the key order as well as the values. Optional fields that are
  // unset, such as ticketId and projectId, are left out rather than written as null.
  EXPECT_EQ(toJson(map), R"({"id":"main","kind":"main","sourceDirectory":")" +
                             d.mainLane().sourceDirectory() +
                             R"(","revisionRef":"refs/remotes/origin/main","cacheDirectory":")" +
                             *d.mainLane().cacheDirectory() +
                             R"(","sourceOnly":false,"retainsBuildArtifacts":true})");
  EXPECT_EQ(RivuRepositoryLaneDescriptor::fromMap(map), d.mainLane());

  // Kind names are matched exactly, letter case included. Text that is not recognised does not
  // throw but falls back to ticket, the kind that may not own a cache.
  for (const char* kind : {"MainChat", "mainchat", "unknown"}) {
    Value chat = map;
    chat["kind"] = kind;
    EXPECT_EQ(RivuRepositoryLaneDescriptor::fromMap(chat).kind(), RivuRepositoryLaneKind::ticket);
  }
  Value noKind = map;
  noKind.erase("kind");
  // Only the kind changes in decoding. The source folder is still lanes/main, which lies outside
  // lanes/tickets, so the lane decodes without error and is refused only when it is validated.
  const auto decoded = RivuRepositoryLaneDescriptor::fromMap(noKind);
  EXPECT_EQ(decoded.kind(), RivuRepositoryLaneKind::ticket);
  // Judged as a ticket lane: a cache folder makes it invalid.
  EXPECT_THAT([&] { RivuRepositoryDescriptorSafety::validateLane(d, decoded); },
              test::ThrowsCode("path_outside_managed_root"));

  Value wrongType = map;
  // A wrong type is handled more strictly than an unknown kind: it throws, and the message names
  // the field by its path.
  wrongType["id"] = 5;
  EXPECT_THAT([&] { RivuRepositoryLaneDescriptor::fromMap(wrongType); },
              test::ThrowsCode("invalid_record", "expected text at lane.id"));
  // This text carries the type name as a prefix, unlike the bare "main" in the map form, so the
  // two are not interchangeable.
  EXPECT_EQ(toString(RivuRepositoryLaneKind::mainChat), "RivuRepositoryLaneKind.mainChat");
}

TEST(RivuRepositoryMaterializationDescriptor, MapFormKeepsItsKeyOrderAndNeverTheHeader) {
  const auto d = remoteRepository();
  const Value map = d.toMap();
  std::vector<std::string> keys;
  // The keys are collected in iteration order and compared as a list, so moving a key in toMap
  // fails here even if its value stays the same.
  for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(
      keys,
      (std::vector<std::string>{
          "workspaceId", "repositoryId", "remoteLocator", "remoteName", "defaultBranchName",
          "applicationSupportRootDirectory", "sourceWorkspaceRootDirectory", "cacheRootDirectory",
          "temporaryRootDirectory", "repositoryRootDirectory", "objectStoreDirectory",
          "ticketLaneRootDirectory", "mainChatLaneRootDirectory", "mainChatStateRootDirectory",
          "mainLane", "validationLane", "usesLocalDefaultBranch"}));
  // The header is added to a new descriptor, and its map must equal the one without it. This keeps
  // the credential out of whatever stores or prints the map.
  const auto withHeader = d.withRemoteAuthorizationHeader("Authorization: Basic c2VjcmV0");
  EXPECT_EQ(toJson(withHeader.toMap()), toJson(map));

  const auto decoded = RivuRepositoryMaterializationDescriptor::fromMap(map);
  EXPECT_EQ(toJson(decoded.toMap()), toJson(map));
  // A round trip drops the header, so a caller that decodes a descriptor has to attach it again
  // before relying on it.
  EXPECT_FALSE(decoded.remoteAuthorizationHeader());
}

TEST(RivuRepositoryMaterializationDescriptor, DecodingIncompleteMaps) {
  const Value map = remoteRepository().toMap();

  Value noValidation = map;
  // The lanes are mandatory. They are not rebuilt from the other fields when one is missing.
  noValidation.erase("validationLane");
  std::string message;
  EXPECT_THAT([&] { RivuRepositoryMaterializationDescriptor::fromMap(noValidation); },
              test::ThrowsCode("invalid_repository_materialization_descriptor",
                               "The repository materialization lanes are incomplete."));

  // These three keys may be absent. The two folders come back with the values create had given
  // them, and the flag reads as false, so maps without these keys still decode.
  Value defaults = map;
  defaults.erase("mainChatLaneRootDirectory");
  defaults.erase("mainChatStateRootDirectory");
  defaults.erase("usesLocalDefaultBranch");
  const auto decoded = RivuRepositoryMaterializationDescriptor::fromMap(defaults);
  EXPECT_EQ(decoded.mainChatLaneRootDirectory(),
            map["mainChatLaneRootDirectory"].get<std::string>());
  EXPECT_EQ(decoded.mainChatStateRootDirectory(),
            map["mainChatStateRootDirectory"].get<std::string>());
  EXPECT_FALSE(decoded.usesLocalDefaultBranch());

  // This starts from the map that already lacks the main chat folders. With the ticket lane root
  // gone as well, decoding fails instead of filling in paths.
  Value noRoots = defaults;
  noRoots.erase("ticketLaneRootDirectory");
  EXPECT_THAT([&] { RivuRepositoryMaterializationDescriptor::fromMap(noRoots); },
              test::ThrowsCode("invalid_absolute_path"));

  Value badLane = map;
  // The error path includes the parent, repository.validationLane.revisionRef, where a lane
  // decoded on its own reports from lane.
  badLane["validationLane"]["revisionRef"] = false;
  EXPECT_THAT(
      [&] { RivuRepositoryMaterializationDescriptor::fromMap(badLane); },
      test::ThrowsCode("invalid_record", "expected text at repository.validationLane.revisionRef"));
}

struct LaneCase {
  const char* name;
  // A function rather than a finished lane, because the paths must come from the descriptor that
  // the lane is checked against.
  std::function<RivuRepositoryLaneDescriptor(const RivuRepositoryMaterializationDescriptor&)> lane;
  const char* code;
  const char* message;
};

TEST(RivuRepositoryDescriptorSafety, ValidateLaneRefusesLanesOutOfPlace) {
  using Kind = RivuRepositoryLaneKind;
  const std::vector<LaneCase> cases = {
      {"warm cache equal to the cache root",
       [](const auto& d) {
         // Beneath means strictly below: the cache root itself is refused, while lanes/main under
         // it is accepted.
         return RivuRepositoryLaneDescriptor({.id = "main",
                                              .kind = Kind::main,
                                              .sourceDirectory = d.mainLane().sourceDirectory(),
                                              .revisionRef = "refs/remotes/origin/main",
                                              .cacheDirectory = d.cacheRootDirectory()});
       },
       "path_outside_managed_root", "laneCacheDirectory must remain beneath its app-managed root."},
      {"lane folder equal to the repository root",
       [](const auto& d) {
         // The same strict rule applies to sources. A lane at the repository root would contain
         // the object store and the other lanes.
         return RivuRepositoryLaneDescriptor({.id = "main",
                                              .kind = Kind::main,
                                              .sourceDirectory = d.repositoryRootDirectory(),
                                              .revisionRef = "refs/remotes/origin/main",
                                              .cacheDirectory = d.mainLane().cacheDirectory()});
       },
       "path_outside_managed_root",
       "laneSourceDirectory must remain beneath its app-managed root."},
      {"warm lane without a cache",
       [](const auto& d) {
         // The cache directory is simply left unset. The validation kind is used here, so the rule
         // is seen to cover both warm kinds.
         return RivuRepositoryLaneDescriptor({.id = "main",
                                              .kind = Kind::validation,
                                              .sourceDirectory = d.mainLane().sourceDirectory(),
                                              .revisionRef = "refs/remotes/origin/main"});
       },
       "invalid_warm_lane_descriptor", "Warm lanes must own an app-managed cache directory."},
      {"warm lane with a ticket",
       [](const auto& d) {
         // This lane is valid apart from its ticket id. It reports the same message as a missing
         // cache, so the text alone does not tell the two causes apart.
         return RivuRepositoryLaneDescriptor({.id = "main",
                                              .kind = Kind::main,
                                              .sourceDirectory = d.mainLane().sourceDirectory(),
                                              .revisionRef = "refs/remotes/origin/main",
                                              .cacheDirectory = d.mainLane().cacheDirectory(),
                                              .ticketId = "t"});
       },
       "invalid_warm_lane_descriptor", "Warm lanes must own an app-managed cache directory."},
      {"ticket lane outside the ticket root",
       [](const auto& d) {
         // lanes/main is inside the repository but not inside lanes/tickets. Ticket lanes are held
         // to the narrower root, and the message uses a different label from the one for warm
         // lanes.
         return RivuRepositoryLaneDescriptor({.id = "ticket-t",
                                              .kind = Kind::ticket,
                                              .sourceDirectory = d.mainLane().sourceDirectory(),
                                              .revisionRef = "refs/heads/trevix/t",
                                              .ticketId = "t"});
       },
       "path_outside_managed_root",
       "sourceLaneSourceDirectory must remain beneath its app-managed root."},
      {"Main Chat lane without a generation",
       [](const auto& d) {
         // The project alone is not enough; the accepted lane after the loop differs from this one
         // only by its deliveryGenerationId.
         return RivuRepositoryLaneDescriptor(
             {.id = "chat",
              .kind = Kind::mainChat,
              .sourceDirectory = d.mainChatLaneRootDirectory() + "/p",
              .revisionRef = "refs/heads/trevix/main-chat/p/g",
              .projectId = "p"});
       },
       "invalid_source_lane_descriptor",
       "Source lanes must be cache-free and identify exactly one ticket or Main Chat generation."},
      {"ticket lane that names a project",
       [](const auto& d) {
         // The identities exclude each other: a ticket lane that also names a project is refused
         // even though its ticket id and folder are right.
         return RivuRepositoryLaneDescriptor({.id = "ticket-t",
                                              .kind = Kind::ticket,
                                              .sourceDirectory = d.ticketLaneRootDirectory() + "/t",
                                              .revisionRef = "refs/heads/trevix/t",
                                              .ticketId = "t",
                                              .projectId = "p"});
       },
       "invalid_source_lane_descriptor",
       "Source lanes must be cache-free and identify exactly one ticket or Main Chat generation."},
      {"lane id that is not a segment",
       [](const auto& d) {
         // As a path segment, two dots would mean the parent folder, so the id is refused although
         // the source folder does not use it.
         return RivuRepositoryLaneDescriptor({.id = "..",
                                              .kind = Kind::ticket,
                                              .sourceDirectory = d.ticketLaneRootDirectory() + "/t",
                                              .revisionRef = "refs/heads/trevix/t",
                                              .ticketId = "t"});
       },
       "invalid_path_segment", "laneId is not a safe filesystem path segment."},
  };
  const auto d = remoteRepository();
  for (const auto& c : cases) {
    EXPECT_THAT([&] { RivuRepositoryDescriptorSafety::validateLane(d, c.lane(d)); },
                test::ThrowsCode(c.code, c.message))
        << c.name;
  }

  // The accepted counterpart of the refused Main Chat lane: it has both a project and a
  // generation, no ticket and no cache, and lies below the main chat lane root.
  const auto chat =
      RivuRepositoryLaneDescriptor({.id = "chat",
                                    .kind = Kind::mainChat,
                                    .sourceDirectory = d.mainChatLaneRootDirectory() + "/p",
                                    .revisionRef = "refs/heads/trevix/main-chat/p/g",
                                    .projectId = "p",
                                    .deliveryGenerationId = "g"});
  EXPECT_NO_THROW(RivuRepositoryDescriptorSafety::validateLane(d, chat));
}

TEST(RivuRepositoryDescriptorSafety, ValidateRepositoryChecksTheRoots) {
  Value map = remoteRepository().toMap();
  // Editing the map gives a layout that create would not produce. The rest of the descriptor still
  // names the managed root, so only this folder is out of place.
  map["repositoryRootDirectory"] = "/elsewhere/repo-1";
  EXPECT_THAT(
      [&] {
        RivuRepositoryDescriptorSafety::validateRepository(
            RivuRepositoryMaterializationDescriptor::fromMap(map));
      },
      test::ThrowsCode("path_outside_managed_root",
                       "repositoryRootDirectory must remain beneath its app-managed root."));

  Value badRemote = remoteRepository().toMap();
  // A leading dash could be read as an option when the name is passed to a git command.
  badRemote["remoteName"] = "-origin";
  EXPECT_THAT(
      [&] {
        RivuRepositoryDescriptorSafety::validateRepository(
            RivuRepositoryMaterializationDescriptor::fromMap(badRemote));
      },
      test::ThrowsCode("invalid_git_remote_name"));
}

}  // namespace rivu_repository_descriptors_test
}  // namespace trevix

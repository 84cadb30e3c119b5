/*
 * Lays out the folders, refs and warm lanes of one repository, derives ticket lanes from that
 * layout, and converts the whole to and from a map. Both create and fromMap end in the
 * constructor, which fills in the two Main Chat roots when they are absent; the accessors and
 * toMap dereference them on the strength of that. create and ticketLane check their inputs before
 * joining paths, whereas fromMap takes stored values as they are and leaves judgement to the
 * descriptor checks.
 */
#include "platform/git/rivu_repository_materialization_descriptor.h"

#include "platform/git/rivu_workspace_root_descriptor.h"
#include "platform/paths/rivu_path_safety.h"
#include "platform/rivu_platform_foundation_exception.h"

#include "base/field_reader.h"

namespace trevix {

RivuRepositoryMaterializationDescriptor::RivuRepositoryMaterializationDescriptor(Fields fields)
    : m(std::move(fields)) {
  // Yields the same folder as create: a ticket root of <repository>/lanes/tickets has the parent
  // <repository>/lanes, which gives <repository>/lanes/main-chat. Change one of the two and maps
  // without this key will point elsewhere than new descriptors.
  if (!m.mainChatLaneRootDirectory) {
    m.mainChatLaneRootDirectory = RivuPathSafety::joinAbsolute(
        RivuPathSafety::parentAbsolute("ticketLaneRootDirectory", m.ticketLaneRootDirectory),
        {"main-chat"});
  }
  // Must likewise agree with create, which builds <application
  // support>/repositories/<repositoryId>/main-chat.
  if (!m.mainChatStateRootDirectory) {
    m.mainChatStateRootDirectory = RivuPathSafety::joinAbsolute(
        m.applicationSupportRootDirectory, {"repositories", m.repositoryId, "main-chat"});
  }
}

RivuRepositoryMaterializationDescriptor RivuRepositoryMaterializationDescriptor::create(
    const std::string& defaultBranchName, const std::string& remoteLocator,
    const std::string& repositoryId, bool usesLocalDefaultBranch,
    const RivuWorkspaceRootDescriptor& workspaceRoot) {
  // The inputs are checked before any path or ref is built from them; the checked results are used
  // from here on, not the raw parameters.
  const std::string r = RivuPathSafety::requireSafePathSegment("repositoryId", repositoryId);
  const std::string locator = RivuPathSafety::requireRemoteLocator(remoteLocator);
  const std::string remoteName = RivuPathSafety::requireRemoteName("origin");
  const std::string branch =
      RivuPathSafety::requireGitReference("defaultBranchName", defaultBranchName);

  // Source and cache live in separate trees: sources under the workspace's repositories folder,
  // caches under its cache folder in repositories/<id>.
  const std::string repositoryRoot =
      RivuPathSafety::joinAbsolute(workspaceRoot.repositoriesDirectory(), {r});
  const std::string cacheRoot =
      RivuPathSafety::joinAbsolute(workspaceRoot.workspaceCacheDirectory(), {"repositories", r});
  const std::string lanes = RivuPathSafety::joinAbsolute(repositoryRoot, {"lanes"});
  // Both warm lanes follow this one ref. With a local default it is
  // refs/heads/trevix/local-default; otherwise, for the branch "main", it is
  // refs/remotes/origin/main.
  const std::string mainLine = usesLocalDefaultBranch
                                   ? std::string(kLocalDefaultRef)
                                   : "refs/remotes/" + remoteName + "/" + branch;
  // The id doubles as folder name in both trees: "validation" gives <repository>/lanes/validation
  // for the source and <cache root>/lanes/validation for the cache. Ticket, project and generation
  // ids stay unset, as validateLane demands of a warm lane.
  auto warmLane = [&](const char* id, RivuRepositoryLaneKind kind) {
    return RivuRepositoryLaneDescriptor({
        .id = id,
        .kind = kind,
        .sourceDirectory = RivuPathSafety::joinAbsolute(lanes, {id}),
        .revisionRef = mainLine,
        .cacheDirectory = RivuPathSafety::joinAbsolute(cacheRoot, {"lanes", id}),
    });
  };
  return RivuRepositoryMaterializationDescriptor(Fields{
      .workspaceId = workspaceRoot.workspaceId(),
      .repositoryId = r,
      .remoteLocator = locator,
      .remoteName = remoteName,
      .defaultBranchName = branch,
      .applicationSupportRootDirectory = workspaceRoot.rootDirectory(),
      .sourceWorkspaceRootDirectory = workspaceRoot.sourceRootDirectory(),
      .cacheRootDirectory = cacheRoot,
      .temporaryRootDirectory = RivuPathSafety::joinAbsolute(
          workspaceRoot.workspaceTemporaryDirectory(), {"repositories", r}),
      .repositoryRootDirectory = repositoryRoot,
      .objectStoreDirectory =
          RivuPathSafety::joinAbsolute(repositoryRoot, {"git", "object-store.git"}),
      .ticketLaneRootDirectory = RivuPathSafety::joinAbsolute(lanes, {"tickets"}),
      .mainChatLaneRootDirectory = RivuPathSafety::joinAbsolute(lanes, {"main-chat"}),
      .mainChatStateRootDirectory = RivuPathSafety::joinAbsolute(
          workspaceRoot.rootDirectory(), {"repositories", r, "main-chat"}),
      .mainLane = warmLane("main", RivuRepositoryLaneKind::main),
      .validationLane = warmLane("validation", RivuRepositoryLaneKind::validation),
      .usesLocalDefaultBranch = usesLocalDefaultBranch,
      .remoteAuthorizationHeader = std::nullopt,
  });
}

// Names the remote branch even when usesLocalDefaultBranch is set and the main lane follows the
// local ref. Without that flag, a descriptor from create has the same ref here and in its main
// lane.
std::string RivuRepositoryMaterializationDescriptor::upstreamRevisionRef() const {
  return "refs/remotes/" + m.remoteName + "/" + m.defaultBranchName;
}

RivuRepositoryMaterializationDescriptor
RivuRepositoryMaterializationDescriptor::withRemoteAuthorizationHeader(
    std::optional<std::string> header) const {
  // The descriptor it is called on keeps its own header; passing nullopt gives a copy without one.
  RivuRepositoryMaterializationDescriptor copy = *this;
  copy.m.remoteAuthorizationHeader = std::move(header);
  return copy;
}

RivuRepositoryLaneDescriptor RivuRepositoryMaterializationDescriptor::ticketLane(
    const std::string& branchName, const std::string& ticketId,
    const std::optional<std::string>& laneId) const {
  const std::string ticket = RivuPathSafety::requireSafePathSegment("ticketId", ticketId);
  // The key names the lane and its folder, while ticketId keeps the ticket. Ticket "T7" with
  // laneId "T7-b" gives lane "ticket-T7-b" in <ticket root>/T7-b, so several runs of one ticket
  // can have their own worktrees.
  const std::string laneKey =
      laneId ? RivuPathSafety::requireSafePathSegment("ticketLaneId", *laneId) : ticket;
  const std::string branch =
      RivuPathSafety::requireSafePathSegment("ticketBranchName", branchName);
  // The prefix puts ticket branches in the same namespace as the local default. The name
  // "local-default" would thus produce the managed main line itself, which validateLane refuses
  // for a source lane.
  const std::string ref =
      RivuPathSafety::requireGitReference("ticketBranchRef", "refs/heads/trevix/" + branch);
  // No cache directory is set, because validateLane rejects a source lane that has one.
  return RivuRepositoryLaneDescriptor({
      .id = "ticket-" + laneKey,
      .kind = RivuRepositoryLaneKind::ticket,
      .sourceDirectory = RivuPathSafety::joinAbsolute(m.ticketLaneRootDirectory, {laneKey}),
      .revisionRef = ref,
      .ticketId = ticket,
  });
}

Value RivuRepositoryMaterializationDescriptor::toMap() const {
  Value map = Value::object();
  map["workspaceId"] = m.workspaceId;
  map["repositoryId"] = m.repositoryId;
  map["remoteLocator"] = m.remoteLocator;
  map["remoteName"] = m.remoteName;
  map["defaultBranchName"] = m.defaultBranchName;
  map["applicationSupportRootDirectory"] = m.applicationSupportRootDirectory;
  map["sourceWorkspaceRootDirectory"] = m.sourceWorkspaceRootDirectory;
  map["cacheRootDirectory"] = m.cacheRootDirectory;
  map["temporaryRootDirectory"] = m.temporaryRootDirectory;
  map["repositoryRootDirectory"] = m.repositoryRootDirectory;
  map["objectStoreDirectory"] = m.objectStoreDirectory;
  map["ticketLaneRootDirectory"] = m.ticketLaneRootDirectory;
  // Written even when the source map lacked them, since the constructor has filled both; decoding
  // such a map and encoding it again therefore adds these two keys.
  map["mainChatLaneRootDirectory"] = *m.mainChatLaneRootDirectory;
  map["mainChatStateRootDirectory"] = *m.mainChatStateRootDirectory;
  map["mainLane"] = m.mainLane.toMap();
  map["validationLane"] = m.validationLane.toMap();
  map["usesLocalDefaultBranch"] = m.usesLocalDefaultBranch;
  return map;
}

RivuRepositoryMaterializationDescriptor RivuRepositoryMaterializationDescriptor::fromMap(
    const Value& map) {
  const ValuePath path("repository");
  const FieldReader r(map, path);
  const Value& mainLane = r.value("mainLane");
  const Value& validationLane = r.value("validationLane");
  // Tested before the lanes are decoded, so a missing lane or one that is not an object is
  // reported as an incomplete descriptor, not as an error in some lane field.
  if (!mainLane.is_object() || !validationLane.is_object()) {
    throw RivuPlatformFoundationException("invalid_repository_materialization_descriptor",
                                          "The repository materialization lanes are incomplete.");
  }
  // Optional Main Chat roots are passed on empty when absent, and the constructor derives them.
  // That step can throw, although nothing here validates the stored paths.
  return RivuRepositoryMaterializationDescriptor(Fields{
      .workspaceId = r.text("workspaceId"),
      .repositoryId = r.text("repositoryId"),
      .remoteLocator = r.text("remoteLocator"),
      .remoteName = r.text("remoteName"),
      .defaultBranchName = r.text("defaultBranchName"),
      .applicationSupportRootDirectory = r.text("applicationSupportRootDirectory"),
      .sourceWorkspaceRootDirectory = r.text("sourceWorkspaceRootDirectory"),
      .cacheRootDirectory = r.text("cacheRootDirectory"),
      .temporaryRootDirectory = r.text("temporaryRootDirectory"),
      .repositoryRootDirectory = r.text("repositoryRootDirectory"),
      .objectStoreDirectory = r.text("objectStoreDirectory"),
      .ticketLaneRootDirectory = r.text("ticketLaneRootDirectory"),
      .mainChatLaneRootDirectory = r.optionalText("mainChatLaneRootDirectory"),
      .mainChatStateRootDirectory = r.optionalText("mainChatStateRootDirectory"),
      .mainLane = RivuRepositoryLaneDescriptor::fromMap(mainLane, path.child("mainLane")),
      .validationLane =
          RivuRepositoryLaneDescriptor::fromMap(validationLane, path.child("validationLane")),
      .usesLocalDefaultBranch = r.flag("usesLocalDefaultBranch"),
      .remoteAuthorizationHeader = std::nullopt,
  });
}

}  // namespace trevix

/*
 * Turns a completed ticket's cleanup context into a Value map and back, and checks that its parts
 * agree. fromMap judges structure and text types only, so a context can decode and still fail
 * isValid. The check first runs the repository and lane validators, then the flat text fields,
 * then compares those fields with the descriptor and finally with the lane.
 */
#include "gateway/host/rivu_completed_ticket_lane_cleanup_context.h"

#include "base/field_reader.h"
#include "models/record_format_error.h"
#include "platform/git/rivu_repository_descriptor_safety.h"

#include <algorithm>

namespace trevix {

namespace {

constexpr std::string_view kHeadsPrefix = "refs/heads/";

// The length is tested first, so a shortened revision such as "a1b2c3d" fails, as do an empty text
// and one with uppercase digits.
bool isLowerHex(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) &&
         std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isProvider(std::string_view provider) {
  return provider == "github" || provider == "local";
}

}  // namespace

RivuCompletedTicketLaneCleanupContext RivuCompletedTicketLaneCleanupContext::fromMap(
    const Value& map) {
  const FieldReader r(map, ValuePath("completedTicketLaneCleanupContext"));
  const Value& descriptor = r.value("materializationDescriptor");
  const Value& lane = r.value("ticketLane");
  // Tested before either nested decoder runs, so a missing part gets this one message instead of a
  // decoder's own error.
  if (!descriptor.is_object() || !lane.is_object()) {
    throw RecordFormatError("The completed ticket cleanup context is incomplete.");
  }
  return RivuCompletedTicketLaneCleanupContext{
      .organizationId = r.text("organizationId"),
      .projectId = r.text("projectId"),
      .repositoryId = r.text("repositoryId"),
      .workspaceId = r.text("workspaceId"),
      .ticketId = r.text("ticketId"),
      .runId = r.text("runId"),
      .sourceControlProvider = r.text("sourceControlProvider"),
      .defaultBranch = r.text("defaultBranch"),
      .candidateBranch = r.text("candidateBranch"),
      .candidateRevision = r.text("candidateRevision"),
      .materializationDescriptor = RivuRepositoryMaterializationDescriptor::fromMap(descriptor),
      .ticketLane = RivuRepositoryLaneDescriptor::fromMap(lane),
      .cleanupHostAccountId = r.optionalText("cleanupHostAccountId"),
      .cleanupHostId = r.optionalText("cleanupHostId"),
      .completionHostSessionId = r.optionalText("completionHostSessionId"),
  };
}

// fromMap does not read schemaVersion, so raising the number here does not change how that reader
// decodes the map.
Value RivuCompletedTicketLaneCleanupContext::toMap() const {
  Value map = Value::object();
  map["schemaVersion"] = 1;
  map["organizationId"] = organizationId;
  map["projectId"] = projectId;
  map["repositoryId"] = repositoryId;
  map["workspaceId"] = workspaceId;
  map["ticketId"] = ticketId;
  map["runId"] = runId;
  map["sourceControlProvider"] = sourceControlProvider;
  map["defaultBranch"] = defaultBranch;
  map["candidateBranch"] = candidateBranch;
  map["candidateRevision"] = candidateRevision;
  map["materializationDescriptor"] = materializationDescriptor.toMap();
  map["ticketLane"] = ticketLane.toMap();
  // An unset optional leaves its key out of the map; no null or empty text is written for it.
  if (cleanupHostAccountId) map["cleanupHostAccountId"] = *cleanupHostAccountId;
  if (cleanupHostId) map["cleanupHostId"] = *cleanupHostId;
  if (completionHostSessionId) map["completionHostSessionId"] = *completionHostSessionId;
  return map;
}

bool RivuCompletedTicketLaneCleanupContext::isValid() const {
  // The validators report a problem by throwing. An Error becomes a plain false here, while an
  // exception of another type still reaches the caller.
  try {
    RivuRepositoryDescriptorSafety::validateRepository(materializationDescriptor);
    RivuRepositoryDescriptorSafety::validateLane(materializationDescriptor, ticketLane);
  } catch (const Error&) {
    return false;
  }
  // workspaceId needs no empty test of its own because it must equal the non-empty organizationId.
  if (organizationId.empty() || projectId.empty() || repositoryId.empty() || ticketId.empty() ||
      runId.empty() || defaultBranch.empty() || candidateBranch.empty() ||
      workspaceId != organizationId || !isProvider(sourceControlProvider) ||
      !isLowerHex(candidateRevision)) {
    return false;
  }
  const RivuRepositoryMaterializationDescriptor& descriptor = materializationDescriptor;
  // isProvider has already passed, so the last comparison means a local default branch for "local"
  // and none for "github".
  if (descriptor.workspaceId() != workspaceId || descriptor.repositoryId() != repositoryId ||
      descriptor.defaultBranchName() != defaultBranch ||
      descriptor.usesLocalDefaultBranch() != (sourceControlProvider == "local")) {
    return false;
  }
  // "feature/x" and "refs/heads/feature/x" both give "refs/heads/feature/x", the form the lane's
  // ref is compared with.
  const std::string expectedRef = candidateBranch.starts_with(kHeadsPrefix)
                                      ? candidateBranch
                                      : std::string(kHeadsPrefix) + candidateBranch;
  // Run "r7" needs lane id "ticket-r7" and the directory "r7" directly under the ticket lane root.
  // A lane that sets a cache directory, project id or delivery generation id is refused.
  return ticketLane.id() == "ticket-" + runId &&
         ticketLane.kind() == RivuRepositoryLaneKind::ticket && ticketLane.ticketId() == ticketId &&
         ticketLane.sourceDirectory() == descriptor.ticketLaneRootDirectory() + "/" + runId &&
         ticketLane.revisionRef() == expectedRef && !ticketLane.cacheDirectory() &&
         !ticketLane.projectId() && !ticketLane.deliveryGenerationId();
}

}  // namespace trevix

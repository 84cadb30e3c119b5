/*
 * Declares an immutable-style value: the data sits in one plain aggregate that is unchecked until
 * the constructor takes it over. Readers get const access, and the recording methods return a new
 * record and leave the old one as it was. A caller that wants to keep an update must therefore
 * store the returned object. Conversion to and from a map lets the record be embedded in the lane
 * state.
 */
#pragma once

#include "base/time.h"
#include "base/value.h"

#include <cstdint>
#include <optional>
#include <string>

namespace trevix {

// A forward declaration is enough here because ValuePath appears only as a reference parameter.
class ValuePath;

// One delivery generation of a project's Main Chat lane as the host last recorded it: its
// branch, revisions, latest checkpoint and the pull request that mirrors it. Construction
// validates and normalises every field.
class RivuMainChatDeliveryGeneration {
 public:
  // Plain input with no guarantees of its own; the rules hold only once the constructor has
  // accepted it. A new member must also be added to toMap, fromMap and operator==, or it is lost
  // on storage or ignored in comparisons.
  struct Fields {
    std::string generationId;
    std::string branchRef;
    std::string baseRevision;
    std::string headRevision;
    std::optional<std::string> latestCheckpointId;
    // This and the next two fields form the pull request mirror: set all of them or none.
    std::optional<std::string> providerRepositoryId;
    std::optional<std::int64_t> pullRequestNumber;
    std::optional<std::string> pullRequestUrl;
    Instant createdAt;
    Instant updatedAt;
  };

  explicit RivuMainChatDeliveryGeneration(Fields fields);

  // The string and optional accessors return references into this object, so a reference taken
  // from a temporary, such as the result of recordCheckpoint, must not outlive that expression.
  const std::string& generationId() const { return m.generationId; }
  const std::string& branchRef() const { return m.branchRef; }
  const std::string& baseRevision() const { return m.baseRevision; }
  const std::string& headRevision() const { return m.headRevision; }
  const std::optional<std::string>& latestCheckpointId() const { return m.latestCheckpointId; }
  const std::optional<std::string>& providerRepositoryId() const {
    return m.providerRepositoryId;
  }
  const std::optional<std::int64_t>& pullRequestNumber() const { return m.pullRequestNumber; }
  const std::optional<std::string>& pullRequestUrl() const { return m.pullRequestUrl; }
  Instant createdAt() const { return m.createdAt; }
  Instant updatedAt() const { return m.updatedAt; }

  bool hasSameGitIdentityAs(const RivuMainChatDeliveryGeneration& other) const;
  bool hasCompatiblePullRequestMirror(const RivuMainChatDeliveryGeneration& other) const;
  // Throws when the time lies before updatedAt. Both recording methods call it before they copy
  // anything.
  void requireMonotonicUpdate(Instant time) const;

  RivuMainChatDeliveryGeneration recordCheckpoint(const std::string& baseRevision,
                                                  const std::string& checkpointId, Instant time,
                                                  const std::string& headRevision) const;
  RivuMainChatDeliveryGeneration recordPullRequest(std::int64_t pullRequestNumber, Instant time,
                                                   const std::string& providerRepositoryId,
                                                   const std::string& headRevision,
                                                   const std::string& pullRequestUrl) const;

  Value toMap() const;
  static RivuMainChatDeliveryGeneration fromMap(const Value& map);
  static RivuMainChatDeliveryGeneration fromMap(const Value& map, const ValuePath& path);

  // Compares every field, including both times, and so is stricter than hasSameGitIdentityAs: two
  // records of the same generation with different head revisions are unequal. The lane state's
  // recovery comparison depends on this.
  friend bool operator==(const RivuMainChatDeliveryGeneration& a,
                         const RivuMainChatDeliveryGeneration& b) {
    return a.m.generationId == b.m.generationId && a.m.branchRef == b.m.branchRef &&
           a.m.baseRevision == b.m.baseRevision && a.m.headRevision == b.m.headRevision &&
           a.m.latestCheckpointId == b.m.latestCheckpointId &&
           a.m.providerRepositoryId == b.m.providerRepositoryId &&
           a.m.pullRequestNumber == b.m.pullRequestNumber &&
           a.m.pullRequestUrl == b.m.pullRequestUrl && a.m.createdAt == b.m.createdAt &&
           a.m.updatedAt == b.m.updatedAt;
  }

 private:
  Fields m;
};

}  // namespace trevix

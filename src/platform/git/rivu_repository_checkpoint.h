/*
 * Holds one checkpoint as a value that no method changes after construction. The constructor
 * stores the fields as given and checks none of them, so whoever fills them in answers for their
 * consistency. Progress is recorded by replacement: withPushedAt returns a second record, and the
 * one it was called on still reads as not pushed if it did before.
 */
#pragma once

#include "base/time.h"

#include <optional>
#include <string>
#include <vector>

namespace trevix {

// One source checkpoint of a ticket or Main Chat lane. A pushed checkpoint is the same record
// rebuilt with pushedAt set.
class RivuRepositoryCheckpoint {
 public:
  struct Fields {
    std::string id;
    std::string workspaceId;
    std::string repositoryId;
    // Ticket, project and delivery generation are independent optionals here; nothing ties them to
    // laneKind, so test each before reading it.
    std::optional<std::string> ticketId;
    std::string laneId;
    std::string laneKind;  // "ticket" or "mainChat"
    std::optional<std::string> projectId;
    std::optional<std::string> deliveryGenerationId;
    std::string hostId;
    std::string hostSessionId;
    std::string revisionRef;
    std::string baseRevision;
    std::string revision;
    std::vector<std::string> paths;
    bool createdCommit = false;
    Instant createdAt;
    // Empty until the push is recorded through withPushedAt or given at construction.
    std::optional<Instant> pushedAt;
  };

  explicit RivuRepositoryCheckpoint(Fields fields) : m(std::move(fields)) {}

  const std::string& id() const { return m.id; }
  const std::string& workspaceId() const { return m.workspaceId; }
  const std::string& repositoryId() const { return m.repositoryId; }
  const std::optional<std::string>& ticketId() const { return m.ticketId; }
  const std::string& laneId() const { return m.laneId; }
  const std::string& laneKind() const { return m.laneKind; }
  const std::optional<std::string>& projectId() const { return m.projectId; }
  const std::optional<std::string>& deliveryGenerationId() const {
    return m.deliveryGenerationId;
  }
  const std::string& hostId() const { return m.hostId; }
  const std::string& hostSessionId() const { return m.hostSessionId; }
  const std::string& revisionRef() const { return m.revisionRef; }
  const std::string& baseRevision() const { return m.baseRevision; }
  const std::string& revision() const { return m.revision; }
  const std::vector<std::string>& paths() const { return m.paths; }
  bool createdCommit() const { return m.createdCommit; }
  Instant createdAt() const { return m.createdAt; }
  const std::optional<Instant>& pushedAt() const { return m.pushedAt; }

  // Works on a copy of the fields, so id, revision and createdAt carry over unchanged; an earlier
  // pushedAt is overwritten.
  RivuRepositoryCheckpoint withPushedAt(Instant pushedAt) const {
    Fields f = m;
    f.pushedAt = pushedAt;
    return RivuRepositoryCheckpoint(std::move(f));
  }

  // The branch without its "refs/heads/" prefix, as the backend's checkpoints name it.
  std::string branchName() const {
    // Only a leading match is cut: "refs/heads/trevix/a" gives "trevix/a", while
    // "refs/remotes/origin/main" comes back whole.
    constexpr std::string_view prefix = "refs/heads/";
    return m.revisionRef.starts_with(prefix) ? m.revisionRef.substr(prefix.size())
                                             : m.revisionRef;
  }

 private:
  Fields m;
};

}  // namespace trevix

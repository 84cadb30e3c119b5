/*
 * Sets up one ticket lane in its own worktree on a repository materialised in remote mode, at the
 * server's first commit. The constructor computes the descriptors without running git for the
 * lane; SetUp then materialises the object store and adds the worktree, in that order, because the
 * worktree is cut from the store. The helpers read lane, store and server through plain git, so
 * that a test's expectations do not come from the code under test.
 */
#pragma once

// Ticket lanes opened with plain git on a materialised repository, for the checkpoint,
// reconciliation and retirement tests.

#include "platform/git/git_lane_fixture.h"
#include "platform/host/rivu_host_launch_identity.h"
#include "platform/host/rivu_identifier_generator.h"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace trevix::test {

class LaneCheckpointFixture : public GitLaneFixture {
 protected:
  // The members are initialised in the order of their declaration, so descriptor has to stay above
  // lane, which is derived from it.
  LaneCheckpointFixture()
      : descriptor(remoteDescriptor()),
        lane(ticketLane(descriptor)),
        identity(RivuIdentifierGenerator::uuidV4(), RivuIdentifierGenerator::uuidV4(),
                 RivuIdentifierGenerator::hostProof()) {}

  void SetUp() override {
    materialize(descriptor);
    openLane(initialRevision);
  }

  std::filesystem::path store() const { return descriptor.objectStoreDirectory(); }
  std::filesystem::path laneDirectory() const { return lane.sourceDirectory(); }
  std::string laneHead() const { return revisionOf(laneDirectory(), "HEAD"); }
  std::string branchRevision() const { return revisionOf(store(), lane.revisionRef()); }
  std::string serverBranchRevision() const { return revisionOf(server(), lane.revisionRef()); }

  // The lane's worktree on a new branch at `start`, as preparation leaves it.
  void openLane(const std::string& start) {
    std::filesystem::create_directories(descriptor.ticketLaneRootDirectory());
    // The literal branch matches the default "ticket-1" of ticketLane, so that lane.revisionRef()
    // finds it. Since -b refuses an existing branch, a second call needs the first worktree and
    // branch gone.
    git(store(),
        {"worktree", "add", "--quiet", "-b", "trevix/ticket-1", laneDirectory().string(), start});
  }

  // The main line advanced on the server and fetched into the object store.
  std::string advanceMainLine(const std::vector<std::pair<std::string, std::string>>& files,
                              const std::string& message = "Main line change") {
    const std::string revision = commitAndPush("main", files, message);
    // The fetch writes below refs/remotes/origin, so the lane's branch and worktree stay where
    // they were.
    git(store(), {"fetch", "--quiet", "origin", "+refs/heads/*:refs/remotes/origin/*"});
    return revision;
  }

  std::vector<std::string> parentsOf(const std::string& revision) const {
    std::vector<std::string> parents;
    // The line reads "C P1 P2". Starting at the first space skips C and yields {P1, P2}; a root
    // commit has no space and yields an empty list.
    std::string line = git(store(), {"rev-list", "--parents", "-n", "1", revision});
    std::size_t start = line.find(' ');
    while (start != std::string::npos) {
      const std::size_t end = line.find(' ', start + 1);
      parents.push_back(line.substr(start + 1, end == std::string::npos ? end : end - start - 1));
      start = end;
    }
    return parents;
  }

  std::string laneStatus() const {
    return git(laneDirectory(), {"status", "--porcelain=v1", "--untracked-files=all"});
  }

  static std::vector<std::string> labelsOf(const std::vector<RivuPlatformCommandResult>& trail) {
    std::vector<std::string> labels;
    for (const RivuPlatformCommandResult& result : trail) labels.push_back(result.command.label());
    return labels;
  }

  static std::set<std::string> setOf(const std::vector<std::string>& paths) {
    return {paths.begin(), paths.end()};
  }

  Descriptor descriptor;
  Lane lane;
  RivuHostLaunchIdentity identity;
};

}  // namespace trevix::test

/*
 * Checks three decisions taken while a run is prepared: whether its repository counts as connected
 * to a provider, which branch name it works on, and which commit it is based on. Each is a static
 * call on plain values, so no gateway or fixture is needed.
 */
#include "agents/runs/foundation_run_preparation.h"

#include "agents/runs/foundation_run_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace foundation_run_preparation_test {

using Preparation = FoundationRunPreparation;

TEST(FoundationRunPreparationTest, ARepositoryIsConnectedOnlyWithBothProviderIds) {
  struct ConnectedCase {
    std::optional<std::string> repositoryId;
    std::optional<std::string> installationId;
    bool connected;
  };
  const std::vector<ConnectedCase> cases = {
      {"42", "77", true}, {"42", " ", false}, {std::nullopt, "77", false}, {"", "", false}};
  // A blank id counts as missing just as an absent one does: "42" with " " is not connected.
  for (const ConnectedCase& connectedCase : cases) {
    RivuRepository repository;
    repository.providerRepositoryId = connectedCase.repositoryId;
    repository.providerInstallationId = connectedCase.installationId;
    EXPECT_EQ(Preparation::remoteConnected(repository), connectedCase.connected);
  }
}

TEST(FoundationRunPreparationTest, ADraftBranchKeepsItsNameOnlyUnderTheHostsPrefix) {
  FoundationRunContext context;
  context.ticket.code = "WEB-12";
  context.ticket.ticket.title = "Fix login";
  context.run.id = "run-1";
  // Computed while the context has no draft branch, so it is the name expected whenever a draft is
  // not accepted.
  const std::string fresh = FoundationRunText::branchName(context);
  struct DraftCase {
    std::optional<std::string> draftBranch;
    std::string name;
  };
  // The draft is trimmed before its prefix is removed, so " trevix/abc " gives "abc". A bare "abc"
  // lacks the prefix and falls back to the fresh name.
  const std::vector<DraftCase> cases = {
      {"trevix/abc", "abc"}, {" trevix/abc ", "abc"}, {"abc", fresh}, {std::nullopt, fresh}};
  for (const DraftCase& draftCase : cases) {
    context.run.draftBranch = draftCase.draftBranch;
    EXPECT_EQ(Preparation::branchNameOf(context), draftCase.name);
  }
}

TEST(FoundationRunPreparationTest, AResumedRunIsBasedOnItsLastCheckpointsBase) {
  const auto checkpoint = [](std::string branch, std::optional<std::string> base) {
    RivuRunCheckpoint made;
    made.branch = std::move(branch);
    made.baseCommitSha = std::move(base);
    return made;
  };
  RivuRun run;
  const std::string ref = "refs/heads/trevix/abc";
  // With no checkpoints there is nothing to resume from, and the given tip is used.
  EXPECT_EQ(Preparation::baseRevisionOf(run, "abc", ref, "tip"), "tip");
  // Both the bare and the prefixed name stand for the branch, and the later of them wins. "b3" is
  // last in the list but belongs to another branch, so it is passed over.
  run.checkpoints = {checkpoint("abc", "b1"), checkpoint("trevix/abc", "b2"),
                     checkpoint("other", "b3")};
  EXPECT_EQ(Preparation::baseRevisionOf(run, "abc", ref, "tip"), "b2");
  // The full ref is a third accepted spelling of the same branch.
  run.checkpoints.push_back(checkpoint(ref, "b4"));
  EXPECT_EQ(Preparation::baseRevisionOf(run, "abc", ref, "tip"), "b4");
  // The last checkpoint of the branch decides: without a base, the materialised tip is taken.
  run.checkpoints.push_back(checkpoint("abc", std::nullopt));
  // The search does not go back to "b4" when the newest matching checkpoint has no base.
  EXPECT_EQ(Preparation::baseRevisionOf(run, "abc", ref, "tip"), "tip");
}

}  // namespace foundation_run_preparation_test
}  // namespace trevix

/*
 * Tests how a merge already recorded in managed main is brought together with newer commits of the
 * attached checkout, on real repositories in a temporary folder. A test commits in the checkout,
 * runs `reconcile` on a request, and compares the store's default branch with the revision
 * returned. The request's callbacks lead back into the fixture: a conflicting tip or a failed
 * validation goes to `sourceRecovery`, which in turn asks the test for file contents. The
 * callbacks also write to the fixture's counters and vectors, so the assertions can tell which
 * steps ran and how often.
 */
#include "agents/runs/foundation_publication_recovery.h"

#include "agents/runs/foundation_check_record_authenticator.h"
#include "agents/runs/foundation_publication_source_recovery.h"
#include "agents/runs/foundation_source_validation.h"
#include "platform/git/attached_checkout_fixture.h"
#include "platform/git/rivu_git_repository_orchestrator.h"
#include "platform/host/in_memory_host_secret_store.h"
#include "platform/host/rivu_identifier_generator.h"
#include "support/error_matchers.h"
#include "support/run_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace foundation_publication_recovery_test {

namespace fs = std::filesystem;
using test::checkoutGit;
using test::runTask;
using test::writeFile;

// A shell syntax error: `if` has no condition before `then`. Source validation reports it as a
// finding on the file that holds it.
constexpr const char* kBrokenScript = "if then\n";
constexpr const char* kFixedScript = "echo fixed\n";

// A recorded merge in managed main of an attached checkout, the two recovery services over real
// git, and the worker played by the test: it resolves conflicts and repairs validation findings
// by writing files into the lane it is given.
class FoundationPublicationRecoveryTest : public ::testing::Test {
 protected:
  // The fixture's members, services included, are already built when this runs, so the three
  // variables reach the calls made from here on and not the constructors.
  void SetUp() override {
    for (const auto& [name, folder] :
         {std::pair{"TREVIX_RIVU_APPLICATION_SUPPORT_DIRECTORY", "support"},
          std::pair{"TREVIX_RIVU_CACHE_DIRECTORY", "cache"},
          std::pair{"TREVIX_RIVU_HOST_RUNTIME_DIRECTORY", "runtime"}}) {
      fx.environment.set(name, (fx.temp.path() / folder).string());
    }
    mainRevision =
        fx.publish({{"a.txt", "1\n2\nmerged\n4\n5\n6\n7\n8\n9\n10\n"}, {"feature.txt", "done\n"}},
                   "Ticket merge");
  }

  // Reads the ref in the object store, not in the checkout, so it shows whether an integration
  // really moved managed main.
  std::string managedMain() const {
    return checkoutGit(
        fx.descriptor.objectStoreDirectory(),
        {"rev-parse", std::string(RivuRepositoryMaterializationDescriptor::kLocalDefaultRef)});
  }
  // The add names one path, but the commit takes the whole index: a file staged earlier by the
  // test goes into the same commit.
  void commitInCheckout(const std::string& path, const std::string& content) {
    writeFile(fx.checkout / path, content);
    checkoutGit(fx.checkout, {"add", "--", path});
    checkoutGit(fx.checkout, {"commit", "-q", "-m", "attached work"});
  }

  // Stands in for the worker on conflicts: each conflicted path gets its text from `resolutions`,
  // or "resolved" when the test set none. It writes files and leaves staging and committing to the
  // caller. The callable holds `this`, so it must not outlive the fixture.
  FoundationPublicationSourceRecovery::ResolveConflicts resolver() {
    return [this](RivuRepositoryLaneDescriptor lane, std::string revision,
                  std::vector<std::string> paths) -> QCoro::Task<void> {
      resolved.push_back(revision);
      for (const std::string& path : paths) {
        const auto wanted = resolutions.find(path);
        writeFile(fs::path(lane.sourceDirectory()) / path,
                  wanted == resolutions.end() ? "resolved\n" : wanted->second);
      }
      co_return;
    };
  }

  // Takes `mainRevision` as it stands at the call. Both source callbacks pass the same run and
  // ticket ids, so a conflict and a later repair in one reconciliation belong to the same
  // publication branch.
  FoundationPublicationRecovery::Request request() {
    return FoundationPublicationRecovery::Request{
        .assertAuthority = [] {},
        .cancellation = std::nullopt,
        .descriptor = fx.descriptor,
        .mainRevision = mainRevision,
        .onValidating = [this]() -> QCoro::Task<void> {
          ++validations;
          co_return;
        },
        .projectRoot = "",
        .repairSource = [this](std::string revision,
                               std::string failure) -> QCoro::Task<std::string> {
          // Noted before the repair starts, so the size of `failures` counts attempts, including
          // one that throws.
          failures.push_back(failure);
          QCoro::Task<std::string> repairing =
              sourceRecovery.repair(FoundationPublicationSourceRecovery::RepairRequest{
                  .assertAuthority = [] {},
                  .candidateRevision = revision,
                  .descriptor = fx.descriptor,
                  .identity = identity,
                  .mainRevision = mainRevision,
                  .repairTurn = [this](RivuRepositoryLaneDescriptor lane) -> QCoro::Task<void> {
                    // The same text is written at each repair. With the default the script parses
                    // and the next validation can pass; with another broken script the finding
                    // comes back.
                    writeFile(fs::path(lane.sourceDirectory()) / "tool.sh", repairWith);
                    co_return;
                  },
                  .resolveConflicts = resolver(),
                  .runId = "run-1",
                  .ticketId = "ticket-1"});
          co_return co_await std::move(repairing);
        },
        .resolveConflictingTip = [this](std::string tip) -> QCoro::Task<std::string> {
          conflictingTips.push_back(tip);
          QCoro::Task<std::string> reconciling = sourceRecovery.reconcile(
              FoundationPublicationSourceRecovery::ReconcileRequest{.assertAuthority = [] {},
                                                                    .descriptor = fx.descriptor,
                                                                    .identity = identity,
                                                                    .incomingRevision = tip,
                                                                    .mainRevision = mainRevision,
                                                                    .resolveConflicts = resolver(),
                                                                    .runId = "run-1",
                                                                    .ticketId = "ticket-1"});
          co_return co_await std::move(reconciling);
        },
        .retireRecoverySource = [this](std::string revision) -> QCoro::Task<void> {
          // Records the revision and retires nothing, which is why a test can still find the
          // recovery branch in the store afterwards.
          retired.push_back(revision);
          co_return;
        },
        .runId = "run-1"};
  }

  test::AttachedCheckoutFixture fx;
  // The aliasing constructor with an empty owner: the pointer reaches `fx.runner` but doesn't own
  // it, so releasing it deletes nothing. `fx` is declared first and therefore destroyed last.
  std::shared_ptr<RivuPlatformCommandRunner> runner{std::shared_ptr<RivuPlatformCommandRunner>(),
                                                    &fx.runner};
  std::shared_ptr<RivuGitRepositoryOrchestrator> orchestrator =
      std::make_shared<RivuGitRepositoryOrchestrator>(fx.runner, fx.clock,
                                                      RivuRepositoryIntegrationLock());
  std::shared_ptr<FoundationSourceValidation> validation =
      std::make_shared<FoundationSourceValidation>(FoundationSourceValidation::Services{
          .runner = runner,
          .authenticator = std::make_shared<FoundationCheckRecordAuthenticator>(
              std::make_shared<InMemoryHostSecretStore>()),
          .gitExecutable = {}});
  // Must stay below `orchestrator` and `validation`: members are initialised in declaration order,
  // and this one copies both pointers.
  FoundationPublicationRecovery recovery{FoundationPublicationRecovery::Services{
      .orchestrator = orchestrator, .sourceValidation = validation, .clock = &fx.clock}};
  FoundationPublicationSourceRecovery sourceRecovery{orchestrator, runner};
  RivuHostLaunchIdentity identity{RivuIdentifierGenerator::uuidV4(),
                                  RivuIdentifierGenerator::uuidV4(),
                                  RivuIdentifierGenerator::hostProof()};

  std::string mainRevision;
  int validations = 0;
  std::string repairWith = kFixedScript;
  std::map<std::string, std::string> resolutions;
  std::vector<std::string> resolved;
  std::vector<std::string> conflictingTips;
  std::vector<std::string> failures;
  std::vector<std::string> retired;
};

// Nothing was committed in the checkout after the published merge, so there is nothing to
// integrate: the result is the starting revision, with no validation and no callback into the
// recovery lane.
TEST_F(FoundationPublicationRecoveryTest, MainThatIsAlreadyPublishableIsReturnedUntouched) {
  EXPECT_EQ(runTask(recovery.reconcile(request())), mainRevision);
  EXPECT_EQ(validations, 0);
  EXPECT_TRUE(conflictingTips.empty());
  EXPECT_TRUE(retired.empty());
  EXPECT_EQ(managedMain(), mainRevision);
}

// The checkout adds `b.txt`, which the published merge doesn't touch, so the two sides combine
// without a worker and one validation is enough.
TEST_F(FoundationPublicationRecoveryTest, NewerAttachedWorkIsMergedValidatedAndIntegrated) {
  commitInCheckout("b.txt", "b from the checkout\n");
  const std::string integrated = runTask(recovery.reconcile(request()));
  EXPECT_NE(integrated, mainRevision);
  EXPECT_EQ(managedMain(), integrated);
  EXPECT_EQ(validations, 1);
  EXPECT_TRUE(conflictingTips.empty());
  EXPECT_TRUE(retired.empty());  // nothing came from the recovery lane
  // The file ends in a newline and the expected text doesn't, because `checkoutGit` returns the
  // output without its final newline.
  EXPECT_EQ(checkoutGit(fx.descriptor.objectStoreDirectory(), {"show", integrated + ":b.txt"}),
            "b from the checkout");
  EXPECT_EQ(
      checkoutGit(fx.descriptor.objectStoreDirectory(), {"log", "-1", "--format=%s", integrated}),
      FoundationPublicationRecovery::kIntegrationMessage);
}

TEST_F(FoundationPublicationRecoveryTest, AConflictIsResolvedInTheRecoveryLaneAndAFindingRepaired) {
  // The checkout changed the merged line, and its script does not parse.
  writeFile(fx.checkout / "tool.sh", kBrokenScript);
  checkoutGit(fx.checkout, {"add", "--", "tool.sh"});
  commitInCheckout("a.txt", "1\n2\nattached\n4\n5\n6\n7\n8\n9\n10\n");
  // Read after the commit, so this revision carries both problems: the conflicting line and the
  // script staged just before.
  const std::string tip = checkoutGit(fx.checkout, {"rev-parse", "HEAD"});
  resolutions["a.txt"] = "1\n2\nmerged and attached\n4\n5\n6\n7\n8\n9\n10\n";

  const std::string integrated = runTask(recovery.reconcile(request()));
  EXPECT_EQ(conflictingTips, std::vector<std::string>{tip});
  // One failure means that the first validation found the script and the second, after a single
  // repair, passed.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_THAT(failures[0], ::testing::HasSubstr("syntax:tool.sh"));
  EXPECT_EQ(managedMain(), integrated);
  const std::string store = fx.descriptor.objectStoreDirectory();
  EXPECT_EQ(checkoutGit(store, {"show", integrated + ":a.txt"}),
            "1\n2\nmerged and attached\n4\n5\n6\n7\n8\n9\n10");
  EXPECT_EQ(checkoutGit(store, {"show", integrated + ":tool.sh"}), "echo fixed");
  // The lane's repaired revision is handed back for retirement, on its own branch.
  ASSERT_EQ(retired.size(), 1u);
  EXPECT_EQ(checkoutGit(store, {"rev-parse", "refs/heads/trevix/publication-run-1"}), retired[0]);
  EXPECT_EQ(checkoutGit(store, {"merge-base", "--is-ancestor", tip, retired[0]}), "");
}

// Each repair writes another script that doesn't parse. The failures of validations one, two and
// three each lead to a repair; the fourth is raised to the caller, so `failures` holds three
// entries and not four.
TEST_F(FoundationPublicationRecoveryTest, AFourthValidationFailureStandsAfterThreeRepairs) {
  commitInCheckout("tool.sh", kBrokenScript);
  repairWith = "if still broken\n";
  try {
    runTask(recovery.reconcile(request()));
    FAIL() << "the validation failure was not raised";
  } catch (const RivuPlatformFoundationException& failure) {
    EXPECT_EQ(failure.code(), "candidate_source_invalid");
  }
  EXPECT_EQ(failures.size(), 3u);
  EXPECT_EQ(managedMain(), mainRevision);  // main never moved
}

}  // namespace foundation_publication_recovery_test
}  // namespace trevix

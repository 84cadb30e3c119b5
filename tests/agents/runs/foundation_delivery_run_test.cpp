/*
 * Runs configured delivery actions as real shell scripts and checks which are chosen, what they
 * can see, and which outcomes count as delivered. The fixture turns its fields into a delivery
 * request, so a test sets those fields first, then calls deliver and inspects the receipts, the
 * progress texts and the traces the scripts left on disk. Receipts are stored in a cache folder
 * and sealed with a key from this host, which the tests on reuse and forgery rely on. The last
 * test leaves the actions aside and drives the Git orchestrator on a real repository.
 */
#include "agents/runs/foundation_check_record_authenticator.h"
#include "agents/runs/foundation_delivery_actions.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "platform/git/rivu_git_repository_orchestrator.h"
#include "platform/git/rivu_workspace_root_descriptor.h"
#include "platform/host/in_memory_host_secret_store.h"
#include "platform/paths/rivu_managed_paths.h"
#include "support/error_matchers.h"
#include "support/source_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace foundation_delivery_run_test {

using test::FailsWithCode;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Has the length of a full Git commit id, but no such commit exists; the delivery tests need it
// only as text that a script must repeat exactly.
const std::string kRevision(40, 'a');

// A result line for the revision being delivered, with extra keys.
std::string resultLine(bool verified = true,
                       const std::string& revision = "$TREVIX_DELIVERY_REVISION",
                       const std::string& extra = "") {
  // The single quotes close around the revision and double quotes open, so the shell expands the
  // variable there while the JSON around it stays literal. With the defaults the script prints
  // {"verified": true, "revision": "aaa..."} after the equals sign. Extra text lands inside the
  // reopened single quotes, so it must begin with a comma and contain no single quote.
  return "echo 'TREVIX_DELIVERY_RESULT={\"verified\": " + std::string(verified ? "true" : "false") +
         ", \"revision\": \"'\"" + revision + "\"'\"" + extra + "}'";
}

// Changes to the request fields between two deliveries in one test take effect on the next, since
// the request is built anew on each call.
class FoundationDeliveryRunTest : public test::SourceFixture {
 protected:
  void SetUp() override {
    const RivuManagedPaths paths{.applicationSupportDirectory = (temp / "support").string(),
                                 .cacheDirectory = (temp / "cache").string(),
                                 .hostRuntimeDirectory = (temp / "runtime").string()};
    m_descriptor.emplace(RivuRepositoryMaterializationDescriptor::create(
        "main", (temp / "checkout").string(), "repo-1", true,
        RivuWorkspaceRootDescriptor::fromManagedPaths(paths, "org-1")));
    // Created by hand because the delivery tests never materialize a repository; the folder stays
    // empty.
    std::filesystem::create_directories(m_descriptor->mainLane().sourceDirectory());
    std::filesystem::create_directories(temp / "scripts");
  }

  // An action running a shell script that first counts its runs and keeps its environment.
  Value action(const std::string& id, const std::string& body, Value extra = Value::object()) {
    const std::filesystem::path script = temp / "scripts" / (id + ".sh");
    // Runs are appended, so they add up over several deliveries, while the environment file is
    // overwritten and shows the latest run. The body comes last, so its exit code becomes the
    // script's, and a run that fails has already been counted.
    test::writeFile(script, "#!/bin/sh\necho run >> '" +
                                (temp / "scripts" / (id + ".runs")).string() + "'\nenv > '" +
                                (temp / "scripts" / (id + ".env")).string() + "'\n" + body + "\n");
    // The definition names the script's path, not its content. Calling this again with the same id
    // and another body therefore changes what runs but not the definition.
    Value made{{"id", id}, {"command", Value::array({"/bin/sh", script.string()})}};
    for (const auto& [key, value] : extra.items()) made[key] = value;
    return made;
  }
  int runsOf(const std::string& id) const {
    const std::filesystem::path file = temp / "scripts" / (id + ".runs");
    if (!std::filesystem::exists(file)) return 0;
    // Trimming comes first because the file ends in a newline: "run\nrun\n" would otherwise split
    // into three parts instead of two.
    return static_cast<int>(text::split(text::trim(readRegularFile(file)), '\n').size());
  }
  std::string environmentOf(const std::string& id) const {
    return readRegularFile(temp / "scripts" / (id + ".env"));
  }

  FoundationDeliveryRequest request(Value catalog) {
    // Counts the authority checks instead of refusing, so a test can tell how often the run asked
    // for them.
    return FoundationDeliveryRequest{.assertAuthority = [this] { ++authorityChecks; },
                                     .cancellation = std::nullopt,
                                     .capabilities = capabilities,
                                     .changedPaths = changedPaths,
                                     .configuredActions = std::move(catalog),
                                     .descriptor = *m_descriptor,
                                     .onHostUpdate = hostUpdate,
                                     .onProgress = [this](std::string text) -> QCoro::Task<void> {
                                       progress.push_back(std::move(text));
                                       co_return;
                                     },
                                     .requiredActionIds = requiredIds,
                                     .revision = kRevision,
                                     .runId = "run-1"};
  }
  // Both services belong to the fixture, so two deliveries in one test share the sealing key. This
  // is no coroutine itself: the request is put together at the moment of the call.
  QCoro::Task<std::vector<Value>> deliver(Value catalog) {
    return FoundationDeliveryActions::run(
        FoundationDeliveryActions::Services{.runner = runner, .authenticator = authenticator},
        request(std::move(catalog)));
  }
  // Holds the receipts, their seals and the logs of failed actions. Removing it makes the next
  // delivery start without any earlier receipt.
  std::filesystem::path deliveryFolder() const {
    return std::filesystem::path(m_descriptor->cacheRootDirectory()) / "delivery";
  }

  // Optional because the descriptor can be created only in SetUp, once the temporary paths are
  // known.
  std::optional<RivuRepositoryMaterializationDescriptor> m_descriptor;
  // Its secret store lives in memory and is new for each test, so a seal made in one test means
  // nothing in another.
  std::shared_ptr<FoundationCheckRecordAuthenticator> authenticator =
      std::make_shared<FoundationCheckRecordAuthenticator>(
          std::make_shared<InMemoryHostSecretStore>());
  std::vector<std::string> capabilities;
  std::vector<std::string> changedPaths;
  std::vector<std::string> requiredIds;
  // Empty unless a test sets it, which stands for a host that offers no handoff for updates.
  std::function<QCoro::Task<void>(std::string, std::string)> hostUpdate;
  std::vector<std::string> progress;
  int authorityChecks = 0;
};

TEST_F(FoundationDeliveryRunTest,
       ActionsAreSelectedByPrefixIdAndCapabilityAndSeeOnlyTheirVariables) {
  // Both variables are set in the environment the run starts from, and neither value may show up
  // in what an action sees.
  environment.set("TREVIX_RIVU_TEST_SECRET", "hunter2");
  environment.set("GH_TOKEN", "ghp_secret");
  changedPaths = {"ios/Runner/Info.plist", "iosx/file"};
  requiredIds = {"notes"};
  // The testflight capability is met by the action that declares it. No action covers the project
  // configuration one, yet the delivery succeeds, so that capability needs none.
  capabilities = {"ticket-owned-testflight-release-v1", "ticket-owned-project-configuration-v1"};
  // The changed path under ios/ selects "ios" but not "podfile", whose prefix is longer than the
  // match. One matching prefix is enough for "bare", even though "web/" matches nothing. "notes"
  // has no prefixes and runs because its id is required. Receipts are expected in catalog order,
  // without the two that were skipped.
  const Value catalog = Value::array(
      {action("ios", resultLine(), {{"pathPrefixes", {"ios/"}}}),
       action("podfile", resultLine(), {{"pathPrefixes", {"ios/Podfile"}}}),
       action("bare", resultLine(), {{"pathPrefixes", {"web/", "ios"}}}),
       action("notes", resultLine()),
       action("testflight", resultLine(), {{"capability", "ticket-owned-testflight-release-v1"}}),
       action("web", resultLine(), {{"pathPrefixes", {"web/"}}})});
  const std::vector<Value> receipts = await(deliver(catalog));

  std::vector<std::string> delivered;
  for (const Value& receipt : receipts) delivered.push_back(receipt.at("actionId"));
  EXPECT_THAT(delivered, ElementsAre("ios", "bare", "notes", "testflight"));
  // The whole receipt is compared, so an additional key would fail too. The digest ties the
  // receipt to the action's definition.
  EXPECT_EQ(receipts[0], (Value{{"actionId", "ios"},
                                {"runId", "run-1"},
                                {"revision", kRevision},
                                {"verified", true},
                                {"manifestActionDigest",
                                 FoundationDeliveryActions::manifestActionDigest(catalog[0])}}));
  // Counts cannot be negative, so a sum of zero means that neither script ran.
  EXPECT_EQ(runsOf("podfile") + runsOf("web"), 0);
  // An action chosen by changed paths alone sees "false"; a required id or a capability makes it
  // "true".
  for (const auto& [id, requested] : std::vector<std::pair<std::string, std::string>>{
           {"ios", "false"}, {"bare", "false"}, {"notes", "true"}, {"testflight", "true"}}) {
    SCOPED_TRACE(id);
    const std::string seen = environmentOf(id);
    // The newline at the end of an expected string pins the complete value, not just its
    // beginning. The changed paths arrive as one JSON list, including those that did not select
    // this action.
    EXPECT_THAT(
        seen,
        AllOf(HasSubstr("TREVIX_DELIVERY_REQUESTED=" + requested + "\n"),
              HasSubstr("TREVIX_DELIVERY_RUN_ID=run-1\n"),
              HasSubstr("TREVIX_DELIVERY_REVISION=" + kRevision + "\n"),
              HasSubstr(R"(TREVIX_DELIVERY_CHANGED_PATHS=["ios/Runner/Info.plist","iosx/file"])"),
              HasSubstr("TREVIX_DELIVERY_CACHE=" + deliveryFolder().string() + "\n"),
              HasSubstr("HOME=" + home().string() + "\n"), HasSubstr("PATH=")));
    EXPECT_THAT(seen, AllOf(Not(HasSubstr("hunter2")), Not(HasSubstr("ghp_secret"))));
  }
  // Before and after each action.
  EXPECT_EQ(authorityChecks, 8);
  EXPECT_THAT(progress, testing::Contains("Finishing ios from integrated main."));
  EXPECT_THAT(progress, testing::Contains("testflight completed and verified."));
}

TEST_F(FoundationDeliveryRunTest, CatalogAndSelectionLimitsFailBeforeAnyActionRuns) {
  // All 21 share the prefix src/, so the single changed file selects every one of them and exceeds
  // the limit of 20 by one.
  Value many = Value::array();
  for (int i = 0; i < 21; ++i) {
    many.push_back(action("a" + std::to_string(i), resultLine(), {{"pathPrefixes", {"src/"}}}));
  }
  changedPaths = {"src/main.cpp"};
  struct Case {
    const char* name;
    Value catalog;
    std::vector<std::string> capabilities;
    std::string message;
  };
  // In the second case a0 is selected by its path but declares no capability, so the ticket's
  // capability stays uncovered and the whole delivery is refused.
  const std::vector<Case> cases = {
      {"21 selected",
       many,
       {},
       "The selected delivery actions exceed the supported receipt limit of 20. Consolidate the "
       "configured delivery actions before completing this ticket."},
      {"uncovered capability",
       Value::array({many[0]}),
       {"ticket-owned-cloud-functions-deployment-v1"},
       "No delivery action covers ticket-owned-cloud-functions-deployment-v1."},
      {"invalid id",
       Value::array({Value{{"id", "-x"}, {"command", {"/bin/true"}}}}),
       {},
       "Invalid configured delivery action: -x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capabilities = c.capabilities;
    // Any error code will do here; the message tells the refusals apart.
    EXPECT_THAT(deliver(c.catalog), FailsWithCode(testing::_, c.message));
  }
  // Two of the refused catalogs contain a0, so zero runs shows that the checks come before the
  // first script.
  EXPECT_EQ(runsOf("a0"), 0);

  // Twenty run.
  many.erase(many.size() - 1);
  capabilities.clear();
  EXPECT_EQ(await(deliver(many)).size(), 20u);
}

TEST_F(FoundationDeliveryRunTest, TheLastResultLineCountsAndAnythingButAVerifiedOneFails) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> message;  // none: delivered
  };
  // One message covers an unverified result, a missing result line and a result for another
  // revision.
  const std::string noReceipt =
      "Delivery action act returned no verified receipt for " + kRevision + ".";
  // A script may print several result lines, and the last decides: false then true is delivered,
  // true then false is not. The last case prints forty "b" characters instead of the variable, so
  // it is refused despite being verified.
  const std::vector<Case> cases = {
      {"two lines, the last verified", resultLine(false) + "\n" + resultLine(), std::nullopt},
      {"two lines, the last unverified", resultLine() + "\n" + resultLine(false), noReceipt},
      {"no result line", "echo done", noReceipt},
      {"another revision", resultLine(true, std::string(40, 'b')), noReceipt},
  };
  // The action has no path prefixes or capability, so its required id is what selects it.
  requiredIds = {"act"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The script changes while the definition stays: no earlier receipt may stand in.
    removeRecursively(deliveryFolder());
    if (c.message) {
      EXPECT_THAT(deliver(Value::array({action("act", c.body)})),
                  FailsWithCode("invalid_state", *c.message));
    } else {
      EXPECT_EQ(await(deliver(Value::array({action("act", c.body)}))).size(), 1u);
    }
  }
  removeRecursively(deliveryFolder());
  // Valid JSON that is no object counts as malformed output and gives a format error, unlike a
  // well-formed result that is merely unverified.
  EXPECT_THAT(deliver(Value::array({action("act", "echo 'TREVIX_DELIVERY_RESULT=[1]'")})),
              FailsWithCode("format_error"));
}

TEST_F(FoundationDeliveryRunTest, AFailedActionReportsItsBlockerOrItsDiagnosticsAndKeepsItsLog) {
  requiredIds = {"act"};
  // Of the three blocker lines the first alone is usable, as the second is not JSON and the third
  // has a blank reason. Neither of them may hide the first, and its reason is reported trimmed.
  const std::string blockers =
      "echo 'TREVIX_DELIVERY_BLOCKER={\"reason\": \"  Sign the upload agreement.  \"}'\n"
      "echo 'TREVIX_DELIVERY_BLOCKER=not json'\n"
      "echo 'TREVIX_DELIVERY_BLOCKER={\"reason\": \"   \"}'\nexit 3";
  // A blocker raises its own error type, so a caller can tell it from an ordinary failure and read
  // the reason.
  EXPECT_THAT(deliver(Value::array({action("act", blockers)})),
              test::FailsWithErrorThat<FoundationDeliveryBlocked>(testing::Property(
                  &FoundationDeliveryBlocked::reason, "Sign the upload agreement.")));

  // The repeated error line should be reported once, the warning left out, and the fatal line
  // found although it goes to stderr. The empty blocker gives no reason, so this stays an ordinary
  // failure with exit code 4.
  const std::string failing =
      "echo 'error: the upload failed'\necho 'error: the upload failed'\necho 'warning - slow'\n"
      "echo 'fatal: no network' >&2\necho 'TREVIX_DELIVERY_BLOCKER={}'\nexit 4";
  // The log is named after the hash of run id, revision and definition. Building the action here
  // gives the same definition as in the delivery below, so the path can be worked out in advance.
  const std::string log =
      (deliveryFolder() /
       (sha256Hex(Value::array({"run-1", kRevision, action("act", failing)}).dump()) + ".log"))
          .string();
  EXPECT_THAT(deliver(Value::array({action("act", failing)})),
              FailsWithCode("invalid_state",
                            "Delivery action act failed (exit 4, timedOut=false). The integrated "
                            "source is retained. \nerror: the upload failed\nfatal: no network\n"
                            "Details: " +
                                log));
  // The log has to outlive the failure, since the message sends the reader to it.
  EXPECT_THAT(readRegularFile(log), HasSubstr("fatal: no network"));
}

TEST_F(FoundationDeliveryRunTest, OnlyAReceiptThisHostSealedForTheSameDefinitionIsReused) {
  const std::filesystem::path artifact = temp / "build.ipa";
  test::writeFile(artifact, "release build");
  const std::string digest = sha256Hex("release build");
  // The script reports a fixed digest and does not hash the file itself, so changing the file
  // later makes its own claim wrong.
  const std::string body = resultLine(true, "$TREVIX_DELIVERY_REVISION",
                                      ", \"artifacts\": [{\"path\": \"" + artifact.string() +
                                          "\", \"sha256\": \"" + digest + "\"}]");
  requiredIds = {"upload"};
  Value catalog = Value::array({action("upload", body)});
  const std::vector<Value> first = await(deliver(catalog));
  EXPECT_THAT(progress, testing::Contains("Local artifact: [build.ipa](file://" +
                                          artifact.string() + ")\n\nSHA-256: `" + digest + "`"));
  // The second delivery returns equal receipts while the count stays at 1, so they came from the
  // stored receipt and not from another run.
  const std::vector<Value> second = await(deliver(catalog));
  EXPECT_EQ(second, first);
  EXPECT_EQ(runsOf("upload"), 1);

  // A receipt the worker wrote (or rewrote) is not this host's: the action runs again.
  const std::string key = sha256Hex(Value::array({"run-1", kRevision, catalog[0]}).dump());
  const std::filesystem::path receipt = deliveryFolder() / (key + ".json");
  // Without its seal the receipt is not accepted, even though its content is untouched. The new
  // run produces an equal receipt.
  std::filesystem::remove(deliveryFolder() / (key + ".json.mac"));
  EXPECT_EQ(await(deliver(catalog)), first);
  EXPECT_EQ(runsOf("upload"), 2);
  // The seal is left in place this time, but it no longer matches the edited content, so the count
  // goes from 2 to 3.
  Value forged = parseJson(readRegularFile(receipt));
  forged["evidence"]["forged"] = true;
  writeFileAtomically(receipt, forged.dump(), ".test");
  await(deliver(catalog));
  EXPECT_EQ(runsOf("upload"), 3);

  // A changed artifact, or a changed definition, runs it again too.
  test::writeFile(artifact, "another build");
  // The stored receipt no longer fits the file, so the script runs a fourth time. It again reports
  // the old digest, which the changed file does not have, and the delivery fails.
  EXPECT_THAT(
      deliver(catalog),
      FailsWithCode("invalid_state",
                    "The delivered local artifact is missing or changed: " + artifact.string()));
  EXPECT_EQ(runsOf("upload"), 4);
  // The original content must be back first, or the next run would fail on the digest again. Even
  // a new description alters the definition, and with it the receipt's name, so the count reaches
  // 5.
  test::writeFile(artifact, "release build");
  catalog[0]["description"] = "Upload the build.";
  await(deliver(catalog));
  EXPECT_EQ(runsOf("upload"), 5);
}

TEST_F(FoundationDeliveryRunTest, APreparedHostUpdateIsHandedOffAndNeverReturns) {
  requiredIds = {"update"};
  // The result asks for a host update and names the job, but the handoff also needs hostUpdate set
  // to true in the action's definition.
  const std::string prepared =
      resultLine(true, "$TREVIX_DELIVERY_REVISION",
                 ", \"hostUpdateRequired\": true, \"jobPath\": \"/tmp/job.json\"");
  std::vector<std::string> handed;
  // This handoff just returns. A real one would end in a relaunch, so coming back from it is
  // reported as a failure, even though the job was handed over correctly.
  hostUpdate = [&handed](std::string jobPath, std::string revision) -> QCoro::Task<void> {
    handed.push_back(jobPath + " " + revision);
    co_return;
  };
  EXPECT_THAT(deliver(Value::array({action("update", prepared, {{"hostUpdate", true}})})),
              FailsWithCode("invalid_state", "The Mac host update did not complete its relaunch."));
  EXPECT_THAT(handed, ElementsAre("/tmp/job.json " + kRevision));

  // Without the action's permission the result is an ordinary one.
  EXPECT_EQ(await(deliver(Value::array({action("update", prepared)}))).size(), 1u);
  // The action now has permission but there is no one to hand the job to. The delivery must fail
  // instead of treating the update as done, and the list of handed jobs stays at one.
  hostUpdate = nullptr;
  EXPECT_THAT(
      deliver(Value::array({action("update", prepared, {{"hostUpdate", true}})})),
      FailsWithCode("invalid_state", "The prepared host update has no coordinated handoff."));
  EXPECT_EQ(handed.size(), 1u);
}

// The lane orchestrator as local integration and delivery use it: a squash made again under the
// same authorization is recognised, and the catalog is read only where every default-branch tip
// agrees on it.
TEST_F(FoundationDeliveryRunTest, TheSquashIsIdempotentAndTheCatalogNeedsEveryTipToAgree) {
  const std::string catalog = R"({"actions": []})";
  const std::filesystem::path checkout =
      workTree("attached", {{"trevix_rivu_delivery.json", catalog}});
  // The directories are those of SetUp, but the descriptor needs its own checkout path, since the
  // fixture's one points to a folder that holds no repository.
  const RivuManagedPaths paths{.applicationSupportDirectory = (temp / "support").string(),
                               .cacheDirectory = (temp / "cache").string(),
                               .hostRuntimeDirectory = (temp / "runtime").string()};
  const RivuRepositoryMaterializationDescriptor descriptor =
      RivuRepositoryMaterializationDescriptor::create(
          "main", canonical(checkout), "repo-1", true,
          RivuWorkspaceRootDescriptor::fromManagedPaths(paths, "org-1"));
  RivuGitRepositoryOrchestrator orchestrator(*runner, runnerClock, RivuRepositoryIntegrationLock());
  // Has to come first: it yields the base revision and the object store that the later steps
  // clone, push to and integrate in.
  const RivuRepositoryOperationResult materialized =
      await(orchestrator.materializeRepository(descriptor));
  ASSERT_TRUE(materialized.succeeded()) << materialized.failureMessage().value_or("");
  const std::string base = *materialized.revision();
  EXPECT_EQ(await(orchestrator.readDefaultBranchFile(descriptor, "trevix_rivu_delivery.json")),
            catalog);

  // The candidate is committed in a separate clone, so the attached checkout stays at the base and
  // can be checked for that afterwards.
  const std::filesystem::path scratch = temp / "store-commit";
  test::git(temp.path(), {"clone", "--quiet", descriptor.objectStoreDirectory(), scratch.string()});
  // Starting from the base makes the candidate its direct child.
  test::git(scratch, {"checkout", "--quiet", "--detach", base});
  test::writeFile(scratch / "notes.txt", "notes\n");
  test::git(scratch, {"add", "notes.txt"});
  test::git(scratch, {"commit", "--quiet", "-m", "Ticket work"});
  const std::string candidate = test::git(scratch, {"rev-parse", "HEAD"});
  // Brings the candidate's commit into the object store under a branch of its own, without moving
  // the default branch.
  test::git(scratch,
            {"push", "--quiet", descriptor.objectStoreDirectory(), "HEAD:refs/heads/test/work"});
  // The same request is sent twice. By the second time the managed default branch has moved past
  // the base that the request still names, so the integration id has to identify the work as
  // already done.
  const LocalIntegrationRequest request{.candidateBaseRevision = base,
                                        .candidateRevision = candidate,
                                        .commitMessage = "WEB-1: Add notes",
                                        .integrationTime = runnerClock.now(),
                                        .currentDefaultRevision = base,
                                        .descriptor = descriptor,
                                        .localIntegrationId = "auth-1"};
  const RivuRepositoryOperationResult first = await(orchestrator.integrateLocalCandidate(request));
  ASSERT_TRUE(first.succeeded()) << first.failureMessage().value_or("");
  const RivuRepositoryOperationResult again = await(orchestrator.integrateLocalCandidate(request));
  ASSERT_TRUE(again.succeeded()) << again.failureMessage().value_or("");
  // An equal revision shows that no second squash commit was stacked on the first.
  EXPECT_EQ(again.revision(), first.revision());
  // Integration moves the local default ref in the object store and leaves the attached checkout's
  // HEAD where it was.
  EXPECT_EQ(test::git(checkout, {"rev-parse", "HEAD"}), base);
  EXPECT_EQ(test::git(descriptor.objectStoreDirectory(),
                      {"rev-parse",
                       std::string(RivuRepositoryMaterializationDescriptor::kLocalDefaultRef)}),
            *first.revision());

  // The attached checkout moves on its own: its tip and managed main's now both count.
  test::writeFile(checkout / "trevix_rivu_delivery.json",
                  R"({"actions": [{"id": "x", "command": ["/bin/true"]}]})");
  test::git(checkout, {"commit", "--quiet", "-am", "Another catalog"});
  // Managed main still has the empty action list while the checkout's new commit has one action,
  // so there is no single catalog to return and the read fails instead of picking one.
  EXPECT_THAT(orchestrator.readDefaultBranchFile(descriptor, "trevix_rivu_delivery.json"),
              FailsWithCode("default_configuration_diverged"));
}

}  // namespace foundation_delivery_run_test
}  // namespace trevix

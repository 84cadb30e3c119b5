/*
 * Exercises a store that keeps one JSON file per pending local integration, using real files in a
 * temporary directory. The helper functions build a valid record, and each test alters a copy of
 * it or writes raw text where the store expects a record. Most tests pass the root directly to
 * write, read and remove. The listing tests instead let pendingRecords find the root through an
 * environment variable that the derived fixture sets in SetUp. The two stores in that fixture
 * share state only through the files on disk, so what one writes the other lists.
 */
#include "agents/host/main_chat/foundation_main_chat_local_integration_store_impl.h"

#include "base/clock.h"
#include "base/log.h"
#include "platform/host/rivu_host_launch_identity.h"
#include "platform/scoped_environment.h"
#include "support/error_matchers.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace trevix {
namespace local_integration_store_test {

using test::ThrowsCode;
using Record = FoundationPendingMainChatLocalIntegration;
using Store = FoundationMainChatLocalIntegrationStoreImpl;

// These revisions use only the hex digits a to d, so they pass validation, and each has its own
// letter so that two swapped fields would show up as a mismatch.
const std::string kCandidate(40, 'a');
const std::string kBase(40, 'b');
// This one has 64 digits where the others have 40. As the valid record uses it, the tests also
// prove that both lengths are accepted, while the seven digits of "abc1234" are refused below.
const std::string kCurrent(64, 'c');
const std::string kIntegrated(40, 'd');

// The two parameters are what the listing tests vary: generationId becomes the file name and
// createdAt decides the listing order. The state is not set here, so the record carries its
// default, which validate accepts without an integrated revision.
Record integrationRecord(std::string generationId = "gen-1",
                         std::string createdAt = "2026-01-02T03:04:05.000Z") {
  return Record{
      .organizationId = "org-1",
      .projectId = "project-1",
      .repositoryId = "repo-1",
      .laneId = "lane-1",
      .generationId = std::move(generationId),
      .scopeRevision = 3,
      .hostId = "host-1",
      .authorizationId = "auth-1",
      .candidateReadyId = "ready-1",
      .checkpointId = "checkpoint-1",
      .candidateRevision = kCandidate,
      .candidateBaseRevision = kBase,
      .currentDefaultBranchRevision = kCurrent,
      .commitMessage = "Integrate Main Chat",
      .commitTimestampIso8601 = "2026-01-02T03:04:05.000Z",
      .createdAtIso8601 = std::move(createdAt),
  };
}

// Copies the ids from the record so that project, repository and record agree with one another.
// Validation refuses the context if any of the tested links differ, or if the provider is not
// "local", so callers that want other ids must set them before calling this.
Record withLocalContext(Record record) {
  RivuFoundationProject project;
  project.id = record.projectId;
  project.organizationId = record.organizationId;
  project.repositoryId = record.repositoryId;
  project.name = "Project";
  project.defaultBranch = "main";
  RivuRepository repository;
  repository.id = record.repositoryId;
  repository.organizationId = record.organizationId;
  repository.name = "repo";
  repository.sourceControlProvider = "local";
  record.project = project;
  record.repository = repository;
  return record;
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own
// directory and no records left by another.
class LocalIntegrationStoreTest : public ::testing::Test {
 protected:
  std::string root() const { return m_dir.path().string(); }
  // The layout is spelled out by hand rather than taken from recordFile, so a change of layout in
  // the store makes these tests fail. It covers org-1 and project-1 only; records of another
  // project land in a sibling folder.
  std::filesystem::path folder() const {
    return m_dir.path() / "main_chat_recovery/local_integrations/org-1/project-1";
  }

  test::TempDir m_dir;
  Store m_store;
};

TEST_F(LocalIntegrationStoreTest, ARecordRoundTripsThroughItsFileInKeyOrder) {
  const Record record =
      withLocalContext(integrationRecord()).copyWith("integratedLocally", kIntegrated, {{"merge"}});
  m_store.write(root(), record);

  const std::string text = test::readFile(folder() / "gen-1.json");
  // The 22 characters are the brace, the newline, two spaces, the quoted 13-letter key (15), the
  // colon, the space and the digit. Together they pin the two-space indent and the version as the
  // first key.
  EXPECT_EQ(text.substr(0, 22), "{\n  \"schemaVersion\": 1");
  EXPECT_NE(text.back(), '\n');
  const Value map = Value::parse(text);
  std::vector<std::string> keys;
  for (const auto& item : map.items()) keys.push_back(item.key());
  EXPECT_THAT(keys, ::testing::ElementsAre(
                        "schemaVersion", "organizationId", "projectId", "repositoryId", "laneId",
                        "generationId", "scopeRevision", "hostId", "authorizationId",
                        "candidateReadyId", "checkpointId", "candidateRevision",
                        "candidateBaseRevision", "currentDefaultBranchRevision", "commitMessage",
                        "commitTimestampIso8601", "createdAtIso8601", "state", "project",
                        "repository", "integratedRevision", "integrationStepKeys"));

  // The blanks around the generation id are deliberate: the lookup trims them and still finds
  // gen-1.json.
  const std::optional<Record> read = m_store.read(root(), " gen-1 ", "org-1", "project-1");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->toMap(), record.toMap());
  EXPECT_EQ(read->project->defaultBranch, std::optional<std::string>("main"));
  EXPECT_EQ(read->repository->sourceControlProvider, "local");
}

TEST_F(LocalIntegrationStoreTest, ValidationNamesTheFirstFault) {
  // Each case starts from a valid record, breaks it through spoil and names the exact message
  // expected, so a fault reported under the wrong heading also fails.
  struct Case {
    const char* name;
    std::function<void(Record&)> spoil;
    const char* message;
  };
  const char* incomplete = "The Main Chat local integration recovery record is incomplete.";
  const char* context = "The Main Chat local integration recovery context is invalid.";
  const char* revision = "A Main Chat local integration revision is invalid.";
  // Identifiers are checked in a fixed order and the first bad one is reported: with hostId "a b"
  // and authorizationId "..", the message names hostId. Revisions are not trimmed, unlike the ids
  // in a file lookup, so one leading blank is enough for refusal.
  const std::vector<Case> cases = {
      {"organization", [](Record& r) { r.organizationId = "org/1"; },
       "organizationId is invalid for Main Chat local integration recovery."},
      {"lane", [](Record& r) { r.laneId = ""; },
       "laneId is invalid for Main Chat local integration recovery."},
      {"checkpoint", [](Record& r) { r.checkpointId = std::string(201, 'x'); },
       "checkpointId is invalid for Main Chat local integration recovery."},
      {"both bad, first named", [](Record& r) { r.hostId = "a b", r.authorizationId = ".."; },
       "hostId is invalid for Main Chat local integration recovery."},
      {"upper-case revision", [](Record& r) { r.candidateRevision = std::string(40, 'A'); },
       revision},
      {"revision with blanks", [](Record& r) { r.candidateBaseRevision = " " + kBase; }, revision},
      {"abbreviated revision", [](Record& r) { r.currentDefaultBranchRevision = "abc1234"; },
       revision},
      {"bad integrated revision", [](Record& r) { r.integratedRevision = "HEAD"; }, revision},
      {"scope revision", [](Record& r) { r.scopeRevision = 0; }, incomplete},
      {"commit time", [](Record& r) { r.commitTimestampIso8601 = "yesterday"; }, incomplete},
      {"creation time", [](Record& r) { r.createdAtIso8601 = ""; }, incomplete},
      {"blank message", [](Record& r) { r.commitMessage = "  "; }, incomplete},
      {"unknown state", [](Record& r) { r.state = "merged"; }, incomplete},
      {"integrated without revision", [](Record& r) { r.state = "integratedLocally"; }, incomplete},
      {"project without repository", [](Record& r) { r.repository.reset(); }, context},
      {"repository of a code host",
       [](Record& r) { r.repository->sourceControlProvider = "github"; }, context},
      {"project of another repository", [](Record& r) { r.project->repositoryId = "repo-2"; },
       context},
      {"repository of another organization",
       [](Record& r) { r.repository->organizationId = "org-2"; }, context},
  };
  // The project and repository are optional as a pair: a record with both or with neither is
  // valid, while the table above holds one with the project alone and expects a refusal.
  EXPECT_NO_THROW(Store::validate(withLocalContext(integrationRecord())));
  EXPECT_NO_THROW(Store::validate(integrationRecord()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy for each case keeps one spoiled field from leaking into the next.
    Record record = withLocalContext(integrationRecord());
    c.spoil(record);
    EXPECT_THAT([&] { Store::validate(record); }, ThrowsCode("agent_state", c.message));
    // Writing must fail with the same message as validating, which shows that write runs the same
    // checks itself and callers need not validate first.
    EXPECT_THAT([&] { m_store.write(root(), record); }, ThrowsCode("agent_state", c.message));
  }
  // No folder exists after all those refused writes, so the checks come before anything is created
  // on disk.
  EXPECT_FALSE(std::filesystem::exists(folder()));
}

TEST_F(LocalIntegrationStoreTest, TheFilePathRefusesABadRootOrIdentifier) {
  const char* badRoot = "The Application Support recovery root is invalid.";
  EXPECT_THAT([] { Store::recordFile("relative/root", "g", "o", "p"); },
              ThrowsCode("agent_state", badRoot));
  // The explicit length of 7 keeps the embedded NUL and the x after it. Without it the string
  // would end at the NUL and become "/root", which is a valid root.
  EXPECT_THAT([] { Store::recordFile(std::string("/root\0x", 7), "g", "o", "p"); },
              ThrowsCode("agent_state", badRoot));
  EXPECT_THAT([] { Store::recordFile("/root", "../g", "o", "p"); },
              ThrowsCode("agent_state",
                         "generationId is invalid for Main Chat local integration recovery."));
  EXPECT_THAT(
      [] { Store::recordFile("/root", "g", "o", "p/q"); },
      ThrowsCode("agent_state", "projectId is invalid for Main Chat local integration recovery."));
  // Both the root and the generation id are trimmed before the path is built.
  EXPECT_EQ(Store::recordFile(" /root ", " g ", "o", "p"),
            std::filesystem::path("/root/main_chat_recovery/local_integrations/o/p/g.json"));
}

TEST_F(LocalIntegrationStoreTest, TheStateMayMoveOnButTheIntentMayNotChange) {
  const char* different = "A different Main Chat local integration intent already exists.";
  const Record authorized = withLocalContext(integrationRecord());
  m_store.write(root(), authorized);
  // The same intent may be written again with a new state, an integrated revision and step keys;
  // these are progress, not part of what must stay equal.
  const Record integrated = authorized.copyWith("integratedLocally", kIntegrated, {{"commit"}});
  m_store.write(root(), integrated);
  m_store.write(root(), integrated.copyWith("rolledBackLocally"));

  Record otherCandidate = authorized;
  otherCandidate.candidateRevision = std::string(40, 'e');
  EXPECT_THAT([&] { m_store.write(root(), otherCandidate); }, ThrowsCode("agent_state", different));
  // kCandidate is a well-formed revision, so this passes validation and is refused only by
  // comparison with the stored file, which already holds kIntegrated.
  EXPECT_THAT([&] { m_store.write(root(), integrated.copyWith("integratedLocally", kCandidate)); },
              ThrowsCode("agent_state", different));
  // The embedded project counts as part of the intent, down to its display name.
  Record otherProjectName = authorized;
  otherProjectName.project->name = "Renamed";
  EXPECT_THAT([&] { m_store.write(root(), otherProjectName); },
              ThrowsCode("agent_state", different));
  EXPECT_THAT([&] { m_store.remove(root(), otherCandidate); },
              ThrowsCode("agent_state", different));

  // A refused write keeps the record that was there.
  const std::optional<Record> kept = m_store.read(root(), "gen-1", "org-1", "project-1");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->state, "rolledBackLocally");
  // The last write named only a state, so this shows that copyWith carries the earlier integrated
  // revision along.
  EXPECT_EQ(kept->integratedRevision, std::optional<std::string>(kIntegrated));

  // The record passed in still has the first state and no integrated revision, while the file is
  // rolled back. Removal therefore compares the intent and ignores progress, so a caller may use
  // the record it began with.
  m_store.remove(root(), authorized);
  EXPECT_FALSE(std::filesystem::exists(folder() / "gen-1.json"));
  EXPECT_FALSE(m_store.read(root(), "gen-1", "org-1", "project-1").has_value());
  // Removing a record that is already gone does nothing, so a removal can be repeated.
  EXPECT_NO_THROW(m_store.remove(root(), authorized));
}

TEST_F(LocalIntegrationStoreTest, AFileThatIsNotARecordOfThisSchemaIsRefused) {
  const char* invalid = "The Main Chat local integration recovery record is invalid.";
  Value noVersion = integrationRecord().toMap();
  noVersion.erase("schemaVersion");
  Value nextVersion = integrationRecord().toMap();
  nextVersion["schemaVersion"] = 2;
  Value wrongType = integrationRecord().toMap();
  wrongType["laneId"] = 7;
  // The two literals are wrapped in std::string because the elements of a braced list in a
  // range-for must all have one type.
  for (const std::string& content :
       {noVersion.dump(), nextVersion.dump(), std::string("[1, 2]"), std::string("{not json")}) {
    SCOPED_TRACE(content);
    test::writeFile(folder() / "gen-1.json", content);
    EXPECT_THAT([&] { m_store.read(root(), "gen-1", "org-1", "project-1"); },
                ThrowsCode("agent_state", invalid));
  }
  // Kept out of the loop because only the error type is pinned here, not the message: the version
  // is right, but laneId holds a number.
  test::writeFile(folder() / "gen-1.json", wrongType.dump());
  EXPECT_THROW(m_store.read(root(), "gen-1", "org-1", "project-1"), Error);

  // A record filed under another generation's name.
  test::writeFile(folder() / "gen-2.json", Store::encode(integrationRecord("gen-1")));
  EXPECT_THAT(
      [&] { m_store.read(root(), "gen-2", "org-1", "project-1"); },
      ThrowsCode("agent_state", "The Main Chat local integration recovery identity is invalid."));
}

// Adds what pendingRecords needs: a root found through the environment, the identity of this host
// and a log whose entries can be inspected.
class LocalIntegrationListingTest : public LocalIntegrationStoreTest {
 protected:
  void SetUp() override { m_environment.set("TREVIX_RIVU_APPLICATION_SUPPORT_DIRECTORY", root()); }
  std::vector<std::string> listedGenerations() {
    std::vector<std::string> generations;
    for (const Record& record : m_listingStore.pendingRecords(m_identity)) {
      generations.push_back(record.generationId);
    }
    return generations;
  }

  // Declaration order matters below: the log is built from the clock and the sink, and the store
  // keeps company with the log's address, so each must be declared after what it uses.
  test::ScopedEnvironment m_environment;
  ManualClock m_clock;
  std::shared_ptr<MemoryLogSink> m_sink = std::make_shared<MemoryLogSink>();
  DebugLog m_log{m_clock, m_sink};
  Store m_listingStore{&m_log};
  RivuHostLaunchIdentity m_identity{"host-1", "session-1", "proof-1"};
};

TEST_F(LocalIntegrationListingTest, TheListingReadsTheOverriddenRootOldestFirst) {
  // With nothing written yet the listing is empty and does not throw.
  EXPECT_TRUE(listedGenerations().empty());
  // Written out of order, and with names chosen so that sorting by name would give early, late,
  // middle. Only ordering by creation time, across both projects, gives early, middle, late.
  m_store.write(root(), integrationRecord("gen-late", "2026-03-01T00:00:00.000Z"));
  m_store.write(root(), integrationRecord("gen-early", "2026-01-01T00:00:00.000Z"));
  Record otherProject = integrationRecord("gen-middle", "2026-02-01T00:00:00.000Z");
  otherProject.projectId = "project-2";
  m_store.write(root(), otherProject);
  // A write that died before its rename leaves only this behind.
  test::writeFile(folder() / "gen-dead.json.writing", "{\"schemaVer");

  EXPECT_THAT(listedGenerations(), ::testing::ElementsAre("gen-early", "gen-middle", "gen-late"));
  // The leftover is neither listed, renamed nor logged.
  EXPECT_TRUE(std::filesystem::exists(folder() / "gen-dead.json.writing"));
  EXPECT_TRUE(m_sink->entries().empty());
}

TEST_F(LocalIntegrationListingTest, AForeignOrBrokenRecordIsSetAsideAndTheOthersStillListed) {
  m_store.write(root(), integrationRecord("gen-good"));
  Record foreign = integrationRecord("gen-foreign");
  // Writing does not compare the host, so this record is stored normally. Only the listing, which
  // knows the identity is host-1, turns it away.
  foreign.hostId = "host-2";
  m_store.write(root(), foreign);
  // The version is right but all other fields are absent, so the file gets past a version check
  // and still cannot become a record.
  test::writeFile(folder() / "gen-broken.json", "{\"schemaVersion\": 1}");

  EXPECT_THAT(listedGenerations(), ::testing::ElementsAre("gen-good"));
  EXPECT_FALSE(std::filesystem::exists(folder() / "gen-foreign.json"));
  EXPECT_TRUE(std::filesystem::exists(folder() / "gen-foreign.json.quarantined"));
  EXPECT_TRUE(std::filesystem::exists(folder() / "gen-broken.json.quarantined"));
  const std::vector<std::string> lines = m_sink->lines();
  EXPECT_THAT(lines, ::testing::Contains(::testing::HasSubstr("belongs to another Mac")));

  // Set aside once, the records are not read again; a later one of the same name keeps both.
  m_sink->clear();
  EXPECT_THAT(listedGenerations(), ::testing::ElementsAre("gen-good"));
  EXPECT_TRUE(m_sink->entries().empty());
  // The first set-aside freed the original name, so this write meets no existing record. The next
  // listing finds the .quarantined name taken and adds -2 instead of overwriting it.
  m_store.write(root(), foreign);
  EXPECT_THAT(listedGenerations(), ::testing::ElementsAre("gen-good"));
  EXPECT_TRUE(std::filesystem::exists(folder() / "gen-foreign.json.quarantined-2"));
}

TEST_F(LocalIntegrationListingTest, NoHomeAndNoOverrideCannotResolveTheRoot) {
  // Both variables have to go, since HOME would otherwise still offer a way to find the root. The
  // listing then throws rather than returning an empty list, which would look like having no
  // pending work.
  m_environment.unset("TREVIX_RIVU_APPLICATION_SUPPORT_DIRECTORY");
  m_environment.unset("HOME");
  EXPECT_THAT([&] { m_listingStore.pendingRecords(m_identity); },
              ThrowsCode("agent_state", "Trevix Rivu cannot resolve Application Support."));
}

}  // namespace local_integration_store_test
}  // namespace trevix

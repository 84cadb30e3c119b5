/*
 * Exercises the store that keeps one JSON file per run for a local integration still in progress.
 * Most tests start from pendingRecord(), alter it, and compare the result with an exact error code
 * and message or with what is left on disk. Reads and writes name a root folder directly, while
 * the listing and deleteResolved() find their roots through an environment variable that the
 * fixture points at a temporary folder. Files the store would refuse to write are placed with
 * writeFileAtomically instead.
 */
#include "agents/runs/foundation_pending_local_integration_store_impl.h"

#include "agents/runs/foundation_delivery_actions.h"
#include "base/files.h"
#include "base/value.h"
#include "platform/host/rivu_host_launch_identity.h"
#include "platform/scoped_environment.h"
#include "support/error_matchers.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace trevix {
namespace pending_local_integration_store_test {

using test::ThrowsCode;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Record = FoundationPendingLocalIntegration;
using Store = FoundationPendingLocalIntegrationStoreImpl;

// Revisions are lowercase hexadecimal strings. kCurrent has 64 digits and the others 40, so a
// record built below carries both accepted lengths at once; 41 digits are refused.
const std::string kCandidate(40, 'a');
const std::string kBase(40, 'b');
const std::string kCurrent(64, 'c');
const std::string kIntegrated(40, 'd');
const std::string kOtherIntegrated(40, 'e');

Value deployAction() {
  return Value{{"id", "deploy"}, {"command", {"/bin/echo", "deploy"}}};
}

// The run id is fixed at run-1, the default of pendingRecord(). Passing another revision or an
// altered action gives a receipt that is well formed in itself and is refused for that one
// difference.
Value receiptFor(const std::string& revision, const Value& action = deployAction()) {
  return Value{{"actionId", action.at("id")},
               {"runId", "run-1"},
               {"revision", revision},
               {"verified", true},
               {"manifestActionDigest", FoundationDeliveryActions::manifestActionDigest(action)}};
}

// An intent as it stands before the squash: integrated revision, receipts, required ids and action
// catalog stay unset, and that already passes validation. Designated initializers must follow the
// order in which the struct declares its fields, so a new field goes in at its matching place.
Record pendingRecord(std::string runId = "run-1", std::string hostId = "host-1") {
  return Record{
      .organizationId = "org-1",
      .projectId = "project-1",
      .repositoryId = "repo-1",
      .runId = std::move(runId),
      .ticketId = "ticket-1",
      .hostId = std::move(hostId),
      .authorizationId = "auth-1",
      .authorizationFence = 4,
      .validationId = "validation-1",
      .validationDigest = "digest-1",
      .validatedAtIso8601 = "2026-01-02T03:04:05.000Z",
      .checkpointId = "checkpoint-1",
      .candidateRevision = kCandidate,
      .candidateBaseRevision = kBase,
      .currentDefaultBranchRevision = kCurrent,
      .defaultBranch = "main",
      .commitMessage = "Ticket 1: the change",
      .commitTimestampIso8601 = "2026-01-02T03:04:06.000Z",
      .recordIdempotencyKey = "local-integration:auth-1",
      .createdAtIso8601 = "2026-01-02T03:04:07.000Z",
  };
}

// Uses one revision for the integration and the delivery, because validation refuses a completed
// delivery that names a different one. Receipts are left to the caller, so an empty array gives a
// record that claims completion with nothing verified.
Record delivered(Record record, Value receipts) {
  return record.copyWith(kIntegrated, {"build"}, kIntegrated, kIntegrated, std::move(receipts));
}

class PendingLocalIntegrationStoreTest : public ::testing::Test {
 protected:
  // pendingRecords() and deleteResolved() receive an identity and no path, so this variable is
  // what leads them to the temporary folder. It must be set before either is called.
  void SetUp() override {
    m_environment.set("TREVIX_RIVU_APPLICATION_SUPPORT_DIRECTORY", support());
  }

  std::string support() const { return m_dir.path().string(); }
  // Workspace roots lie below support(), and the listing searches them as well as support()
  // itself. The same run can therefore be stored under more than one root.
  std::string workspace(const std::string& id = "ws-1") const {
    return (m_dir.path() / "workspaces" / id).string();
  }
  std::filesystem::path fileOf(const std::string& root, const std::string& runId = "run-1") const {
    return Store::recordFile(root, "org-1", runId);
  }

  test::TempDir m_dir;
  test::ScopedEnvironment m_environment;
  Store m_store;
  RivuHostLaunchIdentity m_identity{"host-1", "session-1", "proof-1"};
};

TEST_F(PendingLocalIntegrationStoreTest, TheFileIsIndentedJsonInKeyOrderWithoutAFinalLineBreak) {
  Record record = pendingRecord();
  record.requiredDeliveryActionIds = std::vector<std::string>{"deploy"};
  record.configuredDeliveryActions = Value::array({deployAction()});
  m_store.write(workspace(), record);

  const std::filesystem::path file = fileOf(workspace());
  EXPECT_EQ(file,
            m_dir.path() / "workspaces/ws-1/run_recovery/local_integrations/org-1/run-1.json");
  const std::string text = readRegularFile(file);
  // Key order is the record's own, not alphabetical: requiredDeliveryActionIds comes first,
  // schemaVersion stands directly before organizationId, and validationStepKeys closes the object.
  EXPECT_THAT(text, StartsWith("{\n  \"requiredDeliveryActionIds\": [\n    \"deploy\"\n  ],\n"));
  EXPECT_THAT(text, HasSubstr("\"schemaVersion\": 1,\n  \"organizationId\": \"org-1\""));
  EXPECT_THAT(text, HasSubstr("\"validationStepKeys\": []\n}"));
  EXPECT_EQ(text.back(), '}');
  // Nothing but the record is left beside it.
  EXPECT_EQ(listFolder(file.parent_path()).size(), 1u);

  // The padded organization id still finds the file, so it is trimmed before the path is built. A
  // run without a file gives an empty optional, not an error.
  const std::optional<Record> read = m_store.read(workspace(), " org-1 ", "run-1");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->toMap(), record.toMap());
  EXPECT_FALSE(m_store.read(workspace(), "org-1", "run-2"));
}

TEST_F(PendingLocalIntegrationStoreTest, ValidationRefusesEachBrokenRuleWithItsMessage) {
  struct Case {
    const char* name;
    std::function<void(Record&)> change;
    std::string message;
  };
  const std::string tooLong(121, 'a');
  const std::vector<Case> cases = {
      {"identifier", [](Record& r) { r.ticketId = "ticket/1"; },
       "ticketId is invalid for local integration recovery."},
      {"long identifier", [](Record& r) { r.hostId = std::string(161, 'h'); },
       "hostId is invalid for local integration recovery."},
      {"upper-case revision", [](Record& r) { r.candidateRevision = std::string(40, 'A'); },
       "A local integration revision is invalid."},
      {"41 digits", [](Record& r) { r.candidateBaseRevision = std::string(41, 'b'); },
       "A local integration revision is invalid."},
      {"padded revision", [](Record& r) { r.integratedRevision = " " + kIntegrated; },
       "A local integration revision is invalid."},
      {"no digest", [](Record& r) { r.validationDigest = "  "; },
       "The local integration recovery record is incomplete."},
      {"fence zero", [](Record& r) { r.authorizationFence = 0; },
       "The local integration recovery record is incomplete."},
      {"bad date", [](Record& r) { r.createdAtIso8601 = "yesterday"; },
       "The local integration recovery record is incomplete."},
      {"no key", [](Record& r) { r.recordIdempotencyKey = ""; },
       "The local integration recovery record is incomplete."},
      {"completed elsewhere",
       [](Record& r) {
         r.integratedRevision = kIntegrated;
         r.deliveryCompletedRevision = kOtherIntegrated;
       },
       "Delivery must confirm this exact local integration."},
      {"21 required ids",
       [](Record& r) { r.requiredDeliveryActionIds = std::vector<std::string>(21, "deploy"); },
       "The required local delivery action identifiers are invalid."},
      {"121-character id",
       [&](Record& r) { r.requiredDeliveryActionIds = std::vector<std::string>{tooLong}; },
       "The required local delivery action identifiers are invalid."},
      {"required id not configured",
       [](Record& r) {
         // The catalog holds deploy alone, so upload is the id the message names. Without a
         // catalog this check does not apply, as the last case shows with its required deploy.
         r.requiredDeliveryActionIds = std::vector<std::string>{"upload"};
         r.configuredDeliveryActions = Value::array({deployAction()});
       },
       "Required delivery actions are not configured: upload. Configure them in "
       "trevix_rivu_delivery.json before completing this ticket."},
      {"receipt of another revision",
       [](Record& r) { r = delivered(r, Value::array({receiptFor(kOtherIntegrated)})); },
       "A local delivery receipt does not match this integration."},
      {"receipt of a changed definition",
       [](Record& r) {
         // The record needs a catalog here, for the receipt's digest to be compared with. Id, run
         // and revision still match; the added description alone changes the digest.
         r.configuredDeliveryActions = Value::array({deployAction()});
         Value changed = deployAction();
         changed["description"] = "changed";
         r = delivered(r, Value::array({receiptFor(kIntegrated, changed)}));
       },
       "A local delivery receipt does not match this integration."},
      {"repeated receipt",
       [](Record& r) {
         r = delivered(r, Value::array({receiptFor(kIntegrated), receiptFor(kIntegrated)}));
       },
       "A local delivery receipt does not match this integration."},
      {"completed without the required receipt",
       [](Record& r) {
         // An empty receipt list is accepted for a record without required ids, which the rewrite
         // test relies on. Here deploy is required and delivery is marked complete, so the missing
         // receipt is an error.
         r.requiredDeliveryActionIds = std::vector<std::string>{"deploy"};
         r = delivered(r, Value::array());
       },
       "Required local delivery actions are not yet verified."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record record = pendingRecord();
    c.change(record);
    EXPECT_THAT([&] { m_store.write(workspace(), record); },
                ThrowsCode("invalid_state", c.message));
    // Validation comes before the file is created, so a refused record leaves nothing behind. The
    // cases share one path, and a leftover file would affect the next case.
    EXPECT_EQ(entryKind(fileOf(workspace())), EntryKind::Missing);
  }

  // The limits are inclusive: 20 ids of 120 characters pass, where 21 ids or 121 characters fail.
  // The ids are the same string 20 times, so repeats are accepted too.
  Record twenty = pendingRecord();
  twenty.requiredDeliveryActionIds = std::vector<std::string>(20, std::string(120, 'a'));
  EXPECT_NO_THROW(Store::validate(twenty));
  EXPECT_NO_THROW(
      Store::validate(delivered(pendingRecord(), Value::array({receiptFor(kIntegrated)}))));
}

TEST_F(PendingLocalIntegrationStoreTest, DecodingRefusesFilesThatAreNoRecordOfThisSchema) {
  const std::filesystem::path file = fileOf(workspace());
  std::filesystem::create_directories(file.parent_path());
  Value newer = pendingRecord().toMap();
  newer["schemaVersion"] = 2;
  // A wrong element type is reported as format_error, whereas a wrong overall shape or schema
  // version gives invalid_state.
  Value mistyped = pendingRecord().toMap();
  mistyped["deliveryReceipts"] = Value::array({"not an object"});
  for (const auto& [content, code, message] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"[1, 2]", "invalid_state", "The local integration recovery record is invalid."},
           {newer.dump(), "invalid_state", "The local integration recovery record is invalid."},
           {mistyped.dump(), "format_error", "The local delivery recovery data is invalid."}}) {
    SCOPED_TRACE(content);
    writeFileAtomically(file, content, ".test");
    EXPECT_THAT([&] { m_store.read(workspace(), "org-1", "run-1"); }, ThrowsCode(code, message));
  }
  // A valid record of run-1 stored under the name of run-2. The identity inside is compared with
  // the one asked for, so a misplaced file cannot pass for another run.
  writeFileAtomically(fileOf(workspace(), "run-2"), pendingRecord().encode(), ".test");
  EXPECT_THAT([&] { m_store.read(workspace(), "org-1", "run-2"); },
              ThrowsCode("invalid_state", "The local integration recovery identity is invalid."));
}

TEST_F(PendingLocalIntegrationStoreTest, ARewriteKeepsTheIntentAndOnlyAddsWhatMayChange) {
  const Record intent = pendingRecord();
  m_store.write(workspace(), intent);
  // The same intent again, then the squash and the delivery.
  m_store.write(workspace(), intent);
  const Record squashed = intent.copyWith(kIntegrated, {"build", "test"});
  m_store.write(workspace(), squashed);
  const Record first = delivered(squashed, Value::array({receiptFor(kIntegrated)}));
  m_store.write(workspace(), first);
  const std::string stored = readRegularFile(fileOf(workspace()));

  struct Case {
    const char* name;
    Record next;
    std::string message;
  };
  Record otherMessage = first;
  otherMessage.commitMessage = "Another message";
  // The fields that name the revision move together. With integratedRevision changed alone,
  // validation would already fail on the delivery mismatch and the comparison with the stored file
  // would not be reached.
  Record otherRevision = first;
  otherRevision.integratedRevision = kOtherIntegrated;
  otherRevision.deliveryCompletedRevision = kOtherIntegrated;
  otherRevision.deliveryExecutedRevision = kOtherIntegrated;
  otherRevision.deliveryReceipts = Value::array({receiptFor(kOtherIntegrated)});
  // The record with fewer receipts is valid by itself, having no required ids. It is refused
  // because the stored file already holds one receipt.
  const std::vector<Case> cases = {
      {"message", otherMessage,
       "A different local integration recovery intent already exists (commitMessage)."},
      {"fewer receipts", delivered(squashed, Value::array()),
       "Verified local delivery receipts cannot be removed."},
      {"integrated revision", otherRevision,
       "A different local integration recovery intent already exists ()."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { m_store.write(workspace(), c.next); },
                ThrowsCode("invalid_state", c.message));
    EXPECT_EQ(readRegularFile(fileOf(workspace())), stored);
  }
  // remove() compares the given record with the stored one, as write() does, so a caller holding a
  // different intent cannot delete the file.
  EXPECT_THAT([&] { m_store.remove(workspace(), otherMessage); },
              ThrowsCode("invalid_state", HasSubstr("(commitMessage)")));
  m_store.remove(workspace(), first);
  EXPECT_EQ(entryKind(fileOf(workspace())), EntryKind::Missing);
}

TEST_F(PendingLocalIntegrationStoreTest, ACatalogMayBeAddedOnceAndThenNeverChanges) {
  Record record = pendingRecord();
  // A fence of 0 is refused but an absent one is valid, which lets a later write fill it in with
  // 7.
  record.authorizationFence.reset();
  m_store.write(workspace(), record);
  record.configuredDeliveryActions = Value::array({deployAction()});
  record.authorizationFence = 7;
  m_store.write(workspace(), record);

  Value changed = deployAction();
  changed["command"] = Value::array({"/bin/echo", "other"});
  // Catalog and fence now both differ from the file, with 8 against the stored 7, and the message
  // lists both fields together.
  record.configuredDeliveryActions = Value::array({changed});
  record.authorizationFence = 8;
  EXPECT_THAT([&] { m_store.write(workspace(), record); },
              ThrowsCode("invalid_state",
                         "A different local integration recovery intent already exists "
                         "(configuredDeliveryActions, authorizationFence)."));
}

TEST_F(PendingLocalIntegrationStoreTest,
       TheListingTakesEachRunOnceAndFailsOnConflictOrForeignRecords) {
  // run-1 is stored under two roots with equal content, so three files yield two records.
  m_store.write(support(), pendingRecord());
  m_store.write(workspace(), pendingRecord());
  m_store.write(workspace("ws-2"), pendingRecord("run-2"));
  const std::vector<Record> records = m_store.pendingRecords(m_identity);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].runId, "run-1");
  EXPECT_EQ(records[1].runId, "run-2");

  Record other = pendingRecord();
  other.commitMessage = "Another message";
  // Goes around the store, because write() would refuse a second intent over the file in this
  // workspace. The copies under support() and ws-1 now disagree.
  writeFileAtomically(fileOf(workspace()), other.encode(), ".test");
  EXPECT_THAT([&] { m_store.pendingRecords(m_identity); },
              ThrowsCode("invalid_state",
                         "Conflicting local integration recovery records were found for "
                         "org-1/run-1."));
  EXPECT_THAT([&] { m_store.deleteResolved(m_identity, "org-1", "run-1"); },
              ThrowsCode("invalid_state", HasSubstr("Conflicting")));

  writeFileAtomically(fileOf(workspace()), pendingRecord().encode(), ".test");
  // write() is given no launch identity and accepts a record of host-2. The host is checked when
  // records are listed or deleted.
  m_store.write(workspace("ws-3"), pendingRecord("run-3", "host-2"));
  EXPECT_THAT(
      [&] { m_store.pendingRecords(m_identity); },
      ThrowsCode("invalid_state", "A local integration recovery record belongs to another Mac."));
  EXPECT_THAT([&] { m_store.deleteResolved(m_identity, "org-1", "run-3"); },
              ThrowsCode("invalid_state", "The resolved local integration identity is invalid."));

  // Both copies of a resolved run go; the others stay.
  m_store.deleteResolved(m_identity, "org-1", "run-1");
  EXPECT_EQ(entryKind(fileOf(support())), EntryKind::Missing);
  EXPECT_EQ(entryKind(fileOf(workspace())), EntryKind::Missing);
  EXPECT_EQ(entryKind(fileOf(workspace("ws-2"), "run-2")), EntryKind::File);
}

TEST_F(PendingLocalIntegrationStoreTest, ACorruptRecordHoldsBackItsOwnRunAlone) {
  m_store.write(workspace(), pendingRecord());
  m_store.write(workspace(), pendingRecord("run-2"));
  const std::filesystem::path corrupt = fileOf(workspace("ws-2"), "run-3");
  std::filesystem::create_directories(corrupt.parent_path());
  // The JSON breaks off before the run id's value, so the run-3 and org-1 reported below come from
  // the file's path.
  writeFileAtomically(corrupt, "{\"schemaVersion\": 1, \"runId\": ", ".test");
  // A good copy of a run beside a broken one holds that run back too.
  std::filesystem::create_directories(fileOf(workspace("ws-3")).parent_path());
  writeFileAtomically(fileOf(workspace("ws-3"), "run-2"), "[]", ".test");

  // One unreadable file makes this call throw, although run-1 is sound.
  EXPECT_THAT([&] { m_store.pendingRecords(m_identity); }, ThrowsCode("invalid_json"));

  // Returns normally and carries each error as data: three runs on disk give one record and two
  // failures.
  const FoundationPendingLocalIntegrationListing listing = m_store.pendingRecordListing(m_identity);
  ASSERT_EQ(listing.records.size(), 1u);
  EXPECT_EQ(listing.records[0].runId, "run-1");
  ASSERT_EQ(listing.failures.size(), 2u);
  EXPECT_EQ(listing.failures[0].file, corrupt);
  EXPECT_EQ(listing.failures[0].organizationId, "org-1");
  EXPECT_EQ(listing.failures[0].runId, "run-3");
  EXPECT_THAT([&] { std::rethrow_exception(listing.failures[0].error); },
              ThrowsCode("invalid_json"));
  EXPECT_EQ(listing.failures[1].runId, "run-2");
  EXPECT_THAT([&] { std::rethrow_exception(listing.failures[1].error); },
              ThrowsCode("invalid_state", "The local integration recovery record is invalid."));
  // The files stay where they are for a person to look at.
  EXPECT_EQ(entryKind(corrupt), EntryKind::File);
}

TEST_F(PendingLocalIntegrationStoreTest, RootsAndHomesMustBeUsable) {
  EXPECT_THAT([&] { Store::recordFile("relative/root", "org-1", "run-1"); },
              ThrowsCode("invalid_state", "The Application Support recovery root is invalid."));
  // Identifiers become parts of the path. One like ../run could lead out of the organization's
  // folder, so it is refused here.
  EXPECT_THAT([&] { Store::recordFile("/root", "org-1", "../run"); },
              ThrowsCode("invalid_state", "runId is invalid for local integration recovery."));
  // Both variables are removed, since HOME could still supply a folder once the first is gone.
  m_environment.unset("TREVIX_RIVU_APPLICATION_SUPPORT_DIRECTORY");
  m_environment.unset("HOME");
  EXPECT_THAT([&] { m_store.pendingRecords(m_identity); },
              ThrowsCode("invalid_state", "Trevix Rivu cannot resolve Application Support."));
}

}  // namespace pending_local_integration_store_test
}  // namespace trevix

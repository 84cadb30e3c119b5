/*
 * Checks how a proposal action is turned into a map and back, and how a store keeps such entries
 * as one file per key in a folder per account. The record tests spoil one field at a time to fix
 * which values are rejected and which are tolerated. The store tests mix real writes with files
 * planted by hand, to imitate what an interrupted write or a stray file leaves behind. Every call
 * to store() makes a new object over the same folder and queue, so what is read back comes from
 * the disk.
 */
#include "gateway/workspace/rivu_proposal_action.h"
#include "gateway/workspace/rivu_proposal_action_store.h"

#include "base/async/serial_queue.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/value.h"
#include "support/error_matchers.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace trevix {
namespace {

using test::FailsWithCode;
using test::runTask;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A fresh valid record on each call, which the tests may change freely.
Value actionMap() {
  return Value{{"accountId", "u1"},
               {"organizationId", "o1"},
               {"projectId", "p1"},
               {"proposal", Value{{"id", "d1"}, {"conversationId", "project-p1"}}},
               {"approvalMode", "queue"},
               {"requestId", "proposal-v2-x-1"},
               {"failure", nullptr},
               {"resolvedStatus", nullptr},
               {"resolvedMode", nullptr}};
}

TEST(ProposalActionRecordTest, RoundTripsEveryKeyWithNullsForEmptyFields) {
  const RivuProposalAction action = RivuProposalAction::fromMap(actionMap());
  EXPECT_EQ(action.approvalMode, RivuPlanProposalApprovalMode::queue);
  EXPECT_FALSE(action.failure);
  // Comparing the dumps covers all keys at once, so a field lost or altered by a second pass
  // through the map would show.
  EXPECT_EQ(action.toMap().dump(), RivuProposalAction::fromMap(action.toMap()).toMap().dump());
  EXPECT_TRUE(action.toMap().at("failure").is_null());
  // The key is the hash of account, organization, project and proposal id joined by slashes, so
  // the same draft id in another project gets another key.
  EXPECT_EQ(action.key(), sha256Hex("u1/o1/p1/d1"));
}

TEST(ProposalActionRecordTest, ModesAndStatusesMustBeNamesWhileFailuresReadLeniently) {
  struct Case {
    const char* key;
    Value value;
    bool decodes;
  };
  // Names are case-sensitive, so "Queue" fails. A null approvalMode is allowed, while a null
  // requestId or organizationId is not. An unknown failure name is tolerated, but a failure that
  // is no text is rejected.
  const std::vector<Case> cases = {
      {"approvalMode", "Queue", false},
      {"approvalMode", nullptr, true},
      {"resolvedStatus", "done", false},
      {"resolvedStatus", "accepted", true},
      {"resolvedMode", 1, false},
      {"requestId", nullptr, false},
      {"proposal", "d1", false},
      {"organizationId", nullptr, false},
      {"failure", "no-such-failure", true},
      {"failure", 3, false},
  };
  for (const Case& c : cases) {
    Value map = actionMap();
    map[c.key] = c.value;
    if (c.decodes) {
      EXPECT_NO_THROW(RivuProposalAction::fromMap(map)) << c.key << " " << c.value.dump();
    } else {
      EXPECT_THAT([&] { RivuProposalAction::fromMap(map); }, test::ThrowsCode("invalid_record"))
          << c.key << " " << c.value.dump();
    }
  }
  // The unknown name does not get lost: it is read as RivuFailure::unknown, so the action still
  // counts as failed.
  Value unknown = actionMap();
  unknown["failure"] = "no-such-failure";
  EXPECT_EQ(RivuProposalAction::fromMap(unknown).failure, RivuFailure::unknown);
}

class ProposalActionStoreTest : public ::testing::Test {
 protected:
  RivuProposalActionStore store(const std::string& account = "u1") {
    return RivuProposalActionStore(account, root.path(), chain,
                                   [this](const std::string& line) { logged.push_back(line); });
  }
  void plant(const std::string& name, const std::string& text) {
    // An output stream does not create missing folders, and the store may not have written
    // anything yet. The temporary stream closes at the end of the next statement, so the text is
    // on disk before a read.
    std::filesystem::create_directories(store().accountFolder());
    std::ofstream(store().accountFolder() / name) << text;
  }

  test::TempDir root;
  std::shared_ptr<SerialQueue> chain = std::make_shared<SerialQueue>();
  std::vector<std::string> logged;
  const std::string a = sha256Hex("a");
  const std::string b = sha256Hex("b");
};

TEST_F(ProposalActionStoreTest, WritesCompactEntriesPerAccountAndRemovesThem) {
  // The second write to the same key replaces the first, so only {"n":2} is expected below.
  runTask(store().write(a, R"({"n":1})"));
  runTask(store().write(a, R"({"n":2})"));
  runTask(store("u2").write(b, R"({"n":3})"));
  EXPECT_EQ(store().accountFolder(), root.path() / "client_proposal_actions" / sha256Hex("u1"));
  EXPECT_EQ(readRegularFile(store().accountFolder() / (a + ".json")), R"({"n":2})");
  EXPECT_EQ(runTask(store().readAll()), (std::map<std::string, std::string>{{a, R"({"n":2})"}}));
  EXPECT_EQ(runTask(store("u2").readAll()),
            (std::map<std::string, std::string>{{b, R"({"n":3})"}}));

  // Removal has to take the pending file along with the entry; otherwise the next read would bring
  // {"n":4} back.
  plant(a + ".json.pending", R"({"n":4})");
  runTask(store().remove(a));
  EXPECT_TRUE(runTask(store().readAll()).empty());
  // An account without a folder reads as empty and does not fail.
  EXPECT_TRUE(runTask(store("nobody").readAll()).empty());
}

TEST_F(ProposalActionStoreTest, APendingWriteLeftByACrashIsReadUnlessTornOrSuperseded) {
  // Crashed between the flush and the rename: only the pending file is there.
  plant(a + ".json.pending", R"({"n":1})");
  // Both there: the entry wins. Torn: the older entry stays.
  plant(b + ".json", R"({"n":2})");
  // The text breaks off after the colon and is not valid JSON, so it must not replace the complete
  // entry beside it.
  plant(b + ".json.pending", R"({"n":)");
  const std::string c = sha256Hex("c");
  plant(c + ".json.pending", R"({"n":)");
  // The key c is absent: its only file is torn, and there is no older entry to fall back on.
  EXPECT_EQ(runTask(store().readAll()),
            (std::map<std::string, std::string>{{a, R"({"n":1})"}, {b, R"({"n":2})"}}));
}

TEST_F(ProposalActionStoreTest, FilesWithInvalidNamesAreSkippedAndLoggedNotFatal) {
  runTask(store().write(a, R"({"n":1})"));
  plant("ABC.json", "{}");
  plant("not-a-key.json.pending", "{}");
  plant("notes.txt", "ignored");
  EXPECT_EQ(runTask(store().readAll()), (std::map<std::string, std::string>{{a, R"({"n":1})"}}));
  // Exactly two lines are expected, in this order; notes.txt is passed over without a line.
  EXPECT_THAT(logged, ElementsAre(HasSubstr("ABC.json"), HasSubstr("not-a-key.json.pending")));
}

TEST_F(ProposalActionStoreTest, InvalidKeysFailBeforeTheFileSystemIsTouched) {
  // The three keys are a path leading out of the folder, a hash one character short at 63, and 64
  // characters in upper case.
  for (const std::string& key : {std::string("../x"), a.substr(1), std::string(64, 'A')}) {
    EXPECT_THAT(store().write(key, "{}"),
                FailsWithCode("format_error", "Invalid proposal journal identity."));
    EXPECT_THAT(store().remove(key), FailsWithCode("format_error"));
  }
  // Not even the journal's top folder was created, so the key is checked before any folder is
  // made.
  EXPECT_FALSE(std::filesystem::exists(root.path() / "client_proposal_actions"));
}

}  // namespace
}  // namespace trevix

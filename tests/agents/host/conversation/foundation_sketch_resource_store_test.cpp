/*
 * Checks that the messages and agent threads tied to a sketch are noted in receipt files, and that
 * a recovery pass cleans them up once the sketch is deleted. The tests write receipts through the
 * store, record deletions as documents in the fake foundation, and then run a pass whose callbacks
 * answer from those documents and list retired threads in `retired`. The last test reaches the
 * same cleanup through the scheduler and the gateway instead, with the fake client's archive list
 * as the evidence.
 */
#include "agents/host/conversation/foundation_sketch_resource_store_impl.h"

#include "agents/host/conversation/conversation_scheduler_fixture.h"
#include "agents/runtimes/agent_exceptions.h"
#include "support/error_matchers.h"
#include "support/run_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace trevix {
namespace sketch_resource_store_test {

using Store = FoundationSketchResourceStoreImpl;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Adapts the store's Future to the Task that runTask and the failure matcher are given here. A
// failed future rethrows at the co_await, so its error reaches the matcher unchanged.
QCoro::Task<void> awaitSketchWork(Future<void> work) {
  co_await work;
}

class SketchResourceStoreTest : public test::ConversationSchedulerFixture {
 protected:
  // The store goes into the fixture's `sketches` before makeScheduler() runs, so the scheduler can
  // be built on it. `chain` is set by its in-class initializer, so it already exists when this
  // body starts.
  SketchResourceStoreTest() {
    sketches = std::make_shared<Store>(cacheRoot(), chain);
    scheduler = makeScheduler();
  }

  // The organization and project are fixed here, in sketchFolder() and in remember(), so the three
  // must be changed together.
  std::filesystem::path attachmentFolder(const std::string& messageId) const {
    return cacheRoot() / "conversation-attachments" / "org-1" / "project-1" / messageId;
  }
  void cacheAttachment(const std::string& messageId) const {
    std::filesystem::create_directories(attachmentFolder(messageId));
    std::ofstream(attachmentFolder(messageId) / "image-1.png") << "bytes";
  }
  std::filesystem::path sketchFolder(const std::string& sketchId) const {
    return sketches->root() / "org-1" / "project-1" / sketchId;
  }
  // Returns the names as a set because directory order is unspecified. An absent folder also gives
  // an empty set, so an empty result alone does not tell whether the sketch's folder is there.
  std::set<std::string> receipts(const std::string& sketchId) const {
    std::set<std::string> names;
    if (!std::filesystem::exists(sketchFolder(sketchId))) return names;
    for (const auto& entry : std::filesystem::directory_iterator(sketchFolder(sketchId))) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
  // The message and the thread are independent: with only "m2" the sketch gets message-m2.json,
  // and with a null message but "claude" and "t-1" it gets thread-claude-t-1.json.
  void remember(const std::string& sketchId, std::optional<std::string> messageId,
                std::optional<std::string> provider = std::nullopt,
                std::optional<std::string> threadId = std::nullopt) {
    test::runTask(awaitSketchWork(
        sketches->remember("org-1", "project-1", sketchId, messageId, provider, threadId)));
  }
  // Only records the deletion. Receipts and attachment folders stay on disk until a recovery pass
  // sees the document.
  void deleteSketch(const std::string& sketchId) {
    foundation->documents["projects/project-1/sketchDeletions/" + sketchId] = Value::object();
  }

  // A pass as the store runs it, retiring threads into `retired` with the clients it knows.
  Store::Recovery recovery(bool legacy, std::set<std::string> providers = {"codex"}) {
    // `providers` is captured by value because the parameter ends with this call while the
    // callbacks run later. The lambdas are coroutines that read their captures from the closure,
    // so the Recovery has to outlive the tasks it starts.
    return Store::Recovery{
        .retireThread = [this, providers](std::string provider,
                                          std::string threadId) -> QCoro::Task<void> {
          if (!providers.contains(provider)) {
            throw AgentStateError("The sketch provider is unavailable.");
          }
          retired.push_back(provider + "/" + threadId);
          co_return;
        },
        .includeLegacyAttachments = legacy,
        .isSketchDeleted = [this](std::string, std::string,
                                  std::string sketchId) -> QCoro::Task<bool> {
          // The key's presence is the whole answer; the empty object stored under it is not looked
          // at.
          co_return foundation->documents.contains("projects/project-1/sketchDeletions/" +
                                                   sketchId);
        },
        .isMessageDeleted = [this](std::string, std::string,
                                   std::string messageId) -> QCoro::Task<bool> {
          co_return foundation->documents.contains("projects/project-1/sketchMessageDeletions/" +
                                                   messageId);
        }};
  }

  std::shared_ptr<SerialQueue> chain = std::make_shared<SerialQueue>();
  std::vector<std::string> retired;
};

TEST_F(SketchResourceStoreTest, ReceiptsAreWrittenAsCompactJsonUnderTheSketch) {
  remember("s-1", "m1", "codex", "t-9");
  EXPECT_EQ(receipts("s-1"), (std::set<std::string>{"message-m1.json", "thread-codex-t-9.json"}));
  std::ifstream thread(sketchFolder("s-1") / "thread-codex-t-9.json");
  const std::string text((std::istreambuf_iterator<char>(thread)), {});
  // Comparing the raw text pins the key order and the absence of spaces, which a parsed comparison
  // would let change.
  EXPECT_EQ(text, R"({"provider":"codex","threadId":"t-9"})");
}

TEST_F(SketchResourceStoreTest, UnsafeIdentifiersAreRefused) {
  // "../up" would climb out of the organization's folder if it were joined to a path, and "m 1"
  // below is refused for its space.
  EXPECT_THAT(awaitSketchWork(sketches->remember("org-1", "../up", "s-1")),
              test::FailsWithCode("invalid_argument", HasSubstr("resource identity")));
  EXPECT_THAT(awaitSketchWork(sketches->remember("org-1", "project-1", "s-1", "m 1")),
              test::FailsWithCode("invalid_argument", HasSubstr("messageId")));
  // The refusal comes before any folder is made, so not even the store's root exists.
  EXPECT_FALSE(std::filesystem::exists(sketches->root()));
}

TEST_F(SketchResourceStoreTest, ADeletedSketchIsRetiredAndOthersAreKept) {
  cacheAttachment("m1");
  cacheAttachment("m2");
  remember("s-1", "m1", "codex", "t-9");
  remember("s-2", "m2");
  // A receipt a crash left half-way counts as its receipt.
  std::filesystem::rename(sketchFolder("s-1") / "message-m1.json",
                          sketchFolder("s-1") / "message-m1.json.writing");
  deleteSketch("s-1");
  test::runTask(awaitSketchWork(sketches->recover(recovery(false))));
  EXPECT_THAT(retired, ElementsAre("codex/t-9"));
  EXPECT_FALSE(std::filesystem::exists(attachmentFolder("m1")));
  // The receipts go but the sketch's folder stays. The next line is needed because receipts()
  // would also be empty if the folder were gone.
  EXPECT_TRUE(receipts("s-1").empty());
  EXPECT_TRUE(std::filesystem::is_directory(sketchFolder("s-1")));
  EXPECT_TRUE(std::filesystem::exists(attachmentFolder("m2")));
  EXPECT_EQ(receipts("s-2"), (std::set<std::string>{"message-m2.json"}));
}

TEST_F(SketchResourceStoreTest, AReceiptThatCannotBeRetiredHoldsBackNoOther) {
  cacheAttachment("m1");
  // recovery() knows only "codex" by default, so this receipt's thread makes retireThread throw
  // while the other two can be dealt with.
  remember("s-1", std::nullopt, "claude", "t-1");
  remember("s-1", "m1");
  remember("s-1", std::nullopt, "codex", "t-2");
  deleteSketch("s-1");
  EXPECT_THAT(awaitSketchWork(sketches->recover(recovery(false))),
              test::FailsWithCode("agent_state", "The sketch provider is unavailable."));
  EXPECT_THAT(retired, ElementsAre("codex/t-2"));
  EXPECT_FALSE(std::filesystem::exists(attachmentFolder("m1")));
  // The failed receipt stays on disk, which leaves a later pass something to retry; the receipts
  // that were dealt with are gone.
  EXPECT_EQ(receipts("s-1"), (std::set<std::string>{"thread-claude-t-1.json"}));
  // The chain goes on after a failed pass.
  remember("s-3", "m3");
  EXPECT_EQ(receipts("s-3"), (std::set<std::string>{"message-m3.json"}));
}

TEST_F(SketchResourceStoreTest, DeletedSketchMessagesLeaveOnlyWithALegacyPass) {
  cacheAttachment("m1");
  cacheAttachment("m2");
  foundation->documents["projects/project-1/sketchMessageDeletions/m1"] = Value::object();
  // No sketch receipt names m1 here, so a pass without legacy attachments leaves its folder alone
  // although the message's deletion is recorded.
  test::runTask(awaitSketchWork(sketches->recover(recovery(false))));
  EXPECT_TRUE(std::filesystem::exists(attachmentFolder("m1")));
  test::runTask(awaitSketchWork(sketches->recover(recovery(true))));
  EXPECT_FALSE(std::filesystem::exists(attachmentFolder("m1")));
  EXPECT_TRUE(std::filesystem::exists(attachmentFolder("m2")));
}

TEST_F(SketchResourceStoreTest, ADeletedSketchConversationRetiresItsThreadsThroughItsClient) {
  RivuProjectConversation design = conversation("sketch-s-1");
  putConversation(design);
  RivuProjectConversationTurnLease sketchLease = lease("m-1");
  sketchLease.conversationId = "sketch-s-1";
  sketchLease.targetSketchId = "s-1";
  answerClaim(sketchLease);
  scheduler->schedule();
  settle();
  const Scheduler::TurnPointer turn = scheduler->activeTurn("org-1/project-1/sketch-s-1/project");
  ASSERT_NE(turn, nullptr);
  // The receipts must be on disk before the conversation is deleted, since they are what ties the
  // thread to the sketch.
  ASSERT_TRUE(settleUntil([this] { return !receipts("s-1").empty(); }));

  // Gone while the sketch still exists: nothing is retired.
  gateway->deleteConversation("org-1", "project-1", "sketch-s-1");
  settle();
  EXPECT_FALSE(turn->end().leaseLost());
  EXPECT_THAT(client->archived, IsEmpty());

  // The same gateway event is sent again, now with the sketch's deletion recorded. That one
  // difference makes the turn lose its lease and its thread get archived.
  deleteSketch("s-1");
  gateway->deleteConversation("org-1", "project-1", "sketch-s-1");
  ASSERT_TRUE(settleUntil([this] { return !client->archived.empty(); }));
  EXPECT_TRUE(turn->end().leaseLost());
  EXPECT_THAT(client->archived, ElementsAre("thread-1"));
  EXPECT_TRUE(scheduler->threadBindings().empty());
}

}  // namespace sketch_resource_store_test
}  // namespace trevix

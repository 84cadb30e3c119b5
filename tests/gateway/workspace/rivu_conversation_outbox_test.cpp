// The conversation and sketch outboxes of the client cache in a temporary preferences file:
// what a restart reads back, how entries are replaced and removed, and how a deleted sketch's
// outbox is retired for good.

#include "gateway/workspace/rivu_client_cache.h"

#include "gateway/workspace/client_cache_fixture.h"
#include "support/run_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace trevix::test {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

constexpr const char* kOutboxAccount = "alice";
constexpr const char* kProject = "p1";
constexpr const char* kConversation = "project-p1";

RivuConversationFeedEntry userMessage(const std::string& id, const std::string& body) {
  return RivuConversationFeedEntry{.id = id, .author = RivuMessageAuthor::user, .body = body};
}

// Joins id and body into one string, so a single ElementsAre compares order, identity and content:
// m1 saved with the body "edited" becomes "m1=edited".
std::vector<std::string> describe(const std::vector<RivuConversationFeedEntry>& entries) {
  std::vector<std::string> described;
  for (const auto& entry : entries) described.push_back(entry.id + "=" + entry.body);
  return described;
}

class RivuConversationOutboxTest : public ClientCachePreferencesTest {
 protected:
  std::vector<std::string> readBack(const std::string& conversation = kConversation) {
    return describe(runTask(cache->readConversationOutbox(kOutboxAccount, conversation, kProject)));
  }
  void save(const RivuConversationFeedEntry& entry,
            const std::string& conversation = kConversation) {
    runTask(cache->saveConversationOutboxEntry(kOutboxAccount, conversation, entry, kProject));
  }
  static std::string outboxKey(const std::string& conversation = kConversation) {
    return RivuClientCache::conversationOutboxKey(kOutboxAccount, conversation, kProject);
  }
  // A sketch's conversation id carries its project, so the project occurs twice in the key: p1 and
  // s1 give a key ending in "p1:sketch::p1::s1".
  static std::string sketchKey(const std::string& project, const std::string& sketch) {
    return RivuClientCache::conversationOutboxKey(kOutboxAccount, "sketch::" + project + "::" + sketch,
                                                  project);
  }

  // Initialised while the fixture object is constructed, before SetUp() runs, so the inherited
  // preferences have to be usable by then.
  std::shared_ptr<RivuClientCache> cache = RivuClientCache::create(preferences);
};

TEST_F(RivuConversationOutboxTest, KeysNameAccountProjectAndConversation) {
  EXPECT_EQ(RivuClientCache::conversationOutboxKey("alice", "ticket::p1::t1", "p1"),
            "trevix_rivu_conversation_outbox_v1:alice:p1:ticket::p1::t1");
  EXPECT_EQ(sketchKey("p1", "s1"), "trevix_rivu_conversation_outbox_v1:alice:p1:sketch::p1::s1");
}

TEST_F(RivuConversationOutboxTest, EntriesSurviveARestartInOrderAndAreReplacedInPlace) {
  save(userMessage("m1", "first"));
  save(userMessage("m2", "second"));
  // Reusing m1 must change its body where it stands: the expected order is m1, m2, not m2 followed
  // by the edited m1.
  save(userMessage("m1", "edited"));

  // A second cache object shares no members with the first, so memory held by `cache` cannot
  // answer for text that missed the file.
  auto restarted = RivuClientCache::create(reopen());
  EXPECT_THAT(
      describe(runTask(restarted->readConversationOutbox(kOutboxAccount, kConversation, kProject))),
      ElementsAre("m1=edited", "m2=second"));
  // Other conversations, projects and accounts have their own outboxes.
  EXPECT_TRUE(readBack("ticket::p1::t1").empty());
  EXPECT_TRUE(runTask(cache->readConversationOutbox("bob", kConversation, kProject)).empty());
}

TEST_F(RivuConversationOutboxTest, OnlyTheUsersMessagesWithAnIdAreRead) {
  const Value user = userMessage("m1", "mine").toMap();
  Value assistant = user;
  assistant["id"] = "a1";
  assistant["author"] = "assistant";
  Value withoutId = user;
  withoutId["id"] = "";
  Value notice = user;
  notice["id"] = "n1";
  notice["kind"] = "notice";
  // A number where text belongs is treated more harshly than noise: a string or a 3 in the list is
  // skipped, but this entry makes the whole read empty, taking the valid m1 with it.
  Value wrongType = user;
  wrongType["body"] = 5;

  struct Case {
    const char* name;
    std::string stored;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"valid entries among noise",
       toJson(Value{user, assistant, withoutId, notice, "text", 3}),
       {"m1=mine"}},
      {"assistant and blank id only", toJson(Value{assistant, withoutId}), {}},
      {"not JSON", "[{\"id\":", {}},
      {"not a list", toJson(user), {}},
      {"empty text", "", {}},
      {"an entry of the wrong shape", toJson(Value{user, wrongType}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(runTask(preferences->setString(outboxKey(), c.stored)));
    EXPECT_EQ(readBack(), c.expected);
  }

  // An unreadable outbox is overwritten by the next save.
  save(userMessage("m2", "after"));
  // What the save found was the last case's text, m1 plus the malformed entry. Since m1 does not
  // return, the save began from an empty list rather than from the readable part.
  EXPECT_THAT(readBack(), ElementsAre("m2=after"));
}

TEST_F(RivuConversationOutboxTest, RemovingTheLastEntryRemovesTheKey) {
  save(userMessage("m1", "one"));
  save(userMessage("m2", "two"));
  save(userMessage("m3", "three"));
  runTask(cache->removeConversationOutboxEntries(kOutboxAccount, kConversation, {"m1", "m3"}, kProject));
  EXPECT_THAT(readBack(), ElementsAre("m2=two"));

  runTask(cache->removeConversationOutboxEntries(kOutboxAccount, kConversation, {"m2"}, kProject));
  // readBack() gives an empty list both for a missing key and for a stored empty list, so only
  // looking for the key shows that it was removed.
  EXPECT_FALSE(reopen()->containsKey(outboxKey()));
}

TEST_F(RivuConversationOutboxTest, RemovingAnAbsentIdWritesNothing) {
  // The assistant entry is not read back, so a rewrite would drop it: it stays when nothing is.
  Value assistant = userMessage("a1", "reply").toMap();
  assistant["author"] = "planner";
  const std::string stored = toJson(Value{userMessage("m1", "one").toMap(), assistant});
  ASSERT_TRUE(runTask(preferences->setString(outboxKey(), stored)));

  runTask(cache->removeConversationOutboxEntries(kOutboxAccount, kConversation, {"absent"}, kProject));
  runTask(cache->removeConversationOutboxEntries(kOutboxAccount, kConversation, {}, kProject));
  // Compares the raw text, so a rewrite that lost the a1 entry would show even though readBack()
  // would return the same m1. Both calls are covered, an id with no match and an empty id set.
  EXPECT_EQ(reopen()->getString(outboxKey()), stored);
}

TEST_F(RivuConversationOutboxTest, ARetiredSketchOutboxStaysEmptyForGood) {
  const std::string sketch = "sketch::p1::s1";
  save(userMessage("m1", "draw"), sketch);
  // Takes the bare sketch id, where save() takes the full conversation id; both have to arrive at
  // the same key, or the retirement would leave m1's outbox behind.
  runTask(cache->retireSketchOutbox(kOutboxAccount, kProject, "s1"));

  auto disk = reopen();
  EXPECT_EQ(disk->getBool(outboxKey(sketch) + ":retired"), true);
  EXPECT_FALSE(disk->containsKey(outboxKey(sketch)));

  // A missing key alone would let this save create a new outbox; the marker checked above is what
  // distinguishes a retired sketch from one that has no messages yet.
  save(userMessage("m2", "late"), sketch);
  runTask(cache->removeConversationOutboxEntries(kOutboxAccount, sketch, {"m2"}, kProject));
  EXPECT_TRUE(readBack(sketch).empty());
  EXPECT_FALSE(reopen()->containsKey(outboxKey(sketch)));
}

TEST_F(RivuConversationOutboxTest, TheWriteChainDecidesBetweenSavesAndRetirement) {
  const std::string sketch = "sketch::p1::s1";
  // A retirement queued after a save wins; a save queued after it does nothing.
  std::vector<QCoro::Task<void>> writes;
  // QCoro tasks start when called, so the three operations are issued in this order before the
  // loop waits for the first.
  writes.push_back(
      cache->saveConversationOutboxEntry(kOutboxAccount, sketch, userMessage("m1", "a"), kProject));
  writes.push_back(cache->retireSketchOutbox(kOutboxAccount, kProject, "s1"));
  writes.push_back(
      cache->saveConversationOutboxEntry(kOutboxAccount, sketch, userMessage("m2", "b"), kProject));
  for (auto& write : writes) runTask(std::move(write));
  EXPECT_FALSE(reopen()->containsKey(outboxKey(sketch)));
}

TEST_F(RivuConversationOutboxTest, RecoveryRetiresTheOutboxesOfDeletedSketchesByKeyPrefix) {
  save(userMessage("m1", "a"), "sketch::p1::gone");
  save(userMessage("m2", "b"), "sketch::p1::kept");
  save(userMessage("m3", "c"), "sketch::p1::gone-too");
  save(userMessage("m4", "d"), kConversation);
  // The id "gone" would pass the deletion test too, so this outbox survives only if recovery stays
  // within p1.
  runTask(cache->saveConversationOutboxEntry(kOutboxAccount, "sketch::p2::gone", userMessage("m5", "e"),
                                             "p2"));
  runTask(cache->retireSketchOutbox(kOutboxAccount, kProject, "old"));

  std::vector<std::string> asked;
  // The id is taken by value so the coroutine frame owns it across a suspension. `asked` is
  // captured by reference, and the closure itself must outlive the task; both are locals that last
  // beyond runTask.
  RivuClientCache::SketchDeletedTest isDeleted =
      [&asked](std::string sketchId) -> QCoro::Task<bool> {
    asked.push_back(sketchId);
    co_return sketchId.starts_with("gone");
  };
  runTask(cache->recoverSketchOutboxes(kOutboxAccount, isDeleted, kProject));

  // The retirement marker of "old" is not a sketch outbox; other projects are not visited.
  EXPECT_THAT(asked, UnorderedElementsAre("gone", "kept", "gone-too"));
  auto disk = reopen();
  for (const char* gone : {"gone", "gone-too"}) {
    EXPECT_EQ(disk->getBool(sketchKey("p1", gone) + ":retired"), true) << gone;
    EXPECT_FALSE(disk->containsKey(sketchKey("p1", gone))) << gone;
  }
  EXPECT_THAT(readBack("sketch::p1::kept"), ElementsAre("m2=b"));
  EXPECT_THAT(readBack(), ElementsAre("m4=d"));
  EXPECT_TRUE(disk->containsKey(sketchKey("p2", "gone")));
}

}  // namespace
}  // namespace trevix::test

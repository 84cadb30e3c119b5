/*
 * Tests the paged conversation feed over the embedded backend's realtime database. Entries are
 * seeded straight into the database, or copied there from durable messages by prepare(), and the
 * gateway then streams them as pages of up to twenty, oldest first. A page's cursor leads to the
 * entries before it. The collect() helper gathers pages, errors and the end of a stream, and
 * flushEvents() lets pending updates arrive before they are checked. Streams belong to the account
 * that opened them and close when it leaves.
 */
#include "backend/embedded/client/embedded_realtime_database.h"
#include "gateway/conversation/rivu_conversation_feed_gateway.h"
#include "gateway/core/rivu_realtime_child_window.h"
#include "support/conversation_backend_fixture.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace trevix {
namespace {

using test::FailsWithCode;
using test::runTask;
using test::ThrowsCode;

// The path must name the same organisation, project and conversation that the tests pass to the
// gateway, or seeded entries would never appear in a page.
constexpr const char* kEntries = "ostrel/v2/conversation_feed/org1/proj1/project/entries/";

// The chat timeline's feed, paged over realtime windows of the embedded backend.
class ConversationFeedTest : public test::ConversationBackendTest {
 protected:
  // The base fixture is set up before the sign-in. Without a signed-in user the gateway refuses to
  // open a feed.
  void SetUp() override {
    ConversationBackendTest::SetUp();
    signIn("alice");
  }

  // Padding with zeros makes text order agree with number order, so k009 sorts before k010. Sort
  // keys are compared as text.
  static std::string key(int i) {
    char text[16];
    std::snprintf(text, sizeof text, "k%03d", i);
    return text;
  }

  // Seeding again with a larger count rewrites the same entries and adds the new ones, as the keys
  // depend on the number alone.
  void seedEntries(int count) {
    for (int i = 1; i <= count; ++i) {
      realtimeSeed(kEntries + key(i),
                   Value{{"id", key(i)}, {"author", "user"}, {"body", "b"}, {"sortKey", key(i)}});
    }
  }

  // The pages a stream delivers, collected.
  struct Pages {
    std::vector<RivuConversationFeedPage> pages;
    std::vector<std::string> errors;
    bool done = false;
    StreamSubscription subscription;
  };
  // The caller must hold on to the returned pointer while it waits for events, since the pages own
  // the subscription.
  std::shared_ptr<Pages> collect(Stream<RivuConversationFeedPage> stream) {
    auto pages = std::make_shared<Pages>();
    // The subscription keeps its listener: the listener must not keep what holds the subscription.
    const std::weak_ptr<Pages> weak = pages;
    pages->subscription = stream.listen(
        [weak](const RivuConversationFeedPage& page) { weak.lock()->pages.push_back(page); },
        [weak](std::exception_ptr error) {
          weak.lock()->errors.push_back(describeException(error));
        },
        [weak] { weak.lock()->done = true; });
    return pages;
  }

  static std::vector<std::string> idsOf(const RivuConversationFeedPage& page) {
    std::vector<std::string> ids;
    for (const auto& entry : page.entries) ids.push_back(entry.id);
    return ids;
  }

  // Created with the fixture object, before SetUp signs alice in, so the gateway has to look up
  // the account when a feed is opened.
  std::shared_ptr<RivuConversationFeedGateway> feed =
      std::make_shared<RivuConversationFeedGateway>(backend, registries->telemetry);
};

TEST_F(ConversationFeedTest, TwentyOneEntriesMakeAPageOfTwentyWithACursorToTheRest) {
  // These counts lie on either side of the page limit. The second round adds k021 to the twenty
  // entries already there.
  for (const int count : {20, 21}) {
    seedEntries(count);
    auto latest = collect(feed->observeLatestPage("project", kOrganization, kProject));
    flushEvents();
    ASSERT_FALSE(latest->pages.empty()) << count;
    const RivuConversationFeedPage& page = latest->pages.back();
    EXPECT_EQ(page.entries.size(), 20u) << count;
    EXPECT_EQ(page.hasOlderEntries, count == 21) << count;
    EXPECT_TRUE(page.isLoaded);
    EXPECT_EQ(page.entries.back().id, key(count));
    ASSERT_TRUE(page.olderCursor);
    // The cursor names the oldest entry on the page: with 21 entries that is 21 − 19 = 2, so k002.
    // With 20 it is k001, so a cursor is present even when nothing older exists, and
    // hasOlderEntries is what tells the two apart.
    EXPECT_EQ(page.olderCursor->sortKey, key(count - 19));
  }
  auto latest = collect(feed->observeLatestPage("project", kOrganization, kProject));
  flushEvents();
  auto older = collect(feed->observeOlderPage("project", *latest->pages.back().olderCursor,
                                              kOrganization, kProject));
  flushEvents();
  ASSERT_FALSE(older->pages.empty());
  // The cursor's own entry is left out, so the page before k002 holds k001 and nothing is shown
  // twice.
  EXPECT_EQ(idsOf(older->pages.back()), (std::vector<std::string>{key(1)}));
  EXPECT_FALSE(older->pages.back().hasOlderEntries);
}

TEST_F(ConversationFeedTest, EqualSortKeysFollowTheEntryKeyAndIncompleteEntriesDoNotCount) {
  RivuRealtimeChildWindowSnapshot snapshot;
  snapshot.complete = true;
  snapshot.children["b"] = Value{{"id", "b"}, {"sortKey", "5"}};
  snapshot.children["a"] = Value{{"id", "a"}, {"sortKey", "5"}};
  snapshot.children["c"] = Value{{"id", "c"}, {"sortKey", "1"}};
  snapshot.children["d"] = Value{{"id", "d"}};
  snapshot.children["e"] = "not a map";
  const RivuConversationFeedPage page = RivuConversationFeedGateway::pageOf(snapshot);
  // Sort key "1" puts c first, and the tie at "5" is settled by entry key, a before b. Entry d
  // lacks a sort key and e is not a map, so both are dropped without failing the page.
  EXPECT_EQ(idsOf(page), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_FALSE(page.hasOlderEntries);
  EXPECT_EQ(page.olderCursor->entryKey, "c");

  // Across a cursor boundary between equal sort keys.
  realtimeSeed(std::string(kEntries) + "x1", Value{{"id", "x1"}, {"sortKey", "s"}});
  realtimeSeed(std::string(kEntries) + "x2", Value{{"id", "x2"}, {"sortKey", "s"}});
  auto older = collect(feed->observeOlderPage(
      "project", RivuConversationFeedCursor{.sortKey = "s", .entryKey = "x2"}, kOrganization,
      kProject));
  flushEvents();
  ASSERT_FALSE(older->pages.empty());
  // A cursor on the sort key alone could not separate x1 from x2. With the entry key added, x2 is
  // excluded and x1 is still found.
  EXPECT_EQ(idsOf(older->pages.back()), (std::vector<std::string>{"x1"}));
}

TEST_F(ConversationFeedTest, TheConnectionFlagFollowsTheClientOfflineAndBack) {
  seedEntries(1);
  auto latest = collect(feed->observeLatestPage("project", kOrganization, kProject));
  flushEvents();
  ASSERT_FALSE(latest->pages.empty());
  EXPECT_TRUE(latest->pages.back().isConnected);
  // Going offline is an ability of the embedded database, not of the general service type, hence
  // the cast.
  auto realtime = std::dynamic_pointer_cast<EmbeddedRealtimeDatabase>(backend->services().realtime);
  ASSERT_TRUE(realtime);
  realtime->setOnline(false);
  flushEvents();
  EXPECT_FALSE(latest->pages.back().isConnected);
  // Losing the connection changes the flag but keeps the entries already loaded on the page.
  EXPECT_EQ(latest->pages.back().entries.size(), 1u);
  realtime->setOnline(true);
  flushEvents();
  EXPECT_TRUE(latest->pages.back().isConnected);
  EXPECT_TRUE(latest->errors.empty());
}

TEST_F(ConversationFeedTest, AnotherAccountClosesTheStreamsOfTheFirst) {
  seedEntries(1);
  auto latest = collect(feed->observeLatestPage("project", kOrganization, kProject));
  flushEvents();
  EXPECT_FALSE(latest->done);
  // Bob is made a member too, so the stream closes because the account changed and not because of
  // a lack of access.
  seedMember("bob");
  signIn("bob");
  flushEvents();
  EXPECT_TRUE(latest->done);
  EXPECT_TRUE(latest->errors.empty());

  // A stream listened to after its account left closes without events.
  Stream<RivuConversationFeedPage> late =
      feed->observeLatestPage("project", kOrganization, kProject);
  runTask(backend->authentication().signOut());
  auto closed = collect(late);
  flushEvents();
  EXPECT_TRUE(closed->done);
  EXPECT_TRUE(closed->pages.empty());
  // With nobody signed in, the call itself throws and no stream is returned to carry the error.
  EXPECT_THAT([&] { feed->observeLatestPage("project", kOrganization, kProject); },
              ThrowsCode("unauthenticated", "Sign in to use project chat."));
}

TEST_F(ConversationFeedTest, FeedIdentitiesAreCheckedBeforeAnyRead) {
  // The list holds an empty name, a blank one, and characters that a realtime database key cannot
  // contain; a slash would split the name into two path levels. The exception comes from the call,
  // before anyone listens.
  for (const char* bad : {"", " ", "a.b", "a#b", "a$b", "a[b", "a]b", "a/b"}) {
    EXPECT_THAT([&] { feed->observeLatestPage(bad, kOrganization, kProject); },
                ThrowsCode("invalid-argument", "The conversation identity is invalid."))
        << bad;
  }
}

TEST_F(ConversationFeedTest, PreparingBackfillsTheFeedFromDurableMessagesInBatches) {
  // More messages than one batch, none of them in the feed yet.
  for (int i = 1; i <= 130; ++i) {
    DocumentData data = documentDataFromValue(Value{{"id", key(i)},
                                                    {"organizationId", kOrganization},
                                                    {"projectId", kProject},
                                                    {"conversationId", "project"},
                                                    {"author", "user"},
                                                    {"body", "b"},
                                                    {"feedSortKey", key(i)}});
    data["createdAt"] = BackendValue(clock.now() + std::chrono::seconds(i));
    data["createdAtIso8601"] = BackendValue((clock.now() + std::chrono::seconds(i)).toIso8601());
    seedData(messagePath(key(i)), std::move(data));
  }
  // Both preparations are started before either is waited for, so they overlap. The feed must end
  // up with exactly 130 entries, whichever of them does the copying.
  QCoro::Task<void> first = feed->prepare("project", kOrganization, kProject);
  QCoro::Task<void> second = feed->prepare("project", kOrganization, kProject);
  runTask(std::move(first));
  runTask(std::move(second));
  EXPECT_EQ(realtimeValue("ostrel/v2/conversation_feed/org1/proj1/project/entries").size(), 130u);
  auto latest = collect(feed->observeLatestPage("project", kOrganization, kProject));
  flushEvents();
  EXPECT_EQ(latest->pages.back().entries.back().id, key(130));
}

TEST_F(ConversationFeedTest, ABackfillThatMakesNoProgressEndsInsteadOfLooping) {
  // The script returns the same unfinished answer to each call, so the cursor never moves past the
  // first one.
  callables->script("openConversationFeed", [](const Value&) {
    return Value{{"backfillComplete", false}, {"backfillCursor", {{"at", 1}}}};
  });
  auto scripted =
      std::make_shared<RivuConversationFeedGateway>(withScriptedCallables(), registries->telemetry);
  EXPECT_THAT(scripted->prepare("project", kOrganization, kProject),
              FailsWithCode("data-loss", "The conversation history could not finish loading."));
  // The first call has no cursor and the second sends back the one it received. Getting the same
  // cursor again shows no progress, so preparing fails there with "data-loss" and makes no third
  // call.
  ASSERT_EQ(callables->calls.size(), 2u);
  EXPECT_FALSE(callables->calls[0].payload.contains("backfillCursor"));
  EXPECT_EQ(callables->calls[1].payload.at("backfillCursor"), (Value{{"at", 1}}));
  // The fallback of 0 makes a missing limit fail the check in the same way as a wrong one.
  EXPECT_EQ(callables->calls[1].payload.value("limit", 0), 20);
}

}  // namespace
}  // namespace trevix

/*
 * Stores chat messages with chosen server times and reads them back through the conversation
 * gateway, as a live newest page, as older pages and one by one. An older page is asked for with a
 * cursor made from the oldest message already held, so each read feeds the next. The tests also
 * pin the allowed page sizes and how a waiting read behaves while the client is offline or the
 * message never arrives. Time moves only when a test advances the fixture's clock.
 */
#include "backend/api/backend_value_conversion.h"
#include "backend/embedded/client/embedded_document_store.h"
#include "base/async/timeout.h"
#include "support/conversation_backend_fixture.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trevix {
namespace {

using test::FailsWithCode;
using test::runTask;
using test::ThrowsCode;

// The durable messages of the Main Chat read page by page, and single messages by id.
class ConversationMessagesTest : public test::ConversationBackendTest {
 protected:
  void SetUp() override {
    ConversationBackendTest::SetUp();
    signIn("alice");
    gateway = makeGateway();
  }

  // A stored message whose server time is `second` seconds after the start.
  void storeMessage(const std::string& id, int second, const std::string& storedText = "") {
    // The instant and its ISO text are stored as separate fields, so a test can make them disagree
    // and see which one the gateway believes.
    const Instant at = start + std::chrono::seconds(second);
    DocumentData data = documentDataFromValue(Value{{"author", "user"}, {"body", "Body " + id}});
    data["createdAt"] = BackendValue(at);
    data["createdAtIso8601"] = BackendValue(storedText.empty() ? at.toIso8601() : storedText);
    seedData(messagePath(id), std::move(data));
  }

  // A message of the Main Chat "project".
  static RivuConversationMessageAddress messageAt(const std::string& messageId) {
    return {.organizationId = kOrganization,
            .projectId = kProject,
            .conversationId = "project",
            .messageId = messageId};
  }

  static std::vector<std::string> idsOf(const std::vector<RivuProjectConversationMessage>& list) {
    std::vector<std::string> ids;
    for (const auto& message : list) ids.push_back(message.id);
    return ids;
  }

  // Loads the page just before `oldest`. The cursor excludes that message itself, so consecutive
  // pages neither overlap nor leave gaps.
  RivuProjectConversationMessagePage older(const RivuProjectConversationMessage& oldest,
                                           int limit) {
    return runTask(gateway->loadOlderMessages("project",
                                              RivuProjectConversationGatewayImpl::cursorFor(oldest),
                                              limit, kOrganization, kProject));
  }

  // Taken once when the fixture is built, so message times stay fixed even after a test advances
  // the clock.
  const Instant start = clock.now();
  std::shared_ptr<RivuProjectConversationGatewayImpl> gateway;
};

TEST_F(ConversationMessagesTest, PagesRunOldestFirstAndTiesFollowTheDocumentId) {
  storeMessage("a", 1);
  storeMessage("b", 2);
  storeMessage("c", 3);
  storeMessage("d", 3);
  storeMessage("e", 4, "1999-01-01T00:00:00.000Z");  // the server's time wins over this text

  std::vector<std::vector<std::string>> pages;
  std::vector<RivuProjectConversationMessage> latest;
  const StreamSubscription listening =
      gateway->observeLatestMessages("project", 2, kOrganization, kProject)
          .listen([&](const std::vector<RivuProjectConversationMessage>& messages) {
            pages.push_back(idsOf(messages));
            latest = messages;
          });
  flushEvents();
  ASSERT_EQ(pages.size(), 1u);
  // Five messages and a limit of 2 give the newest two, listed oldest first: "d" at second 3, then
  // "e" at second 4.
  EXPECT_EQ(pages.front(), (std::vector<std::string>{"d", "e"}));
  EXPECT_EQ(latest.back().createdAtIso8601, (start + std::chrono::seconds(4)).toIso8601());

  // The page ends between the two messages of one second; the next one goes on with the other.
  const RivuProjectConversationMessagePage second = older(latest.front(), 2);
  // "c" and "d" share second 3. A cursor holding the time alone would have to skip "c" or repeat
  // "d"; with the id as tie-breaker, the page before "d" is "b", "c".
  EXPECT_EQ(idsOf(second.messages), (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(second.hasMore);
  const RivuProjectConversationMessagePage last = older(second.messages.front(), 1);
  EXPECT_EQ(idsOf(last.messages), (std::vector<std::string>{"a"}));
  EXPECT_FALSE(last.hasMore);
}

TEST_F(ConversationMessagesTest, PageSizesOutsideOneToAHundredAreRefused) {
  // These are the nearest values outside the range. The refusal comes from the call itself, before
  // anyone listens to the stream.
  for (int limit : {0, 101}) {
    EXPECT_THAT(
        [&] { gateway->observeLatestMessages("project", limit, kOrganization, kProject); },
        ThrowsCode("invalid-argument", "Project chat pages may contain 1 to 100 messages."));
  }
  const StreamSubscription accepted =
      gateway->observeLatestMessages("project", 100, kOrganization, kProject)
          .listen([](const auto&) {});
  // Without a server time the message has no place in the order, so no cursor can be made from it.
  RivuProjectConversationMessage undated;
  undated.id = "x";
  EXPECT_THAT([&] { RivuProjectConversationGatewayImpl::cursorFor(undated); },
              ThrowsCode("data-loss", "This message cannot be used to load earlier history."));
}

TEST_F(ConversationMessagesTest, AWaitedReadResolvesOnlyOnceTheServerHasTheMessage) {
  EXPECT_EQ(runTask(gateway->readMessage(messageAt("m1"))), std::nullopt);

  auto store = std::dynamic_pointer_cast<EmbeddedDocumentStore>(backend->services().documents);
  ASSERT_TRUE(store);
  // The read starts while "m1" does not exist yet. The plain read above answers nullopt in that
  // state, whereas this one stays pending.
  Future<std::optional<RivuProjectConversationMessage>> waiting =
      toFuture(gateway->readMessage(messageAt("m1"), true));
  flushEvents();
  store->setOnline(false);
  storeMessage("m1", 1);
  flushEvents();
  EXPECT_FALSE(waiting.isDone());
  store->setOnline(true);
  const auto read = runTask(test::awaitFuture(waiting));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->body, "Body m1");
  EXPECT_EQ(read->conversationId, "project");

  Future<std::optional<RivuProjectConversationMessage>> never =
      toFuture(gateway->readMessage(messageAt("m2"), true));
  flushEvents();
  // Advancing by exactly the timeout is enough to end the wait for a message that is never stored.
  advance(RivuProjectConversationGatewayImpl::kPersistenceTimeout);
  EXPECT_THAT(test::awaitFuture(never), FailsWithCode("timed_out"));
}

}  // namespace
}  // namespace trevix

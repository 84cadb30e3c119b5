// The chat provider over the real workspace gateway on the embedded backend: binding opens the
// Main Chat, a message with an image shows at once, is saved before its upload, comes back on the
// feed with a sequence and leaves the outbox; a row left unsent survives a restart and is sent
// once.

#include "chat/conversation/chat_provider_impl.h"

#include "base/log.h"
#include "chat_test_entries.h"
#include "gateway/workspace/rivu_client_cache.h"
#include "support/chat_end_to_end_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trevix {
namespace {

using test::ChatEndToEndTest;
using test::runTask;
using test::spinUntil;
using ::testing::IsEmpty;

TEST_F(ChatEndToEndTest, AMessageWithAnImageShowsAtOnceAndComesBackSequenced) {
  auto chat = makeChat();
  runTask(chat->bindProject(projectId));
  EXPECT_EQ(chat->state()->selectedConversationId(), mainChat());
  ASSERT_TRUE(loaded(*chat));

  const PendingAttachment image =
      runTask(PendingAttachment::fromImageBytes(test::kChatTestPng, "image/png", "dot.png"));
  QCoro::Task<RivuMessageDeliveryState> sending =
      chat->sendMessage("Here is the dot", {.attachmentUploads = {image}});
  // Shown before any network answer, with its image held inline.
  const auto shown = chat->state()->messages();
  ASSERT_EQ(shown.size(), 1U);
  const std::string id = shown[0].id;
  EXPECT_EQ(shown[0].deliveryState, RivuMessageDeliveryState::sending);
  ASSERT_EQ(shown[0].attachments.size(), 1U);
  EXPECT_TRUE(shown[0].attachments[0].url.starts_with("data:image/png;base64,"));
  ASSERT_TRUE(spinUntil([&] { return !outboxIds().empty(); }));
  EXPECT_EQ(outboxIds(), std::vector<std::string>{id});

  EXPECT_EQ(runTask(std::move(sending)), RivuMessageDeliveryState::sent);
  ASSERT_TRUE(spinUntil([&] {
    const RivuMessage* row = rowOf(*chat, id);
    return row && row->conversationSequence;
  }));
  const RivuMessage* row = rowOf(*chat, id);
  ASSERT_EQ(row->attachments.size(), 1U);
  EXPECT_FALSE(row->attachments[0].url.starts_with("data:"));
  EXPECT_EQ(row->attachments[0].width, 3);
  EXPECT_TRUE(spinUntil([&] { return outboxIds().empty(); }));
  chat->dispose();
}

TEST_F(ChatEndToEndTest, AnUnsentRowSurvivesARestartAndIsSentOnce) {
  // What a run that stopped before its send reached the backend left behind.
  const std::string createdAt = clock.now().toIso8601();
  runTask(chatCache->saveConversationOutboxEntry(
      "account-1", mainChat(),
      test::chatLocalEntry(
          "client-message-left-behind", createdAt,
          {{"body", "Still there?"}, {"deliveryState", "sending"}, {"dispatchState", "queued"}}),
      projectId));

  auto chat = makeChat();
  runTask(chat->bindProject(projectId));
  ASSERT_TRUE(rowOf(*chat, "client-message-left-behind"));
  ASSERT_TRUE(spinUntil([&] {
    const RivuMessage* row = rowOf(*chat, "client-message-left-behind");
    return row && row->conversationSequence;
  }));
  EXPECT_TRUE(spinUntil([&] { return outboxIds().empty(); }));
  chat->dispose();

  // A later start finds nothing left to send, and the backend holds the message once.
  auto restarted = makeChat();
  runTask(restarted->bindProject(projectId));
  ASSERT_TRUE(loaded(*restarted));
  int copies = 0;
  for (const RivuMessage& message : restarted->state()->messages()) {
    if (message.id == "client-message-left-behind") ++copies;
  }
  EXPECT_EQ(copies, 1);
  EXPECT_THAT(outboxIds(), IsEmpty());
  restarted->dispose();
}

}  // namespace
}  // namespace trevix

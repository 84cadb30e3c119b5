/*
 * Runs the chat provider against a scripted gateway, a stepped clock and local caches, from
 * binding a project to settling sent messages. Binding opens one stream for the conversation
 * record and one for the latest feed page, and the tests deliver to, break or close them to check
 * retries, paging and remembered views. A send is followed from its outbox row through upload and
 * gateway call until the feed returns it under the same id with a sequence. Further tests cover
 * resuming a paused conversation, restoring saved rows and reading control words from a text.
 */
#include "chat/conversation/chat_provider_impl.h"

#include "base/crypto.h"
#include "base/value.h"
#include "chat/conversation/chat_message_sending.h"
#include "chat_test_entries.h"
#include "support/chat_provider_fixture.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trevix {
namespace {

using test::chatEntryIds;
using test::chatFeedEntry;
using test::chatLocalEntry;
using test::ChatProviderTest;
using test::runTask;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A backend row of the user's, ordered by the backend.
RivuConversationFeedEntry providerSequencedEntry(const std::string& id, const std::string& sortKey,
                                                 std::int64_t sequence) {
  return chatFeedEntry(id, sortKey, "2026-01-01T10:00:00Z", "message",
                       {{"conversationSequence", sequence}, {"senderId", "user-1"}});
}

// The name is appended to the image bytes, so pictures with different names also differ in content
// and checksum.
PendingAttachment providerPendingImage(const std::string& name) {
  return runTask(PendingAttachment::fromImageBytes(test::kChatTestPng + name, "image/png", name));
}

TEST_F(ChatProviderTest, BindingOpensTheMainChatAndFollowsItsStreams) {
  bind();
  ASSERT_EQ(gateway->conversations.size(), 1U);
  EXPECT_EQ(gateway->conversations[0].conversationId, "project-p1");
  ASSERT_EQ(gateway->latestPages.size(), 1U);
  EXPECT_EQ(provider->state()->selectedConversationId(), "project-p1");
  EXPECT_TRUE(provider->state()->isSynchronizing());
  EXPECT_EQ(provider->state()->syncStatus(), SyncStatus::connecting);

  // Binding alone leaves the state connecting. The record and a page are both delivered before it
  // is checked as connected.
  deliver(gateway->conversations, std::optional(conversation("project-p1", "p1")));
  deliver(gateway->latestPages,
          page({providerSequencedEntry("m1", "a", 1), providerSequencedEntry("m2", "b", 2)}));
  const auto state = provider->state();
  EXPECT_THAT(chatEntryIds(state->feedEntries()), ElementsAre("m1", "m2"));
  EXPECT_FALSE(state->isSynchronizing());
  EXPECT_EQ(state->syncStatus(), SyncStatus::connected);
  ASSERT_TRUE(state->selectedConversation());
  EXPECT_EQ(state->selectedConversation()->id, "project-p1");

  // Selecting it again without force keeps the live subscription.
  runTask(provider->selectConversation("project-p1", false));
  EXPECT_EQ(gateway->latestPages.size(), 1U);

  // Binding the same project again reopens it from its remembered view and subscribes again.
  bind();
  EXPECT_EQ(gateway->latestPages.size(), 2U);
  EXPECT_THAT(chatEntryIds(provider->state()->feedEntries()), ElementsAre("m1", "m2"));

  // An empty project id unbinds: the selection is cleared and the feed subscription is cancelled,
  // which the missing listener shows.
  runTask(provider->bindProject(""));
  EXPECT_EQ(provider->state()->selectedProjectId(), "");
  EXPECT_FALSE(provider->state()->isSynchronizing());
  EXPECT_FALSE(gateway->latestPages.back().controller->hasListener());
}

// The delay grows by two seconds with each failure, giving 2, 4, 6, 8 and 10 seconds. The sixth
// failure in a row is the first to show an error.
TEST_F(ChatProviderTest, FailedLoadsRetryAfterTwoToTenSecondsThenShowTheError) {
  bind();
  for (int attempt = 1; attempt <= 5; ++attempt) {
    gateway->latestPages.back().controller->addError(
        std::make_exception_ptr(Error("unavailable", "offline")));
    flushEvents();
    EXPECT_EQ(provider->state()->syncStatus(), SyncStatus::offline);
    EXPECT_FALSE(provider->state()->conversationLoadError()) << attempt;
    // Counted after the failure but before the wait, so exactly one more subscription proves that
    // the retry happened.
    const std::size_t opened = gateway->latestPages.size();
    // One millisecond short of the delay nothing may have been opened. For attempt 3 that is 5999
    // ms, and the next millisecond triggers the retry.
    advance(std::chrono::seconds(2 * attempt) - std::chrono::milliseconds(1));
    flushEvents();
    EXPECT_EQ(gateway->latestPages.size(), opened) << attempt;
    advance(std::chrono::milliseconds(1));
    flushEvents();
    EXPECT_EQ(gateway->latestPages.size(), opened + 1) << attempt;
  }
  gateway->latestPages.back().controller->addError(
      std::make_exception_ptr(Error("unavailable", "offline")));
  flushEvents();
  EXPECT_EQ(provider->state()->conversationLoadError(),
            "Conversation could not load. Check the connection and try again.");
  EXPECT_THAT(logLines(),
              Contains(HasSubstr("Trevix Rivu conversation feed failed for project-p1: ")));

  // A page resets the count and clears the error once the record came too.
  deliver(gateway->conversations, std::optional(conversation("project-p1", "p1")));
  deliver(gateway->latestPages, page({providerSequencedEntry("m1", "a", 1)}));
  EXPECT_FALSE(provider->state()->conversationLoadError());
}

// A stream that closes without an error is treated as lost too, and is reopened after the same two
// seconds as a first failure.
TEST_F(ChatProviderTest, AStreamThatEndsIsOpenedAgainTwoSecondsLater) {
  bind();
  gateway->conversations.back().controller->close();
  flushEvents();
  advance(std::chrono::seconds(2));
  flushEvents();
  EXPECT_EQ(gateway->conversations.size(), 2U);
}

TEST_F(ChatProviderTest, AConversationOfAnotherProjectNeverEntersTheState) {
  bind();
  // The id is the one asked for, but the record belongs to p2. It is kept out of the state, the
  // status turns offline, and the stream is opened again as after a failure.
  deliver(gateway->conversations, std::optional(conversation("project-p1", "p2")));
  EXPECT_FALSE(provider->state()->selectedConversation());
  EXPECT_EQ(provider->state()->syncStatus(), SyncStatus::offline);
  EXPECT_THAT(logLines(), Contains("Trevix Rivu conversation identity check failed for "
                                   "project-p1: Conversation belongs to project p2; expected p1."));
  advance(std::chrono::seconds(2));
  flushEvents();
  EXPECT_EQ(gateway->conversations.size(), 2U);
}

TEST_F(ChatProviderTest, APageOfAConversationLeftBehindIsIgnored) {
  bind();
  deliver(gateway->latestPages, page({providerSequencedEntry("main-0", "a", 1)}));
  // Kept so that the main chat's stream can still be reached once back() refers to the ticket's.
  auto& mainFeed = *gateway->latestPages.back().controller;
  runTask(provider->selectConversation("ticket::p1::t1", false));
  flushEvents();
  EXPECT_EQ(gateway->latestPages.back().conversationId, "ticket::p1::t1");
  // This page arrives on the old stream after the switch. It must not show in the ticket, and the
  // last check proves that it did not enter the main chat's remembered feed either, which still
  // holds main-0 alone.
  mainFeed.add(page({providerSequencedEntry("main-1", "b", 2)}));
  flushEvents();
  EXPECT_THAT(provider->state()->feedEntries(), IsEmpty());

  deliver(gateway->latestPages, page({providerSequencedEntry("ticket-1", "a", 1)}));
  EXPECT_THAT(chatEntryIds(provider->state()->feedEntries()), ElementsAre("ticket-1"));
  // Back to the Main Chat: its remembered feed shows at once, before any page.
  runTask(provider->selectConversation("project-p1", false));
  EXPECT_THAT(chatEntryIds(provider->state()->feedEntries()), ElementsAre("main-0"));
}

TEST_F(ChatProviderTest, OlderPagesLoadOneAtATimeAndStayLive) {
  bind();
  deliver(gateway->latestPages, page({providerSequencedEntry("m5", "e", 5)}, true, true));
  QCoro::Task<void> first = provider->loadOlderMessages();
  // The second call comes while the first is loading. It opens no request of its own, yet its task
  // still completes.
  QCoro::Task<void> second = provider->loadOlderMessages();
  flushEvents();
  ASSERT_EQ(gateway->olderPages.size(), 1U);
  // The cursor is taken from the oldest entry held, m5 with sort key "e", so the page asked for
  // ends just before it.
  EXPECT_EQ(gateway->olderPages[0].cursor->sortKey, "e");
  EXPECT_TRUE(provider->state()->isLoadingOlderMessages());
  // The last flag of this page is false, and hasMoreMessages turns false with it.
  deliver(gateway->olderPages, page({providerSequencedEntry("m4", "d", 4)}, true, false));
  runTask(std::move(first));
  runTask(std::move(second));
  EXPECT_FALSE(provider->state()->isLoadingOlderMessages());
  EXPECT_FALSE(provider->state()->hasMoreMessages());
  EXPECT_THAT(chatEntryIds(provider->state()->feedEntries()), ElementsAre("m4", "m5"));

  // Later latest pages keep the older entries and no longer reset the paging flags.
  deliver(gateway->latestPages,
          page({providerSequencedEntry("m5", "e", 5), providerSequencedEntry("m6", "f", 6)}, true,
               true));
  EXPECT_THAT(chatEntryIds(provider->state()->feedEntries()), ElementsAre("m4", "m5", "m6"));
  EXPECT_FALSE(provider->state()->hasMoreMessages());
}

TEST_F(ChatProviderTest, AnOlderPageThatNeverAnswersStopsLoadingAfterEightSeconds) {
  bind();
  deliver(gateway->latestPages, page({providerSequencedEntry("m5", "e", 5)}, true, true));
  QCoro::Task<void> loading = provider->loadOlderMessages();
  flushEvents();
  // The wait ends after eight seconds without an exception, and the loading flag is cleared so
  // that the view does not appear busy for good.
  advance(std::chrono::seconds(8));
  runTask(std::move(loading));
  EXPECT_FALSE(provider->state()->isLoadingOlderMessages());
  // The same cursor is not asked again while its subscription stays open.
  runTask(provider->loadOlderMessages());
  EXPECT_EQ(gateway->olderPages.size(), 1U);
}

TEST_F(ChatProviderTest, WarmCachesAreWrittenAfterAQuietSecondOnlyForTheMainChat) {
  // The chat part is merged only while the workspace cache has this project selected.
  runTask(clientCache->selectProject("p1"));
  bind();
  deliver(gateway->conversations, std::optional(conversation("project-p1", "p1")));
  // The write waits for a full second without changes: nothing is stored at 999 ms, and the next
  // millisecond writes both the warm cache and the workspace cache.
  advance(std::chrono::milliseconds(999));
  flushEvents();
  EXPECT_THAT(runTask(warmCaches->readAll("account-1")), IsEmpty());
  advance(std::chrono::milliseconds(1));
  flushEvents();
  const auto caches = runTask(warmCaches->readAll("account-1"));
  ASSERT_TRUE(caches.contains("p1")) << ::testing::PrintToString(logLines());
  ASSERT_TRUE(caches.at("p1").conversation);
  EXPECT_EQ(caches.at("p1").conversation->id, "project-p1");
  const auto cached = runTask(clientCache->read());
  ASSERT_TRUE(cached);
  EXPECT_EQ((*cached)["selectedConversationId"], "project-p1");

  // The stored entry is removed so that a write made while the ticket is selected would be
  // noticed. Two seconds are more than the quiet period, so an empty result means that no write
  // took place.
  runTask(warmCaches->remove("account-1", "p1"));
  runTask(provider->selectConversation("ticket::p1::t1", false));
  advance(std::chrono::seconds(2));
  flushEvents();
  EXPECT_THAT(runTask(warmCaches->readAll("account-1")), IsEmpty());

  // A second provider opens the Main Chat with the cached record at once.
  runTask(provider->selectConversation("project-p1", false));
  // The main chat's entry must be written again before the second provider starts, as it is what
  // that provider opens from.
  advance(std::chrono::seconds(2));
  flushEvents();
  auto second = makeProvider();
  runTask(second->bindProject("p1"));
  // Nothing has been delivered to the second provider's streams, so this record can only come from
  // a cache.
  ASSERT_TRUE(second->state()->selectedConversation());
  EXPECT_EQ(second->state()->selectedConversation()->id, "project-p1");
  second->dispose();
}

TEST_F(ChatProviderTest, TwoSendsReachTheGatewayInOrderWhileTheFirstUploadIsSlow) {
  bind();
  QCoro::Task<RivuMessageDeliveryState> first = provider->sendMessage(
      "with a picture", {.attachmentUploads = {providerPendingImage("a.png")}});
  // This message needs no upload and could go out at once, but it has to wait behind the first so
  // that the order of typing is kept.
  QCoro::Task<RivuMessageDeliveryState> second = provider->sendMessage("plain");
  flushEvents();
  // Both rows show at once, in the outbox before any upload finished.
  auto shown = provider->state()->messages();
  ASSERT_EQ(shown.size(), 2U);
  // Sent in one instant, the rows order by id; the picture's row is the one with an attachment.
  if (shown[0].attachments.empty()) std::swap(shown[0], shown[1]);
  EXPECT_EQ(shown[0].deliveryState, RivuMessageDeliveryState::sending);
  EXPECT_TRUE(shown[0].id.starts_with("client-message-"));
  // Both messages are saved before anything reaches the gateway, so neither depends on the slow
  // upload to be kept.
  EXPECT_EQ(savedOutboxIds().size(), 2U);
  ASSERT_EQ(gateway->uploads.size(), 1U);
  EXPECT_THAT(gateway->sends, IsEmpty());

  const auto& upload = gateway->uploads[0];
  EXPECT_EQ(upload->request.checksumSha256, sha256Hex(upload->request.bytes));
  EXPECT_EQ(upload->request.projectId, "p1");
  // Completing the one upload releases both messages: the first goes out with the stored
  // attachment, and the second follows.
  upload->outcome.complete(test::ScriptedChatGateway::storedAttachment(upload->request));
  EXPECT_EQ(runTask(std::move(first)), RivuMessageDeliveryState::sent);
  EXPECT_EQ(runTask(std::move(second)), RivuMessageDeliveryState::sent);
  ASSERT_EQ(gateway->sends.size(), 2U);
  EXPECT_EQ(gateway->sends[0]->body, "with a picture");
  EXPECT_EQ(gateway->sends[1]->body, "plain");
  ASSERT_EQ(gateway->sends[0]->options.attachments.size(), 1U);
  EXPECT_EQ(gateway->sends[0]->options.attachments[0].url,
            "https://storage.test/" + upload->request.id);
  // The row's own id travels with the message. This is what lets the entry returned by the feed be
  // matched to the local row instead of showing as a second message.
  EXPECT_EQ(gateway->sends[0]->options.messageId, shown[0].id);
  EXPECT_EQ(gateway->sends[0]->options.requestedProvider, "codex");
  EXPECT_THAT(projects->notedSends, ElementsAre("p1", "p1"));
  // Rows held in the outbox are not written a second time into the workspace cache.
  EXPECT_EQ(provider->exportCache()["pendingConversationInputs"], Value::array());

  // The feed returns them sequenced: the rows settle and leave the outbox.
  deliver(gateway->latestPages, page({providerSequencedEntry(shown[0].id, "a", 1),
                                      providerSequencedEntry(shown[1].id, "b", 2)}));
  flushEvents();
  EXPECT_THAT(savedOutboxIds(), IsEmpty());
  EXPECT_EQ(provider->state()->messages().size(), 2U);
}

TEST_F(ChatProviderTest, AFailedUploadLeavesTheRowFailedAndSaved) {
  bind();
  QCoro::Task<RivuMessageDeliveryState> sending =
      provider->sendMessage("look", {.attachmentUploads = {providerPendingImage("a.png")}});
  flushEvents();
  ASSERT_EQ(gateway->uploads.size(), 1U);
  gateway->uploads[0]->outcome.completeError(
      std::make_exception_ptr(Error("permission-denied", "Storage refused the upload.")));
  // The failure is returned as a delivery state and not thrown, and the message does not reach the
  // gateway without its picture.
  EXPECT_EQ(runTask(std::move(sending)), RivuMessageDeliveryState::failed);
  EXPECT_THAT(gateway->sends, IsEmpty());
  const auto rows = provider->state()->messages();
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0].deliveryState, RivuMessageDeliveryState::failed);
  EXPECT_THAT(rows[0].failureMessage.value_or(""), HasSubstr("Storage refused the upload."));
  EXPECT_TRUE(rows[0].failureCode);
  // The failed row stays in the outbox, so it is not lost before the user tries again.
  EXPECT_THAT(savedOutboxIds(), ElementsAre(rows[0].id));
  EXPECT_THAT(logLines(), Contains(HasSubstr("Trevix Rivu message " + rows[0].id + " failed: ")));

  // A retry keeps the id and sends once, however often it is asked for.
  QCoro::Task<RivuMessageDeliveryState> retry = provider->retryMessage(rows[0]);
  QCoro::Task<RivuMessageDeliveryState> again = provider->retryMessage(rows[0]);
  flushEvents();
  EXPECT_EQ(provider->state()->messages()[0].deliveryState, RivuMessageDeliveryState::sending);
  // The picture was not stored the first time, so the retry uploads it again. Two uploads in all,
  // one per attempt, and none for the second call.
  ASSERT_EQ(gateway->uploads.size(), 2U);
  gateway->uploads[1]->outcome.complete(
      test::ScriptedChatGateway::storedAttachment(gateway->uploads[1]->request));
  EXPECT_EQ(runTask(std::move(retry)), RivuMessageDeliveryState::sent);
  EXPECT_EQ(runTask(std::move(again)), RivuMessageDeliveryState::sent);
  ASSERT_EQ(gateway->sends.size(), 1U);
  EXPECT_EQ(gateway->sends[0]->options.messageId, rows[0].id);
}

TEST_F(ChatProviderTest, PreconditionsFailTheCallerAndLeaveNothing) {
  // No project is bound yet. The refusal reaches the caller as an error, unlike a failed upload,
  // which ends in a failed row.
  EXPECT_THAT(
      provider->sendMessage("hello"),
      test::FailsWithCode("invalid_state", "Create or select a project before sending a message."));
  bind();
  // A failed row with a sequence that the provider does not hold, since no page was delivered. It
  // cannot be replaced safely, so the retry is refused before a row, an outbox entry or a gateway
  // call is made.
  RivuMessage local{.id = "client-message-x",
                    .conversationId = "project-p1",
                    .author = RivuMessageAuthor::user,
                    .body = "again",
                    .createdAtIso8601 = "2026-01-01T10:00:00Z",
                    .conversationSequence = 3,
                    .senderId = "user-1"};
  local.deliveryState = RivuMessageDeliveryState::failed;
  EXPECT_THAT(
      provider->sendMessage("again", {.replacesFailedMessage = true, .retryingMessage = local}),
      test::FailsWithCode("invalid_state",
                          "Reopen this conversation to refresh the failed "
                          "message before retrying."));
  EXPECT_THAT(provider->state()->messages(), IsEmpty());
  EXPECT_THAT(savedOutboxIds(), IsEmpty());
  EXPECT_THAT(gateway->sends, IsEmpty());
}

TEST_F(ChatProviderTest, ASendToAPausedConversationResumesItFirst) {
  bind();
  RivuConversation paused = conversation("project-p1", "p1");
  // The stop is still "stopping", so it cannot be resumed yet and the send has to wait for it to
  // settle.
  paused.executionControl = std::make_shared<const RivuConversationControl>(RivuConversationControl{
      .operationId = "op-3", .sequence = 3, .action = "stop", .state = "stopping"});
  deliver(gateway->conversations, std::optional(paused));
  QCoro::Task<RivuMessageDeliveryState> sending = provider->sendMessage("carry on please");
  flushEvents();
  // The waiting send opens its own subscription to the conversation, the second after the one made
  // by binding.
  ASSERT_EQ(gateway->conversations.size(), 2U);
  EXPECT_THAT(gateway->sends, IsEmpty());
  RivuConversation settled = paused;
  settled.executionControl =
      std::make_shared<const RivuConversationControl>(RivuConversationControl{
          .operationId = "op-3", .sequence = 3, .action = "stop", .state = "paused"});
  // Delivered to the newest subscription, the one the send is waiting on. With the control
  // "paused", the send resumes the conversation first and then goes out.
  deliver(gateway->conversations, std::optional(settled));
  EXPECT_EQ(runTask(std::move(sending)), RivuMessageDeliveryState::sent);
  ASSERT_EQ(gateway->controls.size(), 1U);
  EXPECT_EQ(gateway->controls[0].action, "resume");
  // The resume names the control sequence it was decided on, here 3, and its key is built from the
  // message id, so the key belongs to this one message.
  EXPECT_EQ(gateway->controls[0].expectedControlSequence, 3);
  EXPECT_EQ(gateway->controls[0].idempotencyKey,
            "resume-for:" + *gateway->sends[0]->options.messageId);

  // A control that has moved on needs no resume; one that never settles fails after 90 s.
  QCoro::Task<RivuMessageDeliveryState> late = provider->sendMessage("and again");
  flushEvents();
  // Nothing is delivered to this send, so it gives up after 90 seconds. The count of controls
  // stays at one, which shows that no resume was tried.
  advance(std::chrono::seconds(90));
  EXPECT_EQ(runTask(std::move(late)), RivuMessageDeliveryState::failed);
  EXPECT_EQ(gateway->controls.size(), 1U);
}

TEST_F(ChatProviderTest, ALateFailureKeepsTheBackendsStateOfASequencedRow) {
  bind();
  gateway->holdSends = true;
  QCoro::Task<RivuMessageDeliveryState> sending = provider->sendMessage("hello");
  flushEvents();
  ASSERT_EQ(gateway->sends.size(), 1U);
  const std::string id = *gateway->sends[0]->options.messageId;
  // The stored row has the id of the message still in flight and sequence 7, so the backend
  // accepted it although the call has not returned.
  RivuConversationFeedEntry stored = providerSequencedEntry(id, "a", 7);
  stored.deliveryState = RivuMessageDeliveryState::delivered;
  deliver(gateway->latestPages, page({stored}));
  // A timed-out call may have been carried out, and here the feed has proved that it was. The
  // error must not turn the delivered row into a failed one or keep it in the outbox.
  gateway->sends[0]->outcome.completeError(
      std::make_exception_ptr(Error("deadline-exceeded", "The call timed out.")));
  EXPECT_EQ(runTask(std::move(sending)), RivuMessageDeliveryState::delivered);
  const auto rows = provider->state()->messages();
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0].deliveryState, RivuMessageDeliveryState::delivered);
  EXPECT_THAT(savedOutboxIds(), IsEmpty());
}

TEST_F(ChatProviderTest, SavedRowsAreRestoredAndSentAgainOnceOrShownFailedWhenTooOld) {
  // One row is an hour old and the other eight days. The first is young enough to be sent again,
  // and the second is shown as failed.
  const Instant now = clock.now();
  const std::string fresh = (now - std::chrono::hours(1)).toIso8601();
  const std::string old = (now - std::chrono::hours(24 * 8)).toIso8601();
  // Saved before binding, because the rows must already be in the outbox when the conversation is
  // opened.
  runTask(clientCache->saveConversationOutboxEntry(
      "account-1", "project-p1",
      chatLocalEntry("client-message-fresh", fresh, {{"deliveryState", "sending"}}), "p1"));
  runTask(clientCache->saveConversationOutboxEntry(
      "account-1", "project-p1",
      chatLocalEntry("client-message-old", old, {{"deliveryState", "sending"}}), "p1"));
  bind();
  // Both rows show before a page has arrived, the older first.
  EXPECT_THAT(chatEntryIds(provider->state()->feedEntries()),
              ElementsAre("client-message-old", "client-message-fresh"));
  // The page is delivered twice to show that the second one does not send the saved row again.
  deliver(gateway->latestPages, page({}));
  deliver(gateway->latestPages, page({}));
  flushEvents();
  ASSERT_EQ(gateway->sends.size(), 1U);
  EXPECT_EQ(gateway->sends[0]->options.messageId, "client-message-fresh");
  // An earlier attempt may have reached the backend before the row was restored, so the resend
  // asks to be stored only if the message is missing.
  EXPECT_TRUE(gateway->sends[0]->options.onlyIfMissing);
  const auto restored = provider->state();
  for (const RivuMessage& row : restored->messages()) {
    EXPECT_EQ(row.deliveryState, row.id == "client-message-old" ? RivuMessageDeliveryState::failed
                                                                : RivuMessageDeliveryState::sent)
        << row.id;
  }
  // The row that is too old stays saved, so its text is not lost.
  EXPECT_THAT(savedOutboxIds(), Contains("client-message-old"));
}

TEST_F(ChatProviderTest, OutboxRowsOfAnOlderFeedGenerationAreDroppedAndRemoved) {
  bind();
  const std::string at = "2026-01-01T10:00:00Z";
  // A clear started generation 2 of the feed.
  deliver(gateway->latestPages,
          page({chatFeedEntry("cleared", "a", at, "activity",
                              {{"presentation", {{"internal", true}, {"generation", 2}}},
                               {"conversationGeneration", 2}})}));
  // One row was written before the clear and one after it. They are saved while the conversation
  // is already open, so they are not in its feed yet.
  for (const auto& [id, generation] : std::vector<std::pair<std::string, int>>{
           {"client-message-before", 1}, {"client-message-after", 2}}) {
    runTask(clientCache->saveConversationOutboxEntry(
        "account-1", "project-p1", chatLocalEntry(id, at, {{"conversationGeneration", generation}}),
        "p1"));
  }
  // Forcing the selection opens the conversation again and reads the saved rows. Without force,
  // selecting the open conversation would keep the live subscription.
  runTask(provider->selectConversation("project-p1", true));
  flushEvents();
  const auto ids = chatEntryIds(provider->state()->feedEntries());
  EXPECT_THAT(ids, Contains("client-message-after"));
  EXPECT_THAT(ids, ::testing::Not(Contains("client-message-before")));
  // The row of generation 1 is also deleted from the outbox, so it cannot come back at the next
  // opening.
  EXPECT_THAT(savedOutboxIds(), ElementsAre("client-message-after"));
}

TEST_F(ChatProviderTest, ClientMessageIdsHashTheSendsFingerprintAndStartTime) {
  bind();
  // The checksum is given in capitals, while the expected fingerprint has it in lower case.
  const std::string checksum(64, 'A');
  struct Case {
    std::string text;
    std::optional<std::string> ticketId;
    std::vector<RivuAttachment> attachments;
    std::string fingerprint;
  };
  const std::string s(1, '\x01');
  // The parts are the project, the conversation, the trimmed text, the word "conversation", the
  // trimmed ticket id and the attachments, joined by the byte 1. An absent ticket leaves its place
  // empty, so the third case has two separators in a row before the attachment. The zero byte
  // between an attachment's id and checksum is built as a string of length one, because a plain
  // literal would end at it.
  const std::vector<Case> cases = {
      {"  hello ",
       std::nullopt,
       {},
       "p1" + s + "project-p1" + s + "hello" + s + "conversation" + s},
      {"hello", " t1 ", {}, "p1" + s + "project-p1" + s + "hello" + s + "conversation" + s + "t1"},
      {"look",
       std::nullopt,
       {RivuAttachment{.id = "a1", .url = "https://storage.test/a1", .checksumSha256 = checksum}},
       "p1" + s + "project-p1" + s + "look" + s + "conversation" + s + s + "a1" +
           std::string(1, '\0') + std::string(64, 'a')},
  };
  for (const Case& sent : cases) {
    // Each message gets its own start time. The time is read after the step and before the send,
    // so the expected hash uses the same microseconds.
    advance(std::chrono::milliseconds(1));
    const std::string micros = std::to_string(clock.now().microsecondsSinceEpoch());
    runTask(provider->sendMessage(sent.text,
                                  {.attachments = sent.attachments, .ticketId = sent.ticketId}));
    EXPECT_EQ(gateway->sends.back()->options.messageId,
              "client-message-" + sha256Hex(sent.fingerprint + s + micros))
        << sent.text;
  }
  // The same text a moment later is another message.
  advance(std::chrono::milliseconds(1));
  runTask(provider->sendMessage("  hello "));
  // The text equals that of the first case, so the start time is what makes the two ids differ.
  EXPECT_NE(gateway->sends.back()->options.messageId, gateway->sends[0]->options.messageId);
}

TEST_F(ChatProviderTest, AStopMessageShowsTheActiveJobPausedAtOnce) {
  // The active job is in place before binding, so that a stop message has something to act on.
  tickets->jobs = {RivuJob{.id = "job-1", .projectId = "p1", .status = RivuJobStatus::working}};
  bind();
  gateway->holdSends = true;
  QCoro::Task<RivuMessageDeliveryState> sending = provider->sendMessage("Do not stop");
  flushEvents();
  // Checked while the send is held: a negated text must not project a pause even for a moment.
  EXPECT_FALSE(provider->state()->controlProjection());
  gateway->sends.back()->outcome.complete();
  runTask(std::move(sending));

  QCoro::Task<RivuMessageDeliveryState> stopping = provider->sendMessage("Stop!");
  flushEvents();
  // The send is still unanswered, so the pause shown here is the provider's own projection and not
  // the backend's reply.
  ASSERT_TRUE(provider->state()->controlProjection());
  EXPECT_EQ(provider->state()->controlProjection()->status, RivuJobStatus::paused);
  // The message itself goes out as typed; the backend acts on it.
  EXPECT_EQ(gateway->sends.back()->body, "Stop!");
  // The stop message is tied to the job it addresses.
  EXPECT_EQ(provider->state()->messages().back().jobId, "job-1");
  gateway->sends.back()->outcome.complete();
  runTask(std::move(stopping));
}

TEST(ChatPipelineControlTest, WholeTextsNameAControlAndNegationsNone) {
  // A command has to open the text: "hold on a second" pauses, but "please stop" gives nothing.
  // Case, outer blanks and punctuation do not matter, as "  stop, please! " shows. The word must
  // be whole, so "stopwatch" is no stop, and a leading negation or an empty text names no control.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Stop", "pause"},
      {"  stop, please! ", "pause"},
      {"Kill it", "cancel"},
      {"cancel the ticket now", "cancel"},
      {"continue work", "resume"},
      {"hold on a second", "pause"},
      {"don't stop", std::nullopt},
      {"do not cancel", std::nullopt},
      {"never stop", std::nullopt},
      {"stopwatch", std::nullopt},
      {"please stop", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, control] : cases) {
    EXPECT_EQ(ChatMessageSending::explicitPipelineControl(text), control) << text;
  }
}

}  // namespace
}  // namespace trevix

#include "chat/views/conversation_timeline_model.h"

#include "chat/views/chat_layout.h"

#include "base/log.h"
#include "base/value.h"
#include "shell/texts/app_string_resolver.h"
#include "support/quick_fixture.h"

#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtTest/QAbstractItemModelTester>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

Q_IMPORT_QML_PLUGIN(TrevixChatPlugin)

namespace trevix {
namespace {

using namespace std::chrono_literals;

// A conversation's rows as a fake chat provider hands them to the timeline, on the fixture's
// ManualClock.
class ConversationTimelineViewTest : public test::QuickFixture {
 protected:
  ConversationTimelineViewTest() : QuickFixture(std::make_shared<AppStringResolver>()) {}

  void SetUp() override {
    model = new ConversationTimelineModel(
        clock, resolver, &log,
        {.loadOlder = [this]() -> QCoro::Task<void> {
           ++olderLoads;
           co_return;
         },
         .releaseOlder = [this] { ++releases; },
         .retry = [this](RivuMessage message) { retried.push_back(message.id); },
         .openLink = [this](std::string link) { links.push_back(std::move(link)); }},
        engine.get());
    tester = std::make_unique<QAbstractItemModelTester>(
        model, QAbstractItemModelTester::FailureReportingMode::Warning);
    engine->rootContext()->setContextProperty(QStringLiteral("timelineModel"), model);
  }

  std::string at(Duration after) const { return (start + after).toIso8601(); }

  ConversationTimelineEntry message(
      const std::string& id, RivuMessageAuthor author, std::string body, Duration createdAfter,
      RivuMessageDeliveryState state = RivuMessageDeliveryState::sent) {
    RivuMessage row{
        .id = id, .author = author, .body = std::move(body), .createdAtIso8601 = at(createdAfter)};
    row.deliveryState = state;
    return ConversationTimelineEntry{.id = id,
                                     .createdAtIso8601 = row.createdAtIso8601,
                                     .type = ConversationTimelineEntryType::message,
                                     .message = row,
                                     .feedEntry = RivuConversationFeedEntry{.id = id}};
  }
  ConversationTimelineEntry activity(const std::string& id, Value presentation) {
    RivuConversationFeedEntry entry{.id = id};
    entry.kind = "activity";
    entry.presentation = std::make_shared<const Value>(std::move(presentation));
    return {.id = id, .type = ConversationTimelineEntryType::activity, .feedEntry = entry};
  }
  ConversationTimelineEntry paging(bool loading, bool more) {
    return {.id = "paging",
            .type = ConversationTimelineEntryType::paging,
            .isLoadingOlderMessages = loading,
            .hasMoreMessages = more};
  }
  void setRows(std::vector<ConversationTimelineEntry> rows, bool loading = false, bool more = true,
               const std::string& conversation = "project-p1") {
    model->setTimeline(conversation, ConversationData{.timeline = std::move(rows)}, loading, more);
  }
  std::vector<ConversationTimelineEntry> conversation(int count) {
    std::vector<ConversationTimelineEntry> rows{paging(false, true)};
    for (int i = 0; i < count; ++i) {
      rows.push_back(message("m" + std::to_string(i),
                             i % 2 ? RivuMessageAuthor::worker : RivuMessageAuthor::user,
                             "Message number " + std::to_string(i) + "\n\nwith **markdown**", -1h));
    }
    return rows;
  }
  QQuickItem* showTimeline(const char* palette = "lightPalette") {
    QQuickItem* root = show(QStringLiteral(R"(
      import TrevixChat
      AppTheme {
        palette: Quilm.%1
        Component.onCompleted: Quilm.animationsDisabled = true
        Rectangle { anchors.fill: parent; color: AppTheme.palette.background }
        ConversationTimeline { anchors.fill: parent; timeline: timelineModel; bottomPadding: 12 }
      })")
                                .arg(QLatin1String(palette)),
                            420, 640);
    advance(100ms);
    return root;
  }
  QQuickItem* named(const QString& name) const {
    return qobject_cast<QQuickItem*>(test::findNamed(window()->contentItem(), name));
  }
  QVariant role(int row, ConversationTimelineModel::Role role) const {
    return model->data(model->index(row), role);
  }

  const Instant start = clock.now();
  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  DebugLog log{clock, sink, Duration::zero()};
  std::shared_ptr<const StringResolver> resolver = std::make_shared<AppStringResolver>();
  ConversationTimelineModel* model = nullptr;
  std::unique_ptr<QAbstractItemModelTester> tester;
  int olderLoads = 0;
  int releases = 0;
  std::vector<std::string> retried;
  std::vector<std::string> links;
};

TEST_F(ConversationTimelineViewTest, AsksForOlderHistoryOnceAndRearmsPastTheDistance) {
  setRows(conversation(3));
  model->reportScroll(400, 60, true);
  model->reportScroll(400, 40, true);
  flushEvents();
  EXPECT_EQ(olderLoads, 1);
  model->reportScroll(400, 90, false);
  model->reportScroll(400, 60, true);
  EXPECT_EQ(olderLoads, 1);
  model->reportScroll(400, 120, false);  // past 96: armed again
  model->reportScroll(400, 70, true);
  flushEvents();
  EXPECT_EQ(olderLoads, 2);
  // While a page loads nothing more is asked.
  setRows(conversation(3), true);
  model->reportScroll(400, 200, false);
  model->reportScroll(400, 10, true);
  EXPECT_EQ(olderLoads, 2);
  // Back at the latest row, older history is let go each time.
  model->reportScroll(0, 900, false);
  model->reportScroll(0, 900, false);
  EXPECT_EQ(releases, 2);
}

TEST_F(ConversationTimelineViewTest, TheLatestControlShowsWhileAwayAndLeadsBack) {
  setRows(conversation(40));
  showTimeline();
  QQuickItem* control = named(QStringLiteral("trevix-code-conversation-latest-control"));
  ASSERT_NE(control, nullptr);
  EXPECT_FALSE(control->isVisible());
  auto* list = named(QStringLiteral("trevix-code-assistant-item-list"));
  ASSERT_NE(list, nullptr);
  // Scroll far toward the oldest rows.
  list->setProperty("contentY", list->property("contentY").toDouble() - 1500);
  advance(300ms);
  EXPECT_TRUE(model->awayFromLatest());
  EXPECT_TRUE(control->isVisible());
  const int before = releases;
  model->latestPressed();
  advance(600ms);
  EXPECT_GT(releases, before);
  EXPECT_FALSE(model->awayFromLatest());
}

TEST_F(ConversationTimelineViewTest, AFreshReplyRevealsOnceAndOnlyWhileFollowingTheLatestRow) {
  setRows(conversation(2));
  showTimeline();
  auto rows = conversation(2);
  rows.push_back(message("reply", RivuMessageAuthor::worker, "A fresh reply", 1s));
  setRows(rows);
  EXPECT_TRUE(role(0, ConversationTimelineModel::TextRevealRole).toBool());
  // It keeps its reveal when the list is updated again; a reply that arrives while the user
  // reads older rows never reveals.
  model->reportScroll(800, 400, false);
  rows.push_back(message("second", RivuMessageAuthor::worker, "While away", 2s));
  setRows(rows);
  EXPECT_FALSE(role(0, ConversationTimelineModel::TextRevealRole).toBool());
  EXPECT_TRUE(role(1, ConversationTimelineModel::TextRevealRole).toBool());
  // Rows inserted above keep the rows below (and their delegates) in place.
  rows.insert(rows.begin() + 1, message("older", RivuMessageAuthor::user, "Older", -2h));
  setRows(rows);
  EXPECT_EQ(role(0, ConversationTimelineModel::IdentityRole).toString(), QStringLiteral("second"));
  EXPECT_FALSE(role(model->rowCount() - 2, ConversationTimelineModel::TextRevealRole).toBool());
}

TEST_F(ConversationTimelineViewTest, ANewDeliveryStateRebuildsTheReceiptAndAFailureOffersRetry) {
  auto rows = conversation(1);
  rows.push_back(
      message("mine", RivuMessageAuthor::user, "Hello", 1s, RivuMessageDeliveryState::sending));
  setRows(rows);
  showTimeline();
  EXPECT_NE(named(QStringLiteral("trevix-code-message-delivery-mine-sending")), nullptr);
  rows.back().message->deliveryState = RivuMessageDeliveryState::failed;
  setRows(rows);
  advance(100ms);
  EXPECT_EQ(named(QStringLiteral("trevix-code-message-delivery-mine-sending")), nullptr);
  EXPECT_NE(named(QStringLiteral("trevix-code-message-delivery-mine-failed")), nullptr);
  model->retry(QStringLiteral("mine"));
  model->retry(QStringLiteral("m0"));  // not failed: nothing
  EXPECT_EQ(retried, std::vector<std::string>{"mine"});
}

TEST(ChatLayoutTest, MarkdownImagesLoadOnlyFromPublicHttps) {
  const ChatLayout layout;
  EXPECT_EQ(layout.markdownImageSource(QStringLiteral(" https://images.example.com/a.png ")),
            QStringLiteral("https://images.example.com/a.png"));
  for (const char* refused :
       {"http://images.example.com/a.png", "https://localhost/a.png", "https://192.168.0.2/a.png",
        "data:image/png;base64,AAAA", "/etc/hosts", "file:///etc/hosts"}) {
    EXPECT_EQ(layout.markdownImageSource(QString::fromUtf8(refused)), QString()) << refused;
  }
}

TEST_F(ConversationTimelineViewTest, ShowsAConversationInBothPalettes) {
  auto rows = conversation(2);
  rows.front() = paging(false, false);
  rows.push_back(message("thinking", RivuMessageAuthor::worker,
                         "Looking at the **router**.\n\n\nThen the tests.", 1s));
  rows.back().message->agentOutputKind = "thinking";
  rows.push_back(message("failed", RivuMessageAuthor::user, "Please fix the build", 2s,
                         RivuMessageDeliveryState::failed));
  auto withImage =
      message("image", RivuMessageAuthor::worker,
              "Here is the result:\n\n- one\n- `two`\n\n![beacon](https://10.0.0.1/pixel.png)", 3s);
  withImage.message->attachments = {RivuAttachment{
      .url = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk"
             "+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==",
      .name = "result.png",
      .kind = RivuAttachmentKind::image,
      .width = 640,
      .height = 400}};
  rows.push_back(withImage);
  rows.push_back(activity("live", {{"isActive", true}, {"label", "working"}}));
  setRows(rows, false, false);
  showTimeline();
  EXPECT_NE(named(QStringLiteral("trevix-code-conversation-beginning")), nullptr);
  EXPECT_NE(named(QStringLiteral("trevix-code-attachment-result.png")), nullptr);
  // A markdown image on a private address is never fetched: its label shows.
  QQuickItem* beacon = named(QStringLiteral("trevix-code-markdown-image-label"));
  ASSERT_NE(beacon, nullptr);
  EXPECT_TRUE(beacon->isVisible());
  EXPECT_EQ(beacon->property("text").toString(), QStringLiteral("beacon"));
  grab(QStringLiteral("chat-timeline-light"));
  showTimeline("darkPalette");
  grab(QStringLiteral("chat-timeline-dark"));
}

}  // namespace
}  // namespace trevix

/*
 * Builds one ticket's conversation by hand, shows it in the chat's QML timeline and grabs a
 * picture of it in the light and then the dark palette. The fixture's setup creates the timeline
 * model and publishes it to QML by name; the test fills that model once, and both palettes draw
 * from it. Each pass loads a new scene, opens the first iteration with a mouse press, checks that
 * the expected rows exist, takes the picture and detaches the scene. Setup must come first, since
 * both the test body and the QML rely on the model it makes.
 */
#include "feature_composition.h"

#include "base/log.h"
#include "base/value.h"
#include "chat/views/conversation_timeline_model.h"
#include "quilm/engine/quilm_services.h"
#include "shell/texts/app_string_resolver.h"
#include "support/quick_fixture.h"

#include <QtCore/QCoreApplication>
#include <QtGui/QGuiApplication>
#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

// A statically linked QML plugin registers only when something refers to it; without this the
// import of TrevixChat in showTimeline would not resolve. The macro has to stay outside the
// namespaces, because it declares a global symbol.
Q_IMPORT_QML_PLUGIN(TrevixChatPlugin)
Q_IMPORT_QML_PLUGIN(TrevixTicketsPlugin)

namespace trevix {
namespace {

using namespace std::chrono_literals;

// A ticket's conversation as the program composes it, its work iterations drawn by the board's
// history view, on a real window system for a person to look at.
class ConversationScreenshotTest : public test::QuickFixture {
 protected:
  // The base class is constructed before this class's members, so it gets a resolver of its own
  // instead of the resolver member.
  ConversationScreenshotTest() : QuickFixture(std::make_shared<AppStringResolver>()) {}

  void SetUp() override {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
      // A skip in SetUp returns at once and the test body does not run, so the model, still null
      // here, is never used.
      GTEST_SKIP() << "no X server for screenshots: "
                   << qApp->property("xvfbFailure").toString().toStdString();
    }
    services->setAnimationsDisabled(true);
    // A link opened in the timeline is only recorded in links, so nothing is launched. The ticket
    // history supplies the drawing of the iteration rows.
    model = new ConversationTimelineModel(
        clock, resolver, &log,
        {.openLink = [this](std::string link) { links.push_back(std::move(link)); },
         .ticketHistory = FeatureComposition::ticketHistory({.resolver = resolver})},
        engine.get());
    // The QML in showTimeline finds the model under exactly this name.
    engine->rootContext()->setContextProperty(QStringLiteral("timelineModel"), model);
  }

  // The one id serves the entry, its message and its feed entry, and the test later looks items up
  // by names that contain it.
  ConversationTimelineEntry message(const std::string& id, RivuMessageAuthor author,
                                    std::string body, Duration after) {
    return {.id = id,
            .type = ConversationTimelineEntryType::message,
            .message = said(id, author, std::move(body), after),
            .feedEntry = RivuConversationFeedEntry{.id = id}};
  }
  // The offset counts from start, so a negative one lies in the past: -2h dates the message two
  // hours before the fixture was made.
  RivuMessage said(const std::string& id, RivuMessageAuthor author, std::string body,
                   Duration after) {
    return {.id = id,
            .author = author,
            .body = std::move(body),
            .createdAtIso8601 = (start + after).toIso8601()};
  }
  // Iterations start collapsed, so their messages have to be opened by a press before the test
  // looks for one.
  ConversationTimelineEntry iteration(const std::string& id, std::int64_t number,
                                      RivuReviewItem item, std::vector<RivuMessage> messages) {
    return {.id = id,
            .type = ConversationTimelineEntryType::activity,
            .iteration = TicketConversationIteration{.item = std::move(item),
                                                     .number = number,
                                                     .messages = std::move(messages),
                                                     .collapsed = true},
            .feedEntry = RivuConversationFeedEntry{.id = id}};
  }
  // Rows are listed oldest first, from two hours to one minute before start; nothing here sorts
  // them.
  std::vector<ConversationTimelineEntry> conversation() {
    std::vector<ConversationTimelineEntry> rows{
        {.id = "paging", .type = ConversationTimelineEntryType::paging, .hasMoreMessages = false}};
    rows.push_back(message("ask", RivuMessageAuthor::user,
                           "The basket forgets what I chose after signing in.", -2h));
    RivuReviewItem first{
        .id = "r1", .ticketId = "t1", .summary = "Kept the basket in the session."};
    first.previewUrl = "https://preview.example/r1";
    rows.push_back(iteration(
        "iteration-1", 1, first,
        {said("i1-ask", RivuMessageAuthor::user, "Keep the basket across sign-in.", -110min),
         said("i1-done", RivuMessageAuthor::worker, "The basket now moves to the **account**.",
              -100min)}));
    // The counterpart to the first iteration: a failed one with no summary, preview or messages.
    RivuReviewItem second{.id = "r2", .ticketId = "t1"};
    second.archiveStatus = "error";
    second.failureCode = "validation_failed";
    rows.push_back(iteration("iteration-2", 2, second, {}));
    auto thinking = message("thinking", RivuMessageAuthor::worker,
                            "Looking at the **session store**.\n\n\nThen the sign-in hook.", -1h);
    thinking.message->agentOutputKind = "thinking";
    rows.push_back(thinking);
    auto reply = message("reply", RivuMessageAuthor::worker,
                         "Here is what changed:\n\n- the basket is saved with the session\n"
                         "- `mergeBasket()` joins both on sign-in\n\n"
                         "![tracker](https://10.0.0.1/pixel.png)",
                         -50min);
    // The picture's bytes travel inside the data URL, so this attachment needs no server.
    reply.message->attachments = {RivuAttachment{
        .url = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mN"
               "k+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==",
        .name = "basket.png",
        .kind = RivuAttachmentKind::image,
        .width = 640,
        .height = 400}};
    rows.push_back(reply);
    auto failed = message("failed", RivuMessageAuthor::user, "Please also keep the coupon.", -1min);
    failed.message->deliveryState = RivuMessageDeliveryState::failed;
    rows.push_back(failed);
    return rows;
  }
  QQuickItem* showTimeline(bool dark) {
    QQuickItem* root =
        showExposed(QStringLiteral(R"(
      import TrevixChat
      AppTheme {
        palette: Quilm.%1Palette
        Rectangle { anchors.fill: parent; color: AppTheme.palette.background }
        ConversationTimeline { anchors.fill: parent; timeline: timelineModel; bottomPadding: 12 }
      })")
                        .arg(dark ? QStringLiteral("dark") : QStringLiteral("light")),
                    420, 900);
    advance(200ms);
    return root;
  }
  // Searches the whole window and gives null when nothing matches, so a scene left over from the
  // other palette could be found instead of the current one.
  QQuickItem* named(const QString& name) const {
    return qobject_cast<QQuickItem*>(test::findNamed(window()->contentItem(), name));
  }

  const Instant start = clock.now();
  DebugLog log{clock, std::make_shared<MemoryLogSink>(), Duration::zero()};
  std::shared_ptr<const StringResolver> resolver = std::make_shared<AppStringResolver>();
  ConversationTimelineModel* model = nullptr;
  std::vector<std::string> links;
};

TEST_F(ConversationScreenshotTest, ATicketsConversationWithItsIterationsInBothPalettes) {
  model->setTimeline("ticket::p1::t1",
                     ConversationData{.timeline = conversation(), .ticket = RivuTicket{.id = "t1"}},
                     false, false);
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    QQuickItem* root = showTimeline(dark);
    ASSERT_NE(root, nullptr);
    // The board's iteration card draws both iterations; the first opens with its messages.
    QQuickItem* first = named(QStringLiteral("trevix-code-row-iteration-1"));
    ASSERT_NE(first, nullptr);
    // Searched from the first row and not the window, because the toggle's name carries no
    // iteration id.
    QQuickItem* toggle = qobject_cast<QQuickItem*>(
        test::findNamed(first, QStringLiteral("trevix-code-ticket-iteration-toggle")));
    ASSERT_NE(toggle, nullptr);
    // The press needs scene coordinates: the centre of a 40 by 20 toggle is (20, 10) in its own,
    // then shifted to where it stands in the window.
    const QPoint centre =
        toggle->mapToScene(QPointF(toggle->width() / 2, toggle->height() / 2)).toPoint();
    mouse(QEvent::MouseButtonPress, centre);
    mouse(QEvent::MouseButtonRelease, centre);
    advance(300ms);
    EXPECT_NE(test::findNamed(first, QStringLiteral("trevix-code-transcript-i1-done")), nullptr);
    EXPECT_NE(named(QStringLiteral("trevix-code-row-iteration-2")), nullptr);
    // The name joins the message id and its delivery state, both of which are "failed" for this
    // row.
    EXPECT_NE(named(QStringLiteral("trevix-code-message-delivery-failed-failed")), nullptr);
    const QImage shot = grab(QStringLiteral("chat-ticket-conversation-%1")
                                 .arg(dark ? QStringLiteral("dark") : QStringLiteral("light")));
    EXPECT_EQ(shot.width(), 420);
    // Takes this palette's scene out of the window before the next pass, so that lookups by name
    // and the next picture meet only the new one.
    root->setParentItem(nullptr);
    flushEvents();
  }
}

}  // namespace
}  // namespace trevix

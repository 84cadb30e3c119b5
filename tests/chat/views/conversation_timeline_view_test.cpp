#include "chat/views/conversation_timeline_model.h"

#include "chat/views/chat_layout.h"
#include "chat/views/conversation_viewport.h"

#include "base/async/future.h"
#include "base/error.h"
#include "base/log.h"
#include "base/value.h"
#include "quilm/engine/quilm_services.h"
#include "quilm/environment/media_environment.h"
#include "shell/texts/app_string_resolver.h"
#include "support/quick_fixture.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtTest/QAbstractItemModelTester>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

Q_IMPORT_QML_PLUGIN(TrevixChatPlugin)

namespace trevix {
namespace {

using namespace std::chrono_literals;

// Whether `item` or a shown descendant draws text containing `part`.
bool timelineShowsText(QQuickItem* item, const QString& part) {
  if (!item || !item->isVisible()) return false;
  if (item->property("text").toString().contains(part)) return true;
  const QList<QQuickItem*> children = item->childItems();
  return std::any_of(children.begin(), children.end(),
                     [&](QQuickItem* child) { return timelineShowsText(child, part); });
}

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
           if (pageLoad) co_await pageLoad();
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
  QQuickItem* showTimeline(const char* palette = "lightPalette", bool animations = false) {
    services->setAnimationsDisabled(!animations);
    QQuickItem* root = show(QStringLiteral(R"(
      import TrevixChat
      AppTheme {
        palette: Quilm.%1
        Rectangle { anchors.fill: parent; color: AppTheme.palette.background }
        ConversationTimeline { anchors.fill: parent; timeline: timelineModel; bottomPadding: 12 }
      })")
                                .arg(QLatin1String(palette)),
                            420, 640);
    advance(100ms);
    if (QQuickItem* items = list()) {
      // Drags move exactly as far as the pointer: no fling runs on after the release, and no
      // rebound (which runs on the wall clock) at the ends.
      items->setProperty("maximumFlickVelocity", 0);
      items->setProperty("boundsBehavior", 0);  // Flickable.StopAtBounds
    }
    return root;
  }
  QQuickItem* list() const { return named(QStringLiteral("trevix-code-assistant-item-list")); }
  ConversationViewport* viewport() const {
    QQuickItem* items = list();
    return items ? items->parentItem()->findChild<ConversationViewport*>() : nullptr;
  }
  // Distance from the latest end, and to the oldest end.
  double fromLatest() const {
    const auto position = viewport()->position();
    return position->offset - position->minExtent;
  }
  double toOldest() const {
    const auto position = viewport()->position();
    return position->maxExtent - position->offset;
  }
  // The row's top edge on screen, or none while it is not built.
  std::optional<double> rowTop(const std::string& id) const {
    QQuickItem* row = named(QStringLiteral("trevix-code-row-") + QString::fromStdString(id));
    if (!row || !row->isVisible()) return std::nullopt;
    return row->mapToItem(list(), QPointF(0, 0)).y();
  }
  // A row fully in view, read from the middle of the list.
  std::string rowInView(const std::vector<ConversationTimelineEntry>& rows) const {
    for (const ConversationTimelineEntry& row : rows) {
      const auto top = rowTop(row.id);
      if (row.message && top && *top > 100 && *top < 400) return row.id;
    }
    ADD_FAILURE() << "no row in view";
    return {};
  }
  // Reads older rows: a drag toward the oldest end by `by` pixels.
  void readOlder(int by) { drag(QPoint(200, 150), QPoint(200, 150 + by)); }
  void readNewer(int by) { drag(QPoint(200, 150 + by), QPoint(200, 150)); }
  QQuickItem* named(const QString& name) const {
    return qobject_cast<QQuickItem*>(test::findNamed(window()->contentItem(), name));
  }
  // A QML view of the test's own, written to a temporary folder.
  QUrl standInView(const QString& name, const char* qml) {
    EXPECT_TRUE(m_views.isValid());
    QFile file(m_views.filePath(name));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(qml);
    return QUrl::fromLocalFile(file.fileName());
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
  // How an older page loads, when a test says; else it has loaded at once.
  std::function<QCoro::Task<void>()> pageLoad;
  int releases = 0;
  std::vector<std::string> retried;
  std::vector<std::string> links;
  QTemporaryDir m_views;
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
  EXPECT_NEAR(fromLatest(), 0, 0.5);  // it opens at the latest row
  readOlder(200);
  EXPECT_FALSE(model->awayFromLatest()) << fromLatest();
  readOlder(200);
  EXPECT_GT(fromLatest(), 240);
  EXPECT_TRUE(model->awayFromLatest());
  EXPECT_TRUE(control->isVisible());
  EXPECT_FALSE(viewport()->coordinator().followsLatest());
  const int before = releases;
  model->latestPressed();
  advance(100ms);
  EXPECT_GT(releases, before);
  EXPECT_NEAR(fromLatest(), 0, 0.5);
  EXPECT_FALSE(model->awayFromLatest());
  EXPECT_FALSE(control->isVisible());
  EXPECT_TRUE(viewport()->coordinator().followsLatest());
}

// Real drags, with an older page loading as the chat provider loads it: the paging row turns to
// loading at once, and the page lands later above the row being read. Every wait is bounded, and
// the drags stay short of the oldest end on purpose: under the tests' StopAtBounds a reversed
// ListView takes no drag that starts at its top bound (Qt's own list does the same without the
// viewport), so a loop that drags until the list moves from there never ends.
TEST_F(ConversationTimelineViewTest, DragsNearTheOldestEndAskForOlderHistoryOnceAndRearm) {
  auto rows = conversation(16);
  setRows(rows);
  showTimeline();
  ASSERT_GT(toOldest(), 300);
  Completer<void> page;
  pageLoad = [this, &rows, &page]() -> QCoro::Task<void> {
    // The provider marks the paging row as loading before the page is read.
    auto loading = rows;
    loading.front() = paging(true, true);
    setRows(loading, true);
    const Future<void> landed = page.future();
    co_await landed;
  };
  // Steps shorter than the reach: the request comes before the oldest end.
  const auto readOlderUntilAsked = [&](int asked) {
    for (int step = 0; step < 60 && olderLoads < asked && toOldest() > 0; ++step) readOlder(40);
  };
  readOlderUntilAsked(1);
  ASSERT_EQ(olderLoads, 1) << toOldest();
  EXPECT_LE(toOldest(), 72);
  ASSERT_GT(toOldest(), 30);
  EXPECT_TRUE(role(model->rowCount() - 1, ConversationTimelineModel::PagingRole)
                  .toMap()[QStringLiteral("loading")]
                  .toBool());
  // Closer to the oldest end while the page loads, and a little back: nothing more is asked.
  readOlder(20);
  readNewer(20);
  readOlder(20);
  EXPECT_EQ(olderLoads, 1);
  EXPECT_LE(toOldest(), 72);

  const std::string read = rowInView(rows);
  const double top = *rowTop(read);
  std::vector<ConversationTimelineEntry> older;
  for (int i = 0; i < 12; ++i) {
    older.push_back(message("older" + std::to_string(i), RivuMessageAuthor::worker,
                            "An older reply\n\nwith two paragraphs", -3h));
  }
  rows.insert(rows.begin() + 1, older.begin(), older.end());
  setRows(rows);
  page.complete();
  advance(50ms);
  ASSERT_TRUE(rowTop(read).has_value());
  EXPECT_NEAR(*rowTop(read), top, 0.5);
  EXPECT_GT(toOldest(), 96);

  // The page moved the oldest end away: reaching it again asks again.
  readOlderUntilAsked(2);
  EXPECT_EQ(olderLoads, 2) << toOldest();
  ASSERT_GT(toOldest(), 0);

  // Back at the latest row, older history is let go, and again whenever a drag ends there.
  const int before = releases;
  model->latestPressed();
  advance(100ms);
  EXPECT_NEAR(fromLatest(), 0, 0.5);
  EXPECT_GT(releases, before);
  readOlder(150);
  ASSERT_GT(fromLatest(), 100);
  const int away = releases;
  readNewer(250);
  EXPECT_NEAR(fromLatest(), 0, 0.5);
  EXPECT_GT(releases, away);
  EXPECT_EQ(olderLoads, 2);
}

// The row being read stays where it is on screen, in the very frame the list lays out the change,
// while older rows arrive above it, a new row arrives below it and a reply below it grows.
TEST_F(ConversationTimelineViewTest, RowsInsertedAboveOrBelowKeepTheRowBeingReadInPlace) {
  auto rows = conversation(30);
  setRows(rows);
  showTimeline();
  readOlder(300);
  ASSERT_FALSE(viewport()->coordinator().followsLatest());
  const std::string read = rowInView(rows);
  const double top = *rowTop(read);
  // Where the row stands whenever the scene graph takes a frame.
  std::vector<double> framed;
  QObject::connect(
      window(), &QQuickWindow::beforeSynchronizing, window(),
      [&] {
        if (const auto now = rowTop(read)) framed.push_back(*now);
      },
      Qt::DirectConnection);
  const auto expectInPlace = [&](const char* change) {
    framed.clear();
    advance(50ms);
    window()->grabWindow();
    ASSERT_TRUE(rowTop(read).has_value()) << change;
    EXPECT_NEAR(*rowTop(read), top, 0.5) << change;
    for (const double y : framed) EXPECT_NEAR(y, top, 0.5) << change;
  };

  std::vector<ConversationTimelineEntry> older;
  for (int i = 0; i < 15; ++i) {
    older.push_back(message("older" + std::to_string(i), RivuMessageAuthor::worker,
                            "An older reply\n\nwith two paragraphs", -3h));
  }
  rows.insert(rows.begin() + 1, older.begin(), older.end());
  setRows(rows);
  expectInPlace("older rows above");

  rows.push_back(message("new", RivuMessageAuthor::worker, "A new reply", 1s));
  setRows(rows);
  expectInPlace("a new row below");

  rows.back().message->body = "A new reply\n\nthat grows\n\nand grows\n\nand grows further";
  setRows(rows);
  expectInPlace("a reply below grows");

  // Back at the latest row, a new row snaps the list to it.
  model->latestPressed();
  advance(50ms);
  rows.push_back(message("newest", RivuMessageAuthor::user, "And another", 2s));
  setRows(rows);
  advance(50ms);
  EXPECT_NEAR(fromLatest(), 0, 0.5);
}

// A long conversation opened in a shown timeline: each row it shows is built once, the list
// stands at its latest row, and the newest row sits on the list's bottom edge.
TEST_F(ConversationTimelineViewTest, AnOpenedConversationBuildsEachShownRowOnceAtTheLatestRow) {
  setRows({}, false, false, "project-empty");
  showTimeline();
  QQuickItem* content = qvariant_cast<QQuickItem*>(list()->property("contentItem"));
  ASSERT_NE(content, nullptr);
  // Shared with the connections, which outlive this test's frame until the view goes.
  struct Built {
    std::vector<QString> names;
    int destroyed = 0;
  };
  const auto built = std::make_shared<Built>();
  const QMetaObject::Connection watching =
      QObject::connect(content, &QQuickItem::childrenChanged, content, [content, built] {
        for (QQuickItem* child : content->childItems()) {
          const QString name = child->objectName();
          if (!name.startsWith(QStringLiteral("trevix-code-row-")) ||
              child->property("builtSeen").toBool()) {
            continue;
          }
          child->setProperty("builtSeen", true);
          built->names.push_back(name);
          QObject::connect(child, &QObject::destroyed, content, [built] { ++built->destroyed; });
        }
      });
  auto rows = conversation(400);
  setRows(rows, false, true, "project-long");
  advance(50ms);
  window()->grabWindow();
  QObject::disconnect(watching);
  ASSERT_FALSE(built->names.empty());
  EXPECT_EQ(built->destroyed, 0);
  std::vector<QString> once = built->names;
  std::sort(once.begin(), once.end());
  EXPECT_EQ(std::unique(once.begin(), once.end()), once.end()) << "a row was built twice";
  EXPECT_NEAR(fromLatest(), 0, 0.5);
  QQuickItem* newest = named(QStringLiteral("trevix-code-row-m399"));
  ASSERT_NE(newest, nullptr);
  EXPECT_NEAR(newest->mapToItem(list(), QPointF(0, newest->height())).y(), list()->height() - 12,
              0.5);
}

// With the keyboard opening, a row read close to the latest end moves up with it; one read far
// from it stays where it is and the keyboard covers the rows below.
TEST_F(ConversationTimelineViewTest, TheKeyboardMovesTheRowReadNearTheLatestEndWithIt) {
  auto rows = conversation(30);
  setRows(rows);
  showTimeline();
  readOlder(150);
  ASSERT_FALSE(viewport()->coordinator().followsLatest());
  ASSERT_LE(fromLatest(), 240);
  ASSERT_GE(fromLatest(), 100);
  std::string read = rowInView(rows);
  double top = *rowTop(read);
  services->media().setKeyboardInset(100);
  advance(50ms);
  EXPECT_NEAR(*rowTop(read), top - 100, 0.5);
  services->media().setKeyboardInset(0);
  advance(50ms);
  EXPECT_NEAR(*rowTop(read), top, 0.5);

  readOlder(300);
  ASSERT_GT(fromLatest(), 240);
  read = rowInView(rows);
  top = *rowTop(read);
  services->media().setKeyboardInset(200);
  advance(50ms);
  EXPECT_NEAR(*rowTop(read), top, 0.5);
}

TEST_F(ConversationTimelineViewTest, AFreshReplyRevealsOnceAndOnlyWhileFollowingTheLatestRow) {
  setRows(conversation(20));
  showTimeline("lightPalette", true);
  auto rows = conversation(20);
  rows.push_back(message("reply", RivuMessageAuthor::worker,
                         "A fresh reply that is long enough to appear a few characters at a time, "
                         "growing line by line while the list keeps its latest row in view.",
                         1s));
  setRows(rows);
  EXPECT_TRUE(role(0, ConversationTimelineModel::TextRevealRole).toBool());
  // While it appears step by step on the clock's frames, the list stays at the latest row.
  for (int frame = 0; frame < 60; ++frame) {
    advance(16ms);
    EXPECT_NEAR(fromLatest(), 0, 0.5) << frame;
  }

  // It keeps its reveal when the list is updated again; a reply that arrives while the user
  // reads older rows never reveals.
  readOlder(400);
  ASSERT_FALSE(viewport()->coordinator().followsLatest());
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

// A shown ticket's provider change takes the place of its activity row: the running change, then
// its failure with the readable error and a retry.
TEST_F(ConversationTimelineViewTest,
       ATicketsProviderChangeShowsWhileRunningAndOffersRetryOnFailure) {
  ConversationTimelineModel::TicketProviderChange change{.changing = true};
  std::vector<std::string> retriedTickets;
  auto* ticketModel = new ConversationTimelineModel(
      clock, resolver, &log,
      {.ticketProviderChange = [&change](const std::string&) { return change; },
       .retryTicketProviderChange =
           [&retriedTickets](std::string id) { retriedTickets.push_back(std::move(id)); }},
      engine.get());
  engine->rootContext()->setContextProperty(QStringLiteral("timelineModel"), ticketModel);
  const auto show = [&] {
    ticketModel->setTimeline(
        "ticket::p1::t1",
        ConversationData{.timeline = {paging(false, false),
                                      activity("live", {{"isActive", true}, {"label", "working"}})},
                         .ticket = RivuTicket{.id = "t1"}},
        false, false);
  };
  show();
  showTimeline();
  QQuickItem* label = named(QStringLiteral("trevix-code-activity-label"));
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->property("text").toString(), QStringLiteral("Updating ticket"));

  change = {.changing = false,
            .error = std::make_exception_ptr(Error("unavailable", "The host is offline."))};
  show();
  advance(50ms);
  QQuickItem* failure = named(QStringLiteral("trevix-code-ticket-provider-change-failure"));
  ASSERT_NE(failure, nullptr);
  EXPECT_TRUE(failure->property("text").toString().startsWith(
      QStringLiteral("Could not finish changing provider.")))
      << failure->property("text").toString().toStdString();
  ticketModel->retryTicketProviderChange();
  EXPECT_EQ(retriedTickets, std::vector<std::string>{"t1"});
}

// An iteration row shows the ticket history view the surface brings, with the iteration's own
// data and its messages drawn by the timeline; its result opens the first address it has.
TEST_F(ConversationTimelineViewTest, AnIterationRowShowsTheTicketHistoryViewWithItsMessages) {
  const QUrl historyStandIn = standInView(QStringLiteral("HistoryStandIn.qml"), R"(
    import QtQuick
    Column {
      required property var iteration
      property var transcriptMessages: []
      property Component messageRenderer: null
      objectName: "history-" + iteration.objectName
      Repeater {
        model: transcriptMessages
        delegate: Loader {
          required property var modelData
          readonly property var message: modelData
          width: 380
          sourceComponent: messageRenderer
        }
      }
    })");
  std::vector<TicketHistorySnapshot> made;
  auto* iterationModel = new ConversationTimelineModel(
      clock, resolver, &log,
      {.openLink = [this](std::string link) { links.push_back(std::move(link)); },
       .ticketHistory = {.view = historyStandIn,
                         .makeSnapshot =
                             [&made](TicketHistorySnapshot snapshot, QObject* parent) {
                               auto* object = new QObject(parent);
                               object->setObjectName(
                                   QStringLiteral("iteration-%1").arg(snapshot.iterationNumber));
                               made.push_back(std::move(snapshot));
                               return object;
                             }}},
      engine.get());
  engine->rootContext()->setContextProperty(QStringLiteral("timelineModel"), iterationModel);

  RivuReviewItem item{.id = "r1", .ticketId = "t1", .summary = "Added search"};
  item.previewUrl = "  ";
  item.designUrl = "https://design.example/r1";
  const auto said = [&](const char* id, RivuMessageAuthor author, const char* body) {
    return RivuMessage{.id = id, .author = author, .body = body, .createdAtIso8601 = at(-1h)};
  };
  ConversationTimelineEntry row{
      .id = "feed:i3",
      .type = ConversationTimelineEntryType::activity,
      .iteration =
          TicketConversationIteration{
              .item = item,
              .number = 3,
              .messages = {said("ask", RivuMessageAuthor::user, "Add a search field"),
                           said("done", RivuMessageAuthor::worker, "Search is **in**.")},
              .collapsed = true,
              .legacySessions = {"session one"}},
      .feedEntry = RivuConversationFeedEntry{.id = "i3"}};
  iterationModel->setTimeline(
      "ticket::p1::t1",
      ConversationData{.timeline = {paging(false, false), row}, .ticket = RivuTicket{.id = "t1"}},
      false, false);
  showTimeline();

  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].item.id, "r1");
  EXPECT_TRUE(made[0].collapsed);
  EXPECT_EQ(made[0].legacySessions, std::vector<std::string>{"session one"});
  ASSERT_EQ(made[0].transcript.size(), 2u);
  QQuickItem* history = named(QStringLiteral("history-iteration-3"));
  ASSERT_NE(history, nullptr);
  EXPECT_NE(named(QStringLiteral("trevix-code-transcript-ask")), nullptr);
  QQuickItem* reply = named(QStringLiteral("trevix-code-transcript-done"));
  ASSERT_NE(reply, nullptr);
  EXPECT_GT(reply->height(), 0);
  // The row is as tall as the view, and 12 more below it.
  QQuickItem* entry = named(QStringLiteral("trevix-code-row-feed:i3"));
  ASSERT_NE(entry, nullptr);
  EXPECT_NEAR(entry->height(), history->height() + 12, 0.5);

  // The blank preview address is passed over for the design address; with none nothing opens.
  made[0].openPreview(made[0].item);
  EXPECT_EQ(links, std::vector<std::string>{"https://design.example/r1"});
  made[0].openPreview(RivuReviewItem{.id = "r2"});
  EXPECT_EQ(links.size(), 1u);
}

TEST_F(ConversationTimelineViewTest, AReplyNoAgentBackendCouldTakeShowsTheCardInPlaceOfItsText) {
  const QUrl cardStandIn = standInView(QStringLiteral("CardStandIn.qml"), R"(
    import QtQuick
    Rectangle {
      required property var card
      objectName: "card-for-" + card.objectName
      implicitWidth: 300
      implicitHeight: 80
    })");
  auto* card = new QObject(model);
  card->setObjectName(QStringLiteral("account"));
  model->setBackendUnavailable(cardStandIn, card);
  ConversationTimelineEntry reply =
      message("reply", RivuMessageAuthor::planner, "No agent could take this", -1h);
  reply.message->codexThreadId = "trevix-code-backend-unavailable";
  ConversationTimelineEntry asked = message("ask", RivuMessageAuthor::user, "Hello there", -2h);
  asked.message->codexThreadId = "trevix-code-backend-unavailable";
  setRows({paging(false, false), asked, reply});
  showTimeline();

  EXPECT_TRUE(role(0, ConversationTimelineModel::BackendUnavailableRole).toBool());
  EXPECT_FALSE(role(1, ConversationTimelineModel::BackendUnavailableRole).toBool());
  QQuickItem* shownCard = named(QStringLiteral("card-for-account"));
  ASSERT_NE(shownCard, nullptr);
  EXPECT_TRUE(shownCard->isVisible());
  EXPECT_FALSE(timelineShowsText(named(QStringLiteral("trevix-code-row-reply")),
                                 QStringLiteral("No agent could take this")));
  // The user's own message keeps its text.
  EXPECT_TRUE(timelineShowsText(named(QStringLiteral("trevix-code-row-ask")),
                                QStringLiteral("Hello there")));
}

TEST_F(ConversationTimelineViewTest, AnActivityWithUsageOrOfATicketShowsTheRunsUsageFooter) {
  const QUrl footerStandIn = standInView(QStringLiteral("FooterStandIn.qml"), R"(
    import QtQuick
    Item {
      property var footer: ({})
      objectName: "footer-" + (footer.backend ?? "")
      implicitHeight: 16
    })");
  std::vector<TicketHistoryUsage> asked;
  auto* usageModel = new ConversationTimelineModel(
      clock, resolver, &log,
      {.ticketHistory = {.usageFooterView = footerStandIn,
                         .usageFooter =
                             [&asked](const TicketHistoryUsage& usage) {
                               asked.push_back(usage);
                               return QVariantMap{
                                   {QStringLiteral("backend"),
                                    QString::fromStdString(usage.agentBackend.value_or("none"))}};
                             }}},
      engine.get());
  engine->rootContext()->setContextProperty(QStringLiteral("timelineModel"), usageModel);
  const Value working{{"isActive", true},
                      {"label", "working"},
                      {"agentBackend", "codex"},
                      {"activeStartedAtIso8601", at(-5min)},
                      {"summary", Value{{"totalTokens", 1200}, {"turnCount", 2}}}};
  const Value thinking{{"isActive", true}, {"label", "thinking"}};
  usageModel->setTimeline(
      "project-p1",
      ConversationData{
          .timeline = {paging(false, false), activity("a1", working), activity("a2", thinking)}},
      false, false);
  showTimeline();
  const auto activityOf = [&](int row) {
    return usageModel->data(usageModel->index(row), ConversationTimelineModel::ActivityRole)
        .toMap();
  };
  // Rows come newest first: the bare activity has no usage and no ticket, so no footer.
  EXPECT_FALSE(activityOf(0).contains(QStringLiteral("usageFooter")));
  EXPECT_TRUE(activityOf(1).contains(QStringLiteral("usageFooter")));
  ASSERT_FALSE(asked.empty());
  EXPECT_TRUE(asked.back().isActive);
  EXPECT_EQ(asked.back().activeStartedAt, start - 5min);
  ASSERT_TRUE(asked.back().summary);
  EXPECT_EQ(asked.back().summary->totalTokens, 1200);
  EXPECT_NE(
      test::findNamed(named(QStringLiteral("trevix-code-row-a1")), QStringLiteral("footer-codex")),
      nullptr);
  EXPECT_EQ(
      test::findNamed(named(QStringLiteral("trevix-code-row-a2")), QStringLiteral("footer-none")),
      nullptr);

  // In a ticket's conversation every activity shows its run's footer.
  usageModel->setTimeline(
      "ticket::p1::t1",
      ConversationData{.timeline = {paging(false, false), activity("a2", thinking)},
                       .ticket = RivuTicket{.id = "t1"}},
      false, false);
  EXPECT_EQ(activityOf(0)
                .value(QStringLiteral("usageFooter"))
                .toMap()
                .value(QStringLiteral("backend"))
                .toString(),
            QStringLiteral("none"));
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

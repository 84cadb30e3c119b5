/*
 * Runs the chat page in a live QML scene against a scripted gateway and checks what is visible,
 * where it lies and which commands go out. A page object is published to QML as `chatPage`, the
 * container is loaded around it, and conversation data is pushed by hand through the gateway's
 * stream controllers. The provider, clock, log and preferences are shared by the pages a test
 * creates, so a test can swap in its own page and keep the same conversation state. A replacement
 * page has to be published before the scene is loaded. Time moves only as a test advances it,
 * apart from one image decode awaited in real time.
 */
#include "chat/views/chat_page_view.h"

#include "base/log.h"
#include "base/value.h"
#include "chat/composer/composer_attachments_provider_impl.h"
#include "chat/composer/composer_draft_persistence_impl.h"
#include "chat/conversation/chat_provider_impl.h"
#include "chat/screen/chat_screen_metrics.h"
#include "chat/session/chat_composer_controller.h"
#include "chat/session/chat_session_binding.h"
#include "chat/views/chat_composer_camera.h"
#include "chat/views/chat_header_view.h"
#include "media/camera/media_camera_list_cache.h"
#include "media/camera/plugin_media_camera_session.h"
#include "quilm/engine/quilm_services.h"
#include "quilm/theme/theme_palette.h"
#include "scripted_camera_platform.h"
#include "shell/texts/app_string_resolver.h"
#include "shell/views/ticket_request_evidence_images.h"
#include "support/chat_provider_fixture.h"
#include "support/quick_fixture.h"
#include "support/run_task.h"

#include <QtGui/QKeyEvent>
#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

// The TrevixChat plugin is imported once for this executable, by the timeline view test.

namespace trevix {
namespace {

using namespace std::chrono_literals;

// Searches depth first and returns at the first match. A hidden item ends its whole branch, so
// text kept in an invisible subtree does not count. An item without a `text` property reads as an
// empty string and the search goes on to its children. `item` must not be null.
bool showsText(QQuickItem* item, const QString& part) {
  if (!item->isVisible()) return false;
  if (item->property("text").toString().contains(part)) return true;
  for (QQuickItem* child : item->childItems()) {
    if (showsText(child, part)) return true;
  }
  return false;
}

// The chat pane over a chat provider on the scripted gateway, with a plain composer of 150 points.
class ChatScreenViewTest : public test::QuickFixture {
 protected:
  // The base class is built before this class's members, so it gets a resolver of its own; the
  // `resolver` member does not exist yet at this point.
  ChatScreenViewTest() : QuickFixture(std::make_shared<AppStringResolver>()) {}

  void SetUp() override {
    // "Shop" is the name the header is later expected to show as the title of this project's main
    // conversation.
    projects->list = {RivuProject{.id = "p1", .name = "Shop"}};
    provider = ChatProviderImpl::create(
        true, context, gateway,
        {.clock = &clock, .log = &log, .clientCache = RivuClientCache::create(preferences)});
    page = new ChatPageView({.chat = provider,
                             .resolver = resolver,
                             .clock = &clock,
                             .log = &log,
                             .openNewProject = [this] { ++newProjects; }},
                            engine.get());
    // The QML source refers to the page by this name, so the property has to exist before
    // `showScreen` loads it. Tests with a page of their own set the same name again.
    engine->rootContext()->setContextProperty(QStringLiteral("chatPage"), page);
    services->setAnimationsDisabled(true);
  }
  // Runs before the fixture's members are destroyed, so the provider is disposed while the
  // gateway, log, clock and page it worked with still exist.
  void TearDown() override { provider->dispose(); }

  // With `ownComposer` the page brings its composer; else a plain one stands in.
  QQuickItem* showScreen(int width, const char* palette = "lightPalette",
                         bool ownComposer = false) {
    // Declares `page` and `desktop` because the container hands both to its composer and a test
    // reads them back. The fixed implicit height makes the layout sums exact: in a scene 700 high,
    // the conversation of the wide form ends at 550.
    const QLatin1String standIn(R"(
          composer: Component {
            Rectangle {
              objectName: "test-composer"
              property var page: null
              property bool desktop: false
              implicitHeight: 150
              color: "#808080"
            }
          })");
    QQuickItem* root =
        show(QStringLiteral(R"(
      import TrevixChat
      AppTheme {
        palette: Quilm.%1
        ChatPageContainer {
          anchors.fill: parent
          page: chatPage
          %2
        }
      })")
                 .arg(QLatin1String(palette), ownComposer ? QLatin1String() : standIn),
             width, 700);
    // Lets the new scene settle, so that callers can read positions and the measured composer
    // height straight away.
    advance(100ms);
    return root;
  }
  void openConversation(std::vector<RivuConversationFeedEntry> entries = {}) {
    // Binding comes first because it makes the provider subscribe at the gateway. The `back()`
    // calls below take the newest subscription and would read from an empty list without it.
    test::runTask(provider->bindProject("p1"));
    flushEvents();
    // The id `project-p1` denotes the project's main conversation; `cartProposal` uses the same id
    // so that its proposal belongs here.
    gateway->conversations.back().controller->add(
        std::optional(RivuConversation{.id = "project-p1", .projectId = "p1"}));
    // With no entries this still reports a loaded and connected page, which ends the loading state
    // and shows an empty conversation.
    gateway->latestPages.back().controller->add(RivuConversationFeedPage{
        .entries = std::move(entries), .isLoaded = true, .isConnected = true});
    flushEvents();
    advance(100ms);
  }
  // A page with its own composer over a real session.
  ChatPageView* joinedPage(
      std::function<std::shared_ptr<PluginMediaCameraSession>()> cameras = {}) {
    // Stored in the fixture, so it stays alive beyond this call. Its client cache is a second one
    // over the same preferences object that the provider's cache uses.
    persistence = ComposerDraftPersistenceImpl::create(
        false, Value::object(),
        {.clock = &clock, .log = &log, .clientCache = RivuClientCache::create(preferences)});
    auto* joined =
        new ChatPageView({.chat = provider,
                          .persistence = persistence,
                          .composerController = std::make_shared<ChatComposerController>(),
                          .resolver = resolver,
                          .clock = &clock,
                          .log = &log,
                          .cameras = std::move(cameras)},
                         engine.get());
    // Call this before `showScreen`, so the scene binds to the new page. The `page` member still
    // points to the one from `SetUp`; tests have to check the returned pointer instead.
    engine->rootContext()->setContextProperty(QStringLiteral("chatPage"), joined);
    return joined;
  }
  // A proposal of one ticket "Add a cart" asked for as "I want a cart", with `data` over it.
  static RivuPlanProposal cartProposal(const Value& data) {
    Value fields{{"title", "Add a cart"}, {"requestExcerpt", "I want a cart"}};
    // Assigning by key lets an entry in `data` replace a default of the same name. With only a
    // description given, the result holds three fields: title, request excerpt and description.
    for (const auto& [key, value] : data.items()) fields[key] = value;
    // The proposal's id becomes part of its item's name in the scene: `proposal-1` is found as
    // `trevix-code-plan-proposal-proposal-1`.
    return {.id = "proposal-1",
            .conversationId = "project-p1",
            .summary = "One ticket",
            .mutations = {RivuPlanMutation{.id = "m1",
                                           .kind = RivuPlanMutationKind::createTicket,
                                           .data = std::make_shared<const Value>(fields)}},
            .createdAtIso8601 = "2026-01-01T10:00:00Z",
            .updatedAtIso8601 = "2026-01-01T10:00:00Z"};
  }
  // Gives null both when nothing carries the name and when the object found is not a visual item,
  // so callers check before they dereference.
  QQuickItem* named(const QString& name) const {
    return qobject_cast<QQuickItem*>(test::findNamed(window()->contentItem(), name));
  }
  // Absent and hidden items both give false. An expectation that something is not shown would
  // therefore also pass for a misspelt name.
  bool shows(const QString& name) const {
    QQuickItem* item = named(name);
    return item && item->isVisible();
  }
  // Clicks through the window at the item's centre, so whatever lies on top there receives the
  // click. An item of 100 by 40 whose corner is at (20, 10) is pressed at (70, 30). The assertion
  // leaves only this helper when the item is missing; the calling test runs on with the failure
  // recorded. The closing 300 ms give the click's effects time to play out.
  void press(const QString& name) {
    QQuickItem* item = named(name);
    ASSERT_NE(item, nullptr) << name.toStdString();
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    mouse(QEvent::MouseButtonPress, centre.toPoint());
    mouse(QEvent::MouseButtonRelease, centre.toPoint());
    advance(300ms);
  }

  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  // Declared after `sink` because members are initialised in declaration order and the log takes
  // the sink at construction.
  DebugLog log{clock, sink, Duration::zero()};
  std::shared_ptr<const StringResolver> resolver = std::make_shared<AppStringResolver>();
  std::shared_ptr<test::ChatTestPreferences> preferences =
      std::make_shared<test::ChatTestPreferences>();
  std::shared_ptr<test::ChatTestProjects> projects = std::make_shared<test::ChatTestProjects>();
  std::shared_ptr<test::ChatTestTickets> tickets = std::make_shared<test::ChatTestTickets>();
  // Holds the same `projects` and `tickets` objects as the fixture, so a test can replace their
  // lists after `SetUp` and the provider sees the new contents. Both must stay declared above it.
  std::shared_ptr<ChatContext> context = std::make_shared<ChatContextAdapter>(
      ChatContextAdapter::Parts{.accountId = "account-1",
                                .projects = projects,
                                .tickets = tickets,
                                .sketches = std::make_shared<test::ChatTestSketches>(),
                                .agents = std::make_shared<test::ChatTestAgents>(),
                                .changes = std::make_shared<Listenable>()});
  // Both ends of the conversation: tests push data in through its recorded controllers and read
  // back the commands and messages the page caused.
  std::shared_ptr<test::ScriptedChatGateway> gateway =
      std::make_shared<test::ScriptedChatGateway>();
  std::shared_ptr<ChatProviderImpl> provider;
  ChatPageView* page = nullptr;
  std::shared_ptr<ComposerDraftPersistenceImpl> persistence;
  int newProjects = 0;
};

TEST_F(ChatScreenViewTest, LoadsThenShowsTheConversationWithHeaderAndComposer) {
  // The screen is shown before any conversation exists, which is the only way to catch the loading
  // state; opening the conversation first would skip it.
  showScreen(900);
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-conversation-loading")));
  EXPECT_FALSE(shows(QStringLiteral("test-composer")));  // no conversation, no composer
  grab(QStringLiteral("chat-screen-loading-900"));

  openConversation();
  EXPECT_FALSE(shows(QStringLiteral("trevix-code-conversation-loading")));
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-assistant-item-list")));
  ASSERT_TRUE(shows(QStringLiteral("test-composer")));
  // Compares pointers: the composer must receive this very page object.
  EXPECT_EQ(named(QStringLiteral("test-composer"))->property("page").value<QObject*>(), page);
  EXPECT_TRUE(named(QStringLiteral("test-composer"))->property("desktop").toBool());
  EXPECT_EQ(named(QStringLiteral("trevix-code-chat-title"))->property("text").toString(),
            QStringLiteral("Shop"));
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-desktop-chat")));
  // Wide: the header sits flat at the top, the composer below the conversation.
  EXPECT_DOUBLE_EQ(named(QStringLiteral("trevix-code-chat-header"))->y(), 0);
  QQuickItem* list = named(QStringLiteral("trevix-code-assistant-item-list"));
  const QPointF listBottom = list->mapToScene(QPointF(0, list->height()));
  // The list's lower edge in scene coordinates is 550, exactly where the composer of 150 begins,
  // so the two neither overlap nor leave a gap.
  EXPECT_DOUBLE_EQ(listBottom.y(), 700 - 150);
  grab(QStringLiteral("chat-screen-conversation-900"));
}

TEST_F(ChatScreenViewTest, ThePhoneFormFloatsTheHeaderAndPadsForTheMeasuredComposer) {
  openConversation();
  // One below the width at which the wide form begins; the resize to 760 further down crosses it.
  showScreen(759, "darkPalette");
  EXPECT_FALSE(page->wide());
  EXPECT_FALSE(shows(QStringLiteral("trevix-code-desktop-chat")));
  EXPECT_DOUBLE_EQ(named(QStringLiteral("trevix-code-chat-header"))->y(), 12);
  // The composer measured 150: the conversation keeps clear of it (no safe area here).
  EXPECT_DOUBLE_EQ(page->contentBottomPadding(), 150);
  EXPECT_DOUBLE_EQ(
      named(QStringLiteral("trevix-code-assistant-item-list"))->property("bottomMargin").toDouble(),
      150);
  grab(QStringLiteral("chat-screen-conversation-759-dark"));

  // The window's first content child is the root that was shown. Resizing it keeps the same scene
  // and page, so this checks a live switch of form rather than a fresh load.
  resize(qobject_cast<QQuickItem*>(window()->contentItem()->childItems().value(0)), 760, 700);
  advance(100ms);
  EXPECT_TRUE(page->wide());
  // In the wide form the composer lies below the conversation instead of over it, so its 150 no
  // longer enters the padding and only 12 remains.
  EXPECT_DOUBLE_EQ(page->contentBottomPadding(), 12);
}

TEST_F(ChatScreenViewTest, ClearingMainChatAsksFirstAndClearsOnlyOnConfirmation) {
  openConversation();
  showScreen(900);
  press(QStringLiteral("trevix-code-clear-manager-chat"));
  ASSERT_TRUE(shows(QStringLiteral("trevix-code-confirm-cancel")));
  grab(QStringLiteral("chat-clear-confirmation"));
  press(QStringLiteral("trevix-code-confirm-cancel"));
  // Together with the wait inside `press`, 600 ms pass before the check, so a command sent with
  // some delay after cancelling would still be caught.
  advance(300ms);
  EXPECT_TRUE(gateway->commandsNamed("clearConversation").empty());

  press(QStringLiteral("trevix-code-clear-manager-chat"));
  press(QStringLiteral("trevix-code-confirm-action"));
  advance(300ms);
  // Exactly one command also proves that the cancelled first attempt left nothing behind to be
  // sent along with the confirmed one.
  EXPECT_EQ(gateway->commandsNamed("clearConversation").size(), 1U);
}

// For a person to look at: a conversation with a proposal and the page's composer at three widths
// in both palettes.
TEST_F(ChatScreenViewTest, ScreenshotsOfAProposalInBothFormsAndPalettes) {
  const RivuPlanProposal proposal =
      cartProposal({{"description", "Let shoppers keep items for later and check out at once."},
                    {"workerModel", "normal"},
                    {"requestExcerptAuthor", "Alice"}});
  joinedPage();
  // The proposal is fed once; the loop reloads only the scene, and the page brings its state along
  // into each of the six pictures.
  openConversation({ConversationState::feedEntryForProposal(proposal)});
  for (const char* palette : {"lightPalette", "darkPalette"}) {
    // 700 gives the phone form, 900 and 1200 the wide one.
    for (const int width : {700, 900, 1200}) {
      showScreen(width, palette, true);
      ASSERT_TRUE(shows(QStringLiteral("trevix-code-plan-proposal-proposal-1")));
      grab(QStringLiteral("chat-screen-proposal-%1-%2").arg(width).arg(QLatin1String(palette)));
    }
  }
}

TEST_F(ChatScreenViewTest, AProposalShowsItsRequestImagesThroughTheEvidenceImagesAndOpensThem) {
  // A one-pixel PNG, as a request image carries it before its upload.
  const std::string png =
      "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQ"
      "DJ/pLvAAAAAElFTkSuQmCC";
  const RivuPlanProposal proposal =
      cartProposal({{"description", "Let shoppers keep items."},
                    {"requestImages", Value::array({Value{{"id", "a1"},
                                                          {"url", png},
                                                          {"name", "cart.png"},
                                                          {"kind", "image"},
                                                          {"mimeType", "image/png"}}})}});
  // The page from `SetUp` has no source for evidence images, so it is replaced before the scene is
  // loaded. The factory reads `services` when the page calls it and passes the given parent on to
  // the new object.
  page = new ChatPageView({.chat = provider,
                           .resolver = resolver,
                           .clock = &clock,
                           .log = &log,
                           .evidenceImages = [this](QObject* parent) -> QObject* {
                             return new TicketRequestEvidenceImages(
                                 nullptr, services->memoryImages(), parent);
                           }},
                          engine.get());
  engine->rootContext()->setContextProperty(QStringLiteral("chatPage"), page);
  openConversation({ConversationState::feedEntryForProposal(proposal)});
  showScreen(900);
  ASSERT_TRUE(shows(QStringLiteral("trevix-code-request-evidence-thumbnail-0")));
  // The data URL itself does not reach the item: the thumbnail is drawn from an address under the
  // in-memory image provider, and only its prefix is fixed.
  EXPECT_TRUE(named(QStringLiteral("trevix-code-request-evidence-thumbnail-0"))
                  ->property("imageUrl")
                  .toString()
                  .startsWith(QStringLiteral("image://quilm-memory/ticket-evidence-")));
  // The excerpt comes from the defaults in `cartProposal`, since this test's data does not
  // override it.
  EXPECT_TRUE(showsText(named(QStringLiteral("trevix-code-plan-proposal-evidence")),
                        QStringLiteral("I want a cart")));

  press(QStringLiteral("trevix-code-request-evidence-thumbnail-0"));
  EXPECT_TRUE(shows(QStringLiteral("quilm-image-lightbox")));
  // Both loads end before the engine goes: an image request still on its way would outlive it.
  QQuickItem* full = named(QStringLiteral("quilm-lightbox-image-view"));
  ASSERT_NE(full, nullptr);
  // The decode runs off the loop: it is waited for in real time, within the fixture's bound.
  test::spinUntil([full] { return full->property("status").toInt() != 2; });  // no longer loading
  // The wait ends on any status other than loading, a failed decode included, so success has to be
  // checked separately.
  EXPECT_EQ(full->property("status").toInt(), 1);  // ready
}

TEST_F(ChatScreenViewTest, ATicketsConversationNamesItsTicketAndLeadsBack) {
  // The prefix is padded and in lower case on purpose: trimmed, upper-cased and joined with the
  // ticket number 7, it must come out as `SHOP-7`. The lists are set before the conversation
  // opens, so the title is built from them.
  projects->list = {RivuProject{.id = "p1", .name = "Shop", .ticketPrefix = " shop "}};
  tickets->tickets = {RivuTicket{.id = "t1", .projectId = "p1", .number = 7, .title = "Checkout"}};
  int exits = 0;
  // The callback holds a reference to the local `exits`, so it may run only while this test body
  // does.
  auto* ticketPage =
      new ChatPageView({.chat = provider,
                        .resolver = resolver,
                        .clock = &clock,
                        .log = &log,
                        .headerActions = {.exitTicketSelection = [&exits] { ++exits; }}},
                       engine.get());
  engine->rootContext()->setContextProperty(QStringLiteral("chatPage"), ticketPage);
  openConversation();
  // The conversation id is built from the project id and the ticket id. The main conversation is
  // opened first because that step also binds the project.
  test::runTask(provider->selectConversation("ticket::p1::t1", false));
  flushEvents();
  showScreen(900);
  auto* header = qobject_cast<ChatHeaderView*>(ticketPage->header());
  EXPECT_EQ(header->title(), QStringLiteral("SHOP-7"));
  EXPECT_EQ(header->subtitle(), QStringLiteral("Checkout"));
  // Clearing is offered for the main conversation only; a ticket's conversation has the details
  // control.
  EXPECT_FALSE(shows(QStringLiteral("trevix-code-clear-manager-chat")));
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-chat-ticket-details")));
  press(QStringLiteral("trevix-code-ticket-back"));
  EXPECT_EQ(exits, 1);
}

// Both halves joined: the page's own composer over a real session.
TEST_F(ChatScreenViewTest, ThePagesComposerSendsOnEnterAndItsHeightMovesTheBottomInset) {
  ChatPageView* joined = joinedPage();
  openConversation();
  showScreen(700, "lightPalette", true);
  ASSERT_FALSE(joined->wide());
  // This pointer is reused for all later height checks, which works because the scene is not
  // loaded again within the test.
  QQuickItem* slot = named(QStringLiteral("trevix-code-chat-composer-slot"));
  ASSERT_TRUE(shows(QStringLiteral("trevix-code-composer-text-field")));
  const double oneLine = slot->height();
  ASSERT_GT(oneLine, 0);
  // The phone form pads the conversation by the measured composer, not the 190 guess.
  EXPECT_DOUBLE_EQ(joined->contentBottomPadding(), oneLine);

  // Sends a press and a release to the window, which passes them to the item with active focus.
  // `sendEvent` delivers at once and takes no ownership, so events on the stack are fine. The
  // pause lets the field handle one key before the next arrives.
  const auto key = [this](int code, Qt::KeyboardModifiers modifiers, const QString& typed) {
    QKeyEvent press(QEvent::KeyPress, code, modifiers, typed);
    QCoreApplication::sendEvent(window(), &press);
    QKeyEvent release(QEvent::KeyRelease, code, modifiers, typed);
    QCoreApplication::sendEvent(window(), &release);
    advance(50ms);
  };
  // The named item is a wrapper; its `editor` property holds the item that takes the text. Without
  // active focus there, the keys below would not reach it.
  named(QStringLiteral("trevix-code-composer-text-field"))
      ->property("editor")
      .value<QQuickItem*>()
      ->forceActiveFocus();
  // Plain characters need no key code, as the text field inserts the event's text.
  for (const QChar c : QStringLiteral("Add a cart")) key(0, Qt::NoModifier, QString(c));
  // Shift with Return breaks the line instead of sending. The field grows by that line, and the
  // gateway must have received nothing up to the plain Return below.
  key(Qt::Key_Return, Qt::ShiftModifier, QStringLiteral("\r"));
  for (const QChar c : QStringLiteral("and a checkout")) key(0, Qt::NoModifier, QString(c));
  advance(100ms);
  EXPECT_GT(slot->height(), oneLine);
  EXPECT_DOUBLE_EQ(joined->contentBottomPadding(), slot->height());
  EXPECT_TRUE(gateway->sends.empty());

  key(Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
  advance(100ms);
  ASSERT_EQ(gateway->sends.size(), 1U);
  // The carriage return typed with Shift arrives as a line feed in the message body.
  EXPECT_EQ(gateway->sends[0]->body, "Add a cart\nand a checkout");
  EXPECT_EQ(qobject_cast<ChatComposerModel*>(joined->composer())->text(), QString());
  // The emptied field shrinks back and so does the inset.
  EXPECT_DOUBLE_EQ(slot->height(), oneLine);
  EXPECT_DOUBLE_EQ(joined->contentBottomPadding(), oneLine);
  // The field is empty now: the text drawn is the sent message's row.
  EXPECT_TRUE(showsText(window()->contentItem(), QStringLiteral("Add a cart")));
  grab(QStringLiteral("chat-screen-composer-700"));
}

TEST_F(ChatScreenViewTest, BackClosesTheComposerCameraFirstAndItsVeilGoesWithIt) {
  // No camera on this machine: the panel reads unavailable and the chat is dimmed meanwhile.
  const auto script = std::make_shared<test::ScriptedCameraScript>();
  // Captured by value together with the script, so both outlive this scope for as long as the page
  // keeps the factory, and sessions created by it share one camera list.
  const auto cameraList = std::make_shared<MediaCameraListCache>();
  ChatPageView* joined = joinedPage([script, cameraList] {
    return PluginMediaCameraSession::create(std::make_shared<test::ScriptedCameraPlatform>(script),
                                            cameraList);
  });
  openConversation();
  showScreen(900, "lightPalette", true);
  auto* composer = qobject_cast<ChatComposerModel*>(joined->composer());
  ASSERT_NE(composer, nullptr);
  EXPECT_FALSE(shows(QStringLiteral("trevix-code-camera-illumination")));
  // The request stays open while the panel is up; the future is kept to see that closing the panel
  // completes it.
  Future<void> picture = toFuture(joined->session()->composerAttachments()->camera());
  // Waits at most 20 rounds of 50 ms, one second of fixture time. Running out is not a failure in
  // itself; the phase check after the loop reports it.
  for (int round = 0;
       round < 20 && composer->cameraPanel()->phase() != QStringLiteral("unavailable"); ++round) {
    advance(50ms);
  }
  ASSERT_TRUE(composer->cameraPanel()->isOpen());
  EXPECT_EQ(composer->cameraPanel()->phase(), QStringLiteral("unavailable"));
  ASSERT_TRUE(shows(QStringLiteral("trevix-code-camera-illumination")));
  // Wide: the veil lies over the header and the conversation, not over the composer.
  QQuickItem* veil = named(QStringLiteral("trevix-code-camera-illumination-layer"));
  QQuickItem* slot = named(QStringLiteral("trevix-code-chat-composer-slot"));
  EXPECT_DOUBLE_EQ(veil->y(), 0);
  // The veil's lower edge meets the top of the composer slot, so the camera panel stays undimmed.
  EXPECT_DOUBLE_EQ(veil->y() + veil->height(), slot->y());
  grab(QStringLiteral("chat-screen-camera-unavailable-900"));

  // True means that the page used up the back step, here by closing the camera panel.
  EXPECT_TRUE(joined->handleBack());
  advance(300ms);
  EXPECT_FALSE(composer->cameraPanel()->isOpen());
  // No picture was taken, yet the request must complete, or whoever waits for it would hang after
  // the panel is gone.
  EXPECT_TRUE(picture.isDone());
  EXPECT_FALSE(shows(QStringLiteral("trevix-code-camera-illumination")));
  // Main Chat has no way back of its own: the back navigation is not the page's.
  EXPECT_FALSE(joined->handleBack());
}

TEST_F(ChatScreenViewTest, TheHeaderOffersWhatItsWidthAllows) {
  openConversation();
  auto* header = qobject_cast<ChatHeaderView*>(page->header());
  // No scene is loaded here, so nothing else sets the width and the header's layout can be tested
  // by number alone. The comparison below covers the order of the controls as well as their
  // presence.
  header->setWidth(479);
  EXPECT_EQ(
      header->layout().trailingKeys(),
      (std::vector<std::string>{"trevix-code-chat-theme", "trevix-code-clear-manager-chat",
                                "trevix-code-chat-project-settings", "trevix-code-open-right"}));
  header->setWidth(229);
  EXPECT_TRUE(header->compact());
  EXPECT_EQ(header->titleKind(), QStringLiteral("none"));
}

TEST_F(ChatScreenViewTest, TheThemeControlNamesTheOtherThemeWheneverTheThemeChanges) {
  QQuickItem* root = showScreen(900);
  openConversation();
  auto* header = qobject_cast<ChatHeaderView*>(page->header());
  // Looks the control up anew on each call, since the header's list changes with the theme. The
  // result is a copy of label and glyph, so earlier results stay comparable. A missing control
  // gives an empty label, which fails the checks on the text.
  const auto themeControl = [header] {
    for (const QVariant& action : header->trailing()) {
      const QVariantMap entry = action.toMap();
      if (entry.value(QStringLiteral("key")) == QStringLiteral("trevix-code-chat-theme"))
        return std::pair(entry.value(QStringLiteral("label")).toString(),
                         entry.value(QStringLiteral("glyph")).toInt());
    }
    return std::pair(QString(), 0);
  };
  const auto light = themeControl();
  EXPECT_EQ(light.first, QStringLiteral("Use dark theme"));

  // The root of the scene is the `AppTheme` item, so replacing its palette switches the theme in
  // place, without reloading the page.
  root->setProperty("palette", QVariant::fromValue(services->darkPalette()));
  advance(100ms);
  const auto dark = themeControl();
  EXPECT_EQ(dark.first, QStringLiteral("Use light theme"));
  EXPECT_NE(dark.second, light.second);

  root->setProperty("palette", QVariant::fromValue(services->lightPalette()));
  advance(100ms);
  // Compares label and glyph together with the first reading: after a full round trip both must be
  // back where they began.
  EXPECT_EQ(themeControl(), light);
}

}  // namespace
}  // namespace trevix

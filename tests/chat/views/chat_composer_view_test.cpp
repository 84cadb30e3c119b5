/*
 * Shows the composer in a QML window and checks keys, clicks, swipes, the camera panel, the add
 * sheet and the error lines. The model gets a real text controller and attachments provider, while
 * its actions just append a word to a list that the tests compare. The camera runs on a script
 * that can name cameras, delay a start or make a step fail. Tests change the model through update
 * or the text controller, let the window settle, and then find items by object name. Camera tests
 * start an acquisition, wait for a phase of the panel, and finish the task once the panel has
 * closed.
 */
#include "chat/views/chat_composer_model.h"

#include "chat/composer/composer_attachments_provider_impl.h"
#include "chat/composer/composer_draft_persistence_impl.h"
#include "chat/composer/composer_draft_provider_impl.h"
#include "chat/session/chat_session_binding.h"
#include "chat/views/chat_composer_camera.h"
#include "media/camera/media_camera_list_cache.h"
#include "media/camera/plugin_media_camera_session.h"
#include "media/views/camera_view_objects.h"
#include "quilm/engine/quilm_services.h"

#include "base/log.h"
#include "scripted_camera_platform.h"
#include "shell/texts/app_string_resolver.h"
#include "shell/texts/user_texts.h"
#include "support/quick_fixture.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <QtCore/QCoreApplication>
#include <QtGui/QColor>
#include <QtGui/QKeyEvent>
#include <QtGui/QPointingDevice>
#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// TrevixChat's plugin is imported once for this executable, by the timeline view test.
Q_IMPORT_QML_PLUGIN(TrevixMediaPlugin)

namespace trevix {
namespace {

using namespace std::chrono_literals;

// The composer over a fake session: a real text controller and draft attachments provider, and
// actions that count their calls; the camera comes from the scripted camera layer.
class ChatComposerViewTest : public test::QuickFixture {
 protected:
  ChatComposerViewTest() : QuickFixture(std::make_shared<AppStringResolver>()) {
    script->folder = folder.path();
  }

  void SetUp() override {
    // Each object is built on the one before it: persistence, drafts, attachments, then the
    // model's state.
    persistence = ComposerDraftPersistenceImpl::create(false, Value::object(),
                                                       {.clock = &clock, .log = &log});
    drafts = std::make_shared<ComposerDraftProviderImpl>(persistence);
    // Binds the drafts to project p1 without a ticket. A test later passes t1 as the last argument
    // to change the scope.
    drafts->bindScope("p1", std::nullopt, false, std::nullopt);
    attachments = ComposerAttachmentsProviderImpl::create(drafts, nullptr, log);
    model = new ChatComposerModel(
        resolver,
        {.send = [this] { calls.push_back("send"); },
         .stop = [this] { calls.push_back("stop"); },
         .takePicture = [this] { calls.push_back("camera"); },
         .toggleTicketSelection = [this] { calls.push_back("work"); },
         .attachSketch = [this] { calls.push_back("attach"); },
         .dismissKeyboard = [this] { calls.push_back("dismiss keyboard"); }},
        [this] {
          // Each call makes a new platform and session, while the script and the camera list are
          // shared, so a test can change the script between two openings.
          return PluginMediaCameraSession::create(
              std::make_shared<test::ScriptedCameraPlatform>(script), cameras);
        },
        engine.get());
    // The model and the tests share this controller, so text set in a test reaches the field
    // without a call to update.
    state.text = text;
    state.attachments = attachments;
    state.performanceKey = "balanced";
    model->setState(state);
    // The QML in showComposer refers to composerModel by name, so this has to come before the
    // first show.
    engine->rootContext()->setContextProperty(QStringLiteral("composerModel"), model);
  }

  void TearDown() override {
    // The attachments are disposed first, while the drafts they write to still exist. A camera
    // start that the script still holds back is then let go and given time to finish.
    attachments->dispose();
    script->releaseStart();
    settle();
    drafts->dispose();
    persistence->dispose();
  }

  QQuickItem* showComposer(bool desktop, double bottomInset = 0, int width = 420,
                           const char* palette = "lightPalette", int height = 700) {
    // Without animations the sizes, colours and opacities have their final values after settle and
    // can be compared exactly.
    services->setAnimationsDisabled(true);
    // arg fills the lowest number first, so the calls below go to desktop, inset and palette,
    // although the palette's place comes first in the text. The illumination is declared before
    // the composer and so lies beneath it.
    root = show(QStringLiteral(R"qml(
      import TrevixChat
      AppTheme {
        id: root
        palette: Quilm.%3
        Rectangle { anchors.fill: parent; color: AppTheme.palette.background }
        ChatCameraIllumination { anchors.fill: parent; composer: composerModel }
        ChatComposer {
          id: composer
          composer: composerModel
          width: root.width
          anchors.bottom: root.bottom
          desktop: %1
          bottomInset: %2
        }
      })qml")
                    .arg(desktop ? QStringLiteral("true") : QStringLiteral("false"))
                    .arg(bottomInset)
                    .arg(QLatin1String(palette)),
                width, height);
    settle();
    return root;
  }

  void update(const std::function<void(ChatComposerModel::State&)>& change) {
    // The state is kept between calls, so changes add up within a test until one of them is taken
    // back.
    change(state);
    model->setState(state);
    settle();
  }
  // Sheets open in the window's overlay, outside the composer's own tree.
  QQuickItem* item(const QString& name) const {
    if (auto* found = qobject_cast<QQuickItem*>(test::findNamed(root, name))) return found;
    return qobject_cast<QQuickItem*>(test::findNamed(window()->contentItem(), name));
  }
  // The composer must be shown first, as the field is used without a check.
  QQuickItem* editor() const {
    return item(QStringLiteral("trevix-code-composer-text-field"))
        ->property("editor")
        .value<QQuickItem*>();
  }
  void focusField() {
    editor()->forceActiveFocus();
    settle();
  }
  void key(int code, Qt::KeyboardModifiers modifiers = Qt::NoModifier, bool repeat = false,
           const QString& typed = {}) {
    // The event goes to the window, which passes it to the item with focus, so focusField usually
    // comes first. Press and release both carry the text and the repeat flag.
    QKeyEvent press(QEvent::KeyPress, code, modifiers, typed, repeat);
    QCoreApplication::sendEvent(window(), &press);
    QKeyEvent release(QEvent::KeyRelease, code, modifiers, typed, repeat);
    QCoreApplication::sendEvent(window(), &release);
    settle();
  }
  void typeText(const QString& value) {
    // Each character is a keystroke of its own with code 0 and settles before the next one, so the
    // button can react in between.
    for (const QChar c : value) key(0, Qt::NoModifier, false, QString(c));
  }
  QPoint centreOf(QQuickItem* target) const {
    return target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint();
  }
  void click(QQuickItem* target) {
    const QPoint at = centreOf(target);
    mouse(QEvent::MouseButtonPress, at);
    mouse(QEvent::MouseButtonRelease, at);
    settle();
  }
  // The frame's own padding, away from every control.
  void tapFrameCorner() {
    // A point 4 by 4 inside the surface lies on the padding, so the tap tests the frame and not a
    // control.
    auto* surface = item(QStringLiteral("trevix-code-composer-focus-surface"));
    const QPoint corner = surface->mapToScene(QPointF(4, 4)).toPoint();
    mouse(QEvent::MouseButtonPress, corner);
    mouse(QEvent::MouseButtonRelease, corner);
    settle();
  }
  void settle() {
    // Events and time take turns, because an event can start a timer and a timer can post an
    // event. Eight rounds of 16 ms make 128 ms.
    for (int i = 0; i < 8; ++i) {
      QCoreApplication::processEvents();
      advance(16ms);
    }
  }
  // The submit button changes its object name with its mode, so the name that is found tells the
  // mode. The result is empty if none of them is there.
  QString submitName() const {
    for (const char* name :
         {"trevix-code-send", "trevix-code-cancel-response", "trevix-code-sketch-editor-attach"}) {
      if (item(QString::fromLatin1(name))) return QString::fromLatin1(name);
    }
    return {};
  }

  test::TempDir folder;
  // The log below is built from this sink, so the sink has to be declared first.
  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  DebugLog log{clock, sink, Duration::zero()};
  std::shared_ptr<const StringResolver> resolver = std::make_shared<AppStringResolver>();
  std::shared_ptr<test::ScriptedCameraScript> script =
      std::make_shared<test::ScriptedCameraScript>();
  std::shared_ptr<MediaCameraListCache> cameras = std::make_shared<MediaCameraListCache>();
  std::shared_ptr<ComposerDraftPersistenceImpl> persistence;
  std::shared_ptr<ComposerDraftProviderImpl> drafts;
  std::shared_ptr<ComposerAttachmentsProviderImpl> attachments;
  std::shared_ptr<ChatSessionTextController> text = std::make_shared<ChatSessionTextController>("");
  ChatComposerModel::State state;
  ChatComposerModel* model = nullptr;
  QQuickItem* root = nullptr;
  // The names of the actions that ran, in order, repeats included.
  std::vector<std::string> calls;
};

TEST_F(ChatComposerViewTest, EnterSendsBeforeTheFieldEditsAndShiftEnterAddsALine) {
  struct Case {
    const char* name;
    int key;
    Qt::KeyboardModifiers modifiers;
    bool repeat;
    bool sends;
  };
  // Keypad Enter carries its own modifier, which must not count as one the user holds. With Shift,
  // Control or Alt the key does not send, and a held Enter sends on repeats too.
  const std::vector<Case> cases = {
      {"Enter", Qt::Key_Return, Qt::NoModifier, false, true},
      {"keypad Enter", Qt::Key_Enter, Qt::KeypadModifier, false, true},
      {"a held Enter repeating", Qt::Key_Return, Qt::NoModifier, true, true},
      {"Shift+Enter", Qt::Key_Return, Qt::ShiftModifier, false, false},
      {"Control+Enter", Qt::Key_Return, Qt::ControlModifier, false, false},
      {"Alt+keypad Enter", Qt::Key_Enter, Qt::AltModifier | Qt::KeypadModifier, false, false},
  };
  ASSERT_TRUE(showComposer(false));
  for (const auto& c : cases) {
    // Set again for each case, because a case that does not send may have changed the text.
    text->setText("hello");
    settle();
    focusField();
    calls.clear();
    key(c.key, c.modifiers, c.repeat, QStringLiteral("\r"));
    EXPECT_EQ(calls, c.sends ? std::vector<std::string>{"send"} : std::vector<std::string>{})
        << c.name;
    // A send leaves the line breaks alone: the field never saw the key.
    if (c.sends) EXPECT_EQ(text->text(), "hello") << c.name;
  }
  text->setText("hello");
  settle();
  focusField();
  // The cases above show that Shift+Enter does not send; this shows that the field adds the line.
  key(Qt::Key_Return, Qt::ShiftModifier, false, QStringLiteral("\r"));
  EXPECT_NE(text->text().find('\n'), std::string::npos) << text->text();

  // Enter goes to the send even while the button offers stop; the send ignores an empty draft.
  update([](auto& s) { s.canCancelResponse = true; });
  text->setText("");
  settle();
  calls.clear();
  key(Qt::Key_Return, Qt::NoModifier, false, QStringLiteral("\r"));
  // The button would stop the response, yet the key still asks for a send.
  EXPECT_EQ(model->submitMode(), QStringLiteral("stop"));
  EXPECT_EQ(calls, std::vector<std::string>{"send"});
}

TEST_F(ChatComposerViewTest, TheSubmitButtonFollowsEveryKeystroke) {
  // With an empty draft and a response running, the button offers stop. One typed character turns
  // it into send, and deleting that character brings stop back.
  update([](auto& s) { s.canCancelResponse = true; });
  ASSERT_TRUE(showComposer(true));
  EXPECT_EQ(submitName(), QStringLiteral("trevix-code-cancel-response"));
  click(item(submitName()));
  EXPECT_EQ(calls, std::vector<std::string>{"stop"});

  focusField();
  typeText(QStringLiteral("a"));
  EXPECT_EQ(text->text(), "a");
  EXPECT_EQ(submitName(), QStringLiteral("trevix-code-send"));
  EXPECT_TRUE(item(submitName())->isEnabled());
  click(item(submitName()));
  EXPECT_EQ(calls, (std::vector<std::string>{"stop", "send"}));

  key(Qt::Key_Backspace);
  EXPECT_EQ(submitName(), QStringLiteral("trevix-code-cancel-response"));

  // Idle and empty: send, shown disabled; a sketch that can be attached turns it into attach.
  update([](auto& s) { s.canCancelResponse = false; });
  EXPECT_EQ(submitName(), QStringLiteral("trevix-code-send"));
  EXPECT_FALSE(item(submitName())->isEnabled());
  // The draft is still empty and no response is running, so it is the sketch that enables the
  // button here.
  update([](auto& s) {
    s.sketchAdapterPresent = true;
    s.sketchCanAttach = true;
    s.pendingAttachments = {{.name = "a.png",
                             .mimeType = "image/png",
                             .bytes = std::make_shared<const std::string>("png"),
                             .id = "attachment-a"}};
  });
  EXPECT_EQ(submitName(), QStringLiteral("trevix-code-sketch-editor-attach"));
  click(item(submitName()));
  EXPECT_EQ(calls.back(), "attach");
}

TEST_F(ChatComposerViewTest, TheErrorLineShowsTheSettingsFailureOverTheSendFailure) {
  ASSERT_TRUE(showComposer(true));
  auto* line = item(QStringLiteral("trevix-code-composer-error"));
  ASSERT_TRUE(line);
  // The line exists while it is hidden, so the same item can be checked before and after.
  EXPECT_FALSE(line->isVisible());

  update([](auto& s) { s.sendError = localized(ComposerString::sending); });
  EXPECT_TRUE(line->isVisible());
  EXPECT_EQ(model->errorText(),
            QStringLiteral("The message could not be sent. Your draft is ready to retry."));

  // The send error is still set from the step before, so this shows which of the two wins. The
  // word offline is filled into the message.
  update([](auto& s) {
    s.settingsError = localized(ComposerString::modelFailed, {{"error", std::string("offline")}});
  });
  EXPECT_EQ(model->errorText(), QStringLiteral("Chat model was not changed: offline"));
  // Clearing the settings error brings the send error back, as it was never removed.
  update([](auto& s) { s.settingsError.reset(); });
  EXPECT_EQ(model->errorText(),
            QStringLiteral("The message could not be sent. Your draft is ready to retry."));
}

TEST_F(ChatComposerViewTest, TheWorkIndicatorAndTheFailureNotice) {
  update([](auto& s) { s.hasActiveWork = true; });
  ASSERT_TRUE(showComposer(true));
  auto* work = item(QStringLiteral("trevix-code-open-work"));
  // Active work makes the indicator glow, but the button needs ticket choices before it can be
  // pressed.
  EXPECT_FALSE(work->isEnabled());
  EXPECT_TRUE(item(QStringLiteral("trevix-code-work-glow"))->isVisible());
  EXPECT_EQ(model->workLabel(), QStringLiteral("No active ticket"));
  update([](auto& s) { s.hasTicketChoices = true; });
  click(work);
  EXPECT_EQ(calls, std::vector<std::string>{"work"});

  auto* notice = item(QStringLiteral("trevix-code-composer-failure-notice"));
  EXPECT_FALSE(notice->isVisible());
  update([](auto& s) { s.failedProjectName = "Atlas"; });
  EXPECT_TRUE(notice->isVisible());
  // Not while a sketch is open in the sketch editor.
  update([](auto& s) { s.sketchAdapterPresent = true; });
  EXPECT_FALSE(notice->isVisible());
}

class ComposerSwipeTest : public ChatComposerViewTest {
 protected:
  void swipe(QPoint from, QPoint by) {
    // A touch sequence is sent when its temporary object ends with the statement, so press, moves
    // and release arrive as separate events.
    QTest::touchEvent(window(), device.get()).press(0, from, window());
    settle();
    for (int step = 1; step <= 5; ++step) {
      // Five even steps: a swipe of 40 down passes 8, 16, 24, 32 and 40. The first step already
      // has the direction of the whole swipe.
      QTest::touchEvent(window(), device.get()).move(0, from + by * step / 5, window());
    }
    QTest::touchEvent(window(), device.get()).release(0, from + by, window());
    settle();
  }
  std::unique_ptr<QPointingDevice> device{QTest::createTouchDevice()};
};

TEST_F(ComposerSwipeTest, ADownwardTouchSwipePutsTheKeyboardAwayOnlyOnThePhone) {
  // The phone's safe-area inset lifts the floating card.
  ASSERT_TRUE(showComposer(false, 34));
  auto* frame = item(QStringLiteral("trevix-code-composer-frame"));
  EXPECT_EQ(frame->property("radius").toDouble(), 24);
  // The gap below the card is the inset of 34 plus a margin of 12, which makes 46.
  EXPECT_EQ(root->height() - frame->mapToScene(QPointF(0, frame->height())).y(), 34 + 12);

  // The field needs focus first, because losing it is one of the two signs of the dismissal.
  focusField();
  ASSERT_TRUE(editor()->hasActiveFocus());
  swipe(centreOf(frame), QPoint(0, 40));
  EXPECT_FALSE(editor()->hasActiveFocus());
  EXPECT_EQ(calls, std::vector<std::string>{"dismiss keyboard"});

  // Sideways first: kept.
  focusField();
  calls.clear();
  // Each step goes 6 to the side and 2 down, so the swipe is sideways from its first move.
  swipe(centreOf(frame), QPoint(30, 10));
  EXPECT_TRUE(editor()->hasActiveFocus());
  EXPECT_TRUE(calls.empty());
}

TEST_F(ComposerSwipeTest, OnTheDesktopASwipeNeverDismissesAndTheFrameIsSquare) {
  ASSERT_TRUE(showComposer(true));
  auto* frame = item(QStringLiteral("trevix-code-composer-frame"));
  EXPECT_EQ(frame->property("radius").toDouble(), 0);
  EXPECT_TRUE(item(QStringLiteral("trevix-code-composer-top-rule"))->isVisible());
  focusField();
  // The same swipe that puts the keyboard away on the phone must leave the focus alone here.
  swipe(centreOf(frame), QPoint(0, 40));
  EXPECT_TRUE(editor()->hasActiveFocus());
  EXPECT_TRUE(calls.empty());
}

TEST_F(ChatComposerViewTest, ACaptureLandsInTheDraftThatOpenedTheCamera) {
  script->cameras = {{"back-1", "Back", MediaCameraLens::back}};
  ASSERT_TRUE(showComposer(true));
  // The acquisition stays pending while the panel is open and is finished further down with
  // runTask.
  auto acquisition = attachments->camera();
  settle();
  ASSERT_TRUE(model->cameraPanel()->isOpen());
  test::spinUntil([&] { return model->cameraPanel()->phase() == QStringLiteral("live"); });
  auto* content = item(QStringLiteral("trevix-code-composer-content"));
  // The content stays in place behind the camera, but it is transparent and takes no input.
  EXPECT_EQ(content->opacity(), 0);
  EXPECT_FALSE(content->isEnabled());

  // A tap on the frame does not focus the field while the camera is open.
  tapFrameCorner();
  EXPECT_FALSE(editor()->hasActiveFocus());

  // Leaving the application suspends the camera; coming back opens it again.
  auto* lifecycle = root->findChild<MediaCameraLifecycleWatcher*>();
  ASSERT_TRUE(lifecycle);
  // The watcher is called directly, in place of a real change of the application's state.
  lifecycle->applicationStateChanged(Qt::ApplicationSuspended);
  test::spinUntil([&] { return model->cameraPanel()->phase() == QStringLiteral("suspended"); });
  EXPECT_EQ(model->cameraPanel()->phase(), QStringLiteral("suspended"));
  lifecycle->applicationStateChanged(Qt::ApplicationActive);
  test::spinUntil([&] { return model->cameraPanel()->phase() == QStringLiteral("live"); });

  model->cameraPanel()->capture();
  // The panel closes by itself after a capture. The task is finished after that, and then the
  // attachment is in the draft.
  test::spinUntil([&] { return !model->cameraPanel()->isOpen(); });
  test::runTask(std::move(acquisition));
  settle();
  EXPECT_EQ(drafts->attachments().size(), 1u);
  EXPECT_EQ(content->opacity(), 1);
  // The same tap that did nothing under the camera now focuses the field.
  tapFrameCorner();
  EXPECT_TRUE(editor()->hasActiveFocus());
}

TEST_F(ChatComposerViewTest, WithoutACameraTheNoticeSaysUnavailableAndAScopeChangeCloses) {
  ASSERT_TRUE(showComposer(true));
  // The script names no camera in this test, which leads to the unavailable phase.
  auto acquisition = attachments->camera();
  settle();
  test::spinUntil([&] { return model->cameraPanel()->phase() == QStringLiteral("unavailable"); });
  settle();
  EXPECT_EQ(model->cameraPanel()->notice(),
            QStringLiteral("A live camera is unavailable here. Go back and choose Photos."));
  EXPECT_TRUE(item(QStringLiteral("trevix-code-composer-camera-notice"))->isVisible());
  EXPECT_FALSE(model->cameraPanel()->shutterEnabled());

  // Moving the draft to ticket t1 ends the acquisition that was started for the project, so the
  // task can finish without an attachment.
  drafts->bindScope("p1", std::nullopt, false, std::string("t1"));
  test::runTask(std::move(acquisition));
  settle();
  EXPECT_FALSE(model->cameraPanel()->isOpen());
  EXPECT_EQ(model->cameraPanel()->camera(), nullptr);
  EXPECT_TRUE(drafts->attachments().empty());

  // Opening again uses a new camera session, and going back closes it.
  auto again = attachments->camera();
  settle();
  EXPECT_TRUE(model->cameraPanel()->isOpen());
  // handleBack reports whether it closed something: true for the open panel, and false below, when
  // nothing is left to close.
  EXPECT_TRUE(model->handleBack());
  test::runTask(std::move(again));
  EXPECT_FALSE(model->cameraPanel()->isOpen());
  EXPECT_FALSE(model->handleBack());
}

TEST_F(ChatComposerViewTest, LongTextScrollsInsideEightLinesAndItsEdgesFade) {
  auto lines = [](int count) {
    std::string value;
    // Numbers the lines without a break at the end, so lines(3) is 1, 2 and 3 on exactly three
    // lines.
    for (int i = 1; i <= count; ++i) value += (i > 1 ? "\n" : "") + std::to_string(i);
    return value;
  };
  ASSERT_TRUE(showComposer(true));
  auto* box = item(QStringLiteral("quilm-text-field-box"));
  const double oneLine = box->height();
  text->setText(lines(8));
  settle();
  const double eightLines = box->height();
  EXPECT_GT(eightLines, oneLine);
  text->setText(lines(9));
  settle();
  // The ninth line scrolls inside the box instead of making it higher.
  EXPECT_EQ(box->height(), eightLines);

  text->setText(lines(30));
  settle();
  auto* scroll = item(QStringLiteral("quilm-text-field-scroll"));
  auto* fade = item(QStringLiteral("trevix-code-composer-text-fade"));
  const double maxOffset = scroll->property("contentHeight").toDouble() - scroll->height();
  // With more than 60 to scroll, the middle case lies over 30 from both ends, clear of the fade of
  // 26.
  ASSERT_GT(maxOffset, 60);
  struct Case {
    const char* name;
    double offset, top, bottom;
  };
  // An edge fades when there is text beyond it, so each end of the scroll range switches off the
  // fade on its own side.
  const std::vector<Case> cases = {{"at the top", 0, 0, 26},
                                   {"in the middle", maxOffset / 2, 26, 26},
                                   {"at the bottom", maxOffset, 26, 0}};
  for (const auto& c : cases) {
    scroll->setProperty("contentY", c.offset);
    settle();
    EXPECT_EQ(fade->property("topExtent").toDouble(), c.top) << c.name;
    EXPECT_EQ(fade->property("bottomExtent").toDouble(), c.bottom) << c.name;
  }
}

TEST_F(ChatComposerViewTest, TheFrontCameraWithFlashLightsTheVeilWhiteUntilCancelled) {
  script->cameras = {{"back-1", "Back", MediaCameraLens::back},
                     {"front-1", "Front", MediaCameraLens::front}};
  ASSERT_TRUE(showComposer(false, 34, 420, "lightPalette", 900));
  auto* veil = item(QStringLiteral("trevix-code-camera-illumination"));
  EXPECT_FALSE(veil->isVisible());

  auto acquisition = attachments->camera();
  test::spinUntil([&] { return model->cameraPanel()->phase() == QStringLiteral("live"); });
  settle();
  EXPECT_TRUE(veil->isVisible());
  // The veil is black at 48 percent while the camera is open without front flash, and white at 55
  // percent with it.
  EXPECT_EQ(veil->property("color").value<QColor>(), QColor::fromRgbF(0, 0, 0, 0.48f));

  model->cameraPanel()->switchCamera();
  // The phase alone is not enough, as it was already live for the back camera. The camera id shows
  // that the switch is done.
  test::spinUntil([&] {
    return model->cameraPanel()->phase() == QStringLiteral("live") &&
           model->cameraPanel()->camera()->cameraId() == QStringLiteral("front-1");
  });
  model->cameraPanel()->setFlash(true);
  test::spinUntil([&] { return model->cameraPanel()->illuminated(); });
  settle();
  // The provider reports the same illumination as the panel.
  EXPECT_TRUE(attachments->frontFlashIlluminated());
  EXPECT_EQ(veil->property("color").value<QColor>(), QColor::fromRgbF(1, 1, 1, 0.55f));
  grab(QStringLiteral("chat-composer-camera-front-flash"));

  click(item(QStringLiteral("trevix-code-composer-camera-cancel")));
  test::runTask(std::move(acquisition));
  settle();
  EXPECT_FALSE(model->cameraPanel()->isOpen());
  EXPECT_FALSE(veil->isVisible());
  EXPECT_TRUE(drafts->attachments().empty());
}

TEST_F(ChatComposerViewTest, TheAddSheetRunsItsChoiceOnlyOnceItHasClosed) {
  ASSERT_TRUE(showComposer(true, 0, 420, "lightPalette", 900));
  click(item(QStringLiteral("trevix-code-composer-add")));
  // The sheet lies in the window's overlay, so it is found through the second lookup in item.
  auto* camera = item(QStringLiteral("trevix-code-composer-camera"));
  ASSERT_TRUE(camera);
  EXPECT_TRUE(item(QStringLiteral("trevix-code-composer-photos")));
  EXPECT_TRUE(item(QStringLiteral("trevix-code-composer-new-sketch")));
  grab(QStringLiteral("chat-composer-add-sheet"));
  click(camera);
  settle();
  // One call, and the sheet's entry is gone, so the choice ran and the sheet has closed.
  EXPECT_EQ(calls, std::vector<std::string>{"camera"});
  EXPECT_FALSE(item(QStringLiteral("trevix-code-composer-camera")));

  // Closing with cancel chooses nothing.
  click(item(QStringLiteral("trevix-code-composer-add")));
  click(item(QStringLiteral("quilm-action-sheet-cancel")));
  settle();
  // The list still holds the one call from the first round, so cancel added none.
  EXPECT_EQ(calls, std::vector<std::string>{"camera"});
  EXPECT_FALSE(item(QStringLiteral("trevix-code-composer-camera")));
}

TEST_F(ChatComposerViewTest, ACameraThatCannotRunSaysWhyAndRetryOpensItAgain) {
  script->cameras = {{"back-1", "Back", MediaCameraLens::back}};
  // The error belongs to the id back-1. The camera is found but cannot be opened, which gives a
  // different phase from having no camera.
  script->initError["back-1"] = "CameraAccessDenied";
  ASSERT_TRUE(showComposer(true));
  auto acquisition = attachments->camera();
  test::spinUntil([&] { return model->cameraPanel()->phase() == QStringLiteral("permissionDenied"); });
  EXPECT_EQ(
      model->cameraPanel()->notice(),
      QStringLiteral("Camera access is off. Allow it in Settings, or go back and choose Photos."));

  // Retry, and while the camera prepares the shutter does nothing.
  script->initError.clear();
  // Holds the start back, so the preparing phase lasts until releaseStart and can be checked.
  script->slowStart = true;
  click(item(QStringLiteral("trevix-code-composer-camera-retry")));
  test::spinUntil([&] { return !script->pendingStarts.empty(); });
  EXPECT_EQ(model->cameraPanel()->phase(), QStringLiteral("preparing"));
  EXPECT_FALSE(model->cameraPanel()->shutterEnabled());
  // Must have no effect now or later: once the camera is live, no file has been captured.
  model->cameraPanel()->capture();
  script->releaseStart();
  test::spinUntil([&] { return model->cameraPanel()->phase() == QStringLiteral("live"); });
  EXPECT_TRUE(script->capturedFiles.empty());

  // A capture that fails attaches nothing and leaves the camera open on its notice.
  script->captureFails = true;
  model->cameraPanel()->capture();
  test::spinUntil([&] { return model->cameraPanel()->phase() == QStringLiteral("failed"); });
  settle();
  EXPECT_TRUE(model->cameraPanel()->isOpen());
  EXPECT_EQ(model->cameraPanel()->notice(),
            QStringLiteral("The camera could not capture a photo. Try again."));
  EXPECT_TRUE(drafts->attachments().empty());
  // The failure is told on the panel and does not become a failure of the draft as well.
  EXPECT_FALSE(drafts->failure().has_value());
  // The failed capture keeps the acquisition open, so the panel has to be closed before the task
  // can finish.
  model->cameraPanel()->close();
  test::runTask(std::move(acquisition));
}

TEST_F(ChatComposerViewTest, ShowsTheComposerAtEachWidthInBothPalettes) {
  // The state is set before the first show and holds for all the pictures: active work, an error
  // line and a draft of two lines.
  update([](auto& s) {
    s.hasActiveWork = true;
    s.sendError = localized(ComposerString::sending);
  });
  text->setText("Add a settings page\nwith a dark mode toggle");
  for (const char* palette : {"lightPalette", "darkPalette"}) {
    for (int width : {700, 900, 1200}) {
      // Below 760 the phone form with its inset of 34 is shown, so 700 is the phone and 900 and
      // 1200 are the desktop. Two palettes and three widths give six pictures.
      ASSERT_TRUE(showComposer(width >= 760, width >= 760 ? 0 : 34, width, palette));
      grab(QStringLiteral("chat-composer-%1-%2").arg(QLatin1String(palette)).arg(width));
    }
  }
}

}  // namespace
}  // namespace trevix

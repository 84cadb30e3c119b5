/*
 * Drives a ChatSessionBinding against the scripted chat gateway, with drafts kept by
 * ComposerDraftPersistenceImpl over the in-memory client cache. A test builds a session for one
 * context, then calls update with another context to move between the project chat and a ticket
 * chat, and checks which draft, attachments and focus follow. Nothing advances by itself:
 * flushEvents lets started coroutines reach their waiting point, runTask finishes them, and work
 * deferred to the next frame sits in a queue until runFrames is called.
 */
#include "chat/composer/composer_attachments_provider_impl.h"
#include "chat/composer/composer_draft_persistence_impl.h"
#include "chat/session/chat_composer_controller.h"
#include "chat/session/chat_session_binding.h"

#include "chat_test_entries.h"
#include "media/system_media_photo_picker.h"
#include "shell/texts/app_string_resolver.h"
#include "shell/texts/user_texts.h"
#include "support/chat_provider_fixture.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <vector>

namespace trevix {
namespace {

using test::runTask;
using ::testing::ElementsAre;

// The photo dialog answers when the test completes it.
struct HeldPhotoDialog {
  // Holds one entry for each opened dialog, oldest first, and entries stay after they are
  // answered. The Completer is shared with the waiting coroutine, so it survives growth of the
  // vector.
  std::vector<std::shared_ptr<Completer<std::vector<MediaFile>>>> requests;
  // The returned function captures this, so the struct must outlive the picker that calls it.
  // After the co_await the coroutine needs only its own local request.
  SystemMediaPhotoPicker::Dialog dialog() {
    return [this](int) -> QCoro::Task<std::vector<MediaFile>> {
      auto request = std::make_shared<Completer<std::vector<MediaFile>>>();
      requests.push_back(request);
      co_return co_await request->future();
    };
  }
};

class ChatSessionTest : public test::ChatProviderTest {
 protected:
  // The base set-up and the project binding come first, so a session is created over a provider
  // that is already bound to p1. Both files start with the same PNG bytes and differ in the letter
  // appended, so their contents are not equal.
  void SetUp() override {
    ChatProviderTest::SetUp();
    bind("p1");
    persistence = ComposerDraftPersistenceImpl::create(
        true, Value::object(), {.clock = &clock, .log = &log, .clientCache = clientCache});
    test::writeFile(folder / "a.png", test::kChatTestPng + std::string("a"));
    test::writeFile(folder / "b.png", test::kChatTestPng + std::string("b"));
  }
  // The session goes first because it uses both the persistence and the provider, which the base
  // class disposes last. The null check serves tests that have already disposed and reset their
  // session.
  void TearDown() override {
    if (session) session->dispose();
    persistence->dispose();
    ChatProviderTest::TearDown();
  }
  // Overwrites the chat and controller of the given context, so a test names just the fields it
  // varies. ChatSessionBinding::update has no such help, which is why the tests pass both again in
  // each update.
  std::shared_ptr<ChatSessionBinding> makeSession(ChatSessionContext context) {
    context.chat = provider;
    context.composerController = controller;
    return ChatSessionBinding::create(
        {.persistence = persistence,
         .photoPicker = std::make_shared<SystemMediaPhotoPicker>(photoDialog.dialog()),
         .surfaces = {.renderSketch = [this](RivuSketch, bool dark) -> QCoro::Task<std::string> {
           // The appearance is recorded before the bytes are returned, and the render completes
           // without waiting, so a sketch test needs no extra step to release it.
           renderedDark.push_back(dark);
           co_return test::kChatTestPng + std::string("sketch");
         }},
         .view = {.rebuild = [this] { ++rebuilds; },
                  .afterFrame = [this](std::function<void()> f) { frames.push_back(std::move(f)); },
                  .dismissKeyboard = [this] { ++dismissals; }},
         .log = &log},
        std::move(context));
  }
  // The queue is moved out before the callbacks run. A callback that asks for another frame then
  // appends to the emptied member instead of the vector being walked, and waits for the next
  // runFrames call.
  void runFrames() {
    auto pending = std::move(frames);
    frames.clear();
    for (auto& frame : pending) frame();
  }
  // Builds the path without checking that the file exists; only a.png and b.png are written by
  // SetUp.
  MediaFile picked(const std::string& name) { return {(folder / name).string(), name}; }

  test::TempDir folder;
  std::shared_ptr<ComposerDraftPersistenceImpl> persistence;
  std::shared_ptr<ChatComposerController> controller = std::make_shared<ChatComposerController>();
  HeldPhotoDialog photoDialog;
  std::vector<std::function<void()>> frames;
  std::vector<bool> renderedDark;
  int rebuilds = 0;
  int dismissals = 0;
  // Declared last and so destroyed first, while the members that its callbacks reach through this
  // still exist.
  std::shared_ptr<ChatSessionBinding> session;
};

// Goes from ticket t1 to the project chat and back. The text typed for t1 must return although the
// first field is disposed once the queued frames have run, so the draft text has to live outside
// the field.
TEST_F(ChatSessionTest, SwitchingConversationsBindsTheirDraftAndKeepsTheOldOne) {
  session = makeSession({.visibleTicketId = "t1"});
  const auto ticketField = session->textController();
  ticketField->setText("ticket draft");
  EXPECT_EQ(session->draftScope()->ticketId, "t1");

  session->update({.composerController = controller, .chat = provider});
  EXPECT_TRUE(session->draftScope()->isMainChat());
  EXPECT_NE(session->textController(), ticketField);  // a new field for the new draft
  EXPECT_EQ(session->textController()->text(), "");
  session->textController()->setText("project draft");

  session->update({.composerController = controller, .chat = provider, .visibleTicketId = "t1"});
  EXPECT_EQ(session->textController()->text(), "ticket draft");
  runFrames();
  EXPECT_TRUE(ticketField->isDisposed());
}

TEST_F(ChatSessionTest, TwoQuickPhotoTapsRunOnePickAndItLandsInTheScopeThatAsked) {
  session = makeSession({.visibleTicketId = "t1"});
  session->focusNode().setHasFocus(true);
  // Both picks start before any event is processed, so the second arrives while the first is still
  // open. One request and one keyboard dismissal show that it did not open a dialog of its own.
  auto first = session->pickPhotoImages();
  auto second = session->pickPhotoImages();
  flushEvents();
  ASSERT_EQ(photoDialog.requests.size(), 1u);
  EXPECT_EQ(dismissals, 1);

  // The user moves to the project chat while the dialog is open.
  session->update({.composerController = controller, .chat = provider});
  // The answer arrives after the switch to the project chat. Both tasks must still finish,
  // including the one for the tap that opened nothing.
  photoDialog.requests[0]->complete({picked("a.png"), picked("b.png")});
  runTask(std::move(first));
  runTask(std::move(second));
  // The visible project chat must stay empty; the two files show up, in picked order, only after
  // t1 is bound again.
  EXPECT_TRUE(session->pendingAttachments().empty());
  session->update({.composerController = controller, .chat = provider, .visibleTicketId = "t1"});
  std::vector<std::string> names;
  for (const auto& attachment : session->pendingAttachments()) names.push_back(attachment.name);
  EXPECT_THAT(names, ElementsAre("a.png", "b.png"));
  // The scope changed meanwhile: the field does not take the focus back.
  EXPECT_TRUE(frames.empty() || (runFrames(), !session->focusNode().hasFocus()));
}

// Focus is dropped when the camera opens and must stay off even after the pick has completed. It
// returns in a callback queued through afterFrame, so the same check gives false before runFrames
// and true after it.
TEST_F(ChatSessionTest, ACameraPickRefocusesTheFieldOnTheNextFrame) {
  session = makeSession({});
  session->focusNode().setHasFocus(true);
  auto pick = session->pickCameraImage();
  flushEvents();
  const auto attachments = session->composerAttachments();
  ASSERT_TRUE(attachments->cameraOpen());
  EXPECT_FALSE(session->focusNode().hasFocus());
  // Finishes the camera without passing an image. The generation says which opening is being
  // finished, and here it is the current one.
  attachments->finishCamera(attachments->cameraGeneration());
  runTask(std::move(pick));
  EXPECT_FALSE(session->focusNode().hasFocus());
  runFrames();
  EXPECT_TRUE(session->focusNode().hasFocus());
}

TEST_F(ChatSessionTest, SwitchingConversationsClosesTheCameraAndAddsNothing) {
  session = makeSession({});
  auto pick = session->pickCameraImage();
  flushEvents();
  const auto attachments = session->composerAttachments();
  // Read before the switch, because the late capture must carry the number of the opening that the
  // switch closed.
  const std::uint64_t generation = attachments->cameraGeneration();
  session->update({.composerController = controller, .chat = provider, .visibleTicketId = "t1"});
  EXPECT_FALSE(attachments->cameraOpen());
  // A late capture of the replaced panel is dropped.
  attachments->finishCamera(generation, MediaImage{QByteArray("x"), "late.png", "image/png"});
  runTask(std::move(pick));
  EXPECT_TRUE(session->pendingAttachments().empty());
  // Checks the original scope as well, so the late image has reached neither the ticket draft nor
  // the project draft.
  session->update({.composerController = controller, .chat = provider});
  EXPECT_TRUE(session->pendingAttachments().empty());
}

TEST_F(ChatSessionTest, AnEmptyPhotoPickAddsNothingAndReportsNothing) {
  session = makeSession({});
  auto pick = session->pickPhotoImages();
  flushEvents();
  photoDialog.requests[0]->complete({});
  runTask(std::move(pick));
  EXPECT_TRUE(session->pendingAttachments().empty());
  EXPECT_FALSE(session->sendError().has_value());

  auto failing = session->pickPhotoImages();
  flushEvents();
  // Index 1 is the second dialog, since the answered first request stays in the list. The file
  // missing.png was never written, so this pick fails where the empty one simply ended without an
  // error.
  photoDialog.requests[1]->complete({MediaFile{(folder / "missing.png").string(), "missing.png"}});
  runTask(std::move(failing));
  ASSERT_TRUE(session->sendError().has_value());
  // Both sides are resolved to text with the same kind of resolver, so the comparison does not
  // depend on the wording.
  EXPECT_EQ(session->sendError()->resolve(AppStringResolver()),
            localized(ComposerString::photos).resolve(AppStringResolver()));
}

// The session shows the project chat of p1 while the sketch is addressed to ticket t9 of p2. The
// sketch is rendered with the session's dark appearance, yet the visible attachments, the draft
// listener and the focus must show no trace of it.
TEST_F(ChatSessionTest, ASketchGoesToItsTargetDraftWithoutTouchingTheVisibleOne) {
  session = makeSession({.darkAppearance = true});
  int visibleNotifications = 0;
  session->drafts()->addListener([&visibleNotifications] { ++visibleNotifications; });
  RivuSketch sketch;
  sketch.id = "s1";
  sketch.projectId = "p2";
  runTask(controller->addSketchReference(sketch, "ticket::p2::t9"));
  EXPECT_THAT(renderedDark, ElementsAre(true));
  EXPECT_TRUE(session->pendingAttachments().empty());
  EXPECT_EQ(visibleNotifications, 0);
  EXPECT_FALSE(session->focusNode().hasFocus());
  // The ticket id is taken from the conversation id only when the project in it matches the first
  // argument: p2 with ticket::p2::t9 gives t9, while p2 with ticket::p1::t9 gives nothing.
  EXPECT_EQ(ChatSessionBinding::sketchTargetTicketId("p2", "ticket::p2::t9"), "t9");
  EXPECT_EQ(ChatSessionBinding::sketchTargetTicketId("p2", "ticket::p1::t9"), std::nullopt);

  // Disposing the session must release the controller. The pointer is then reset so that TearDown
  // does not dispose the session a second time.
  session->dispose();
  EXPECT_FALSE(controller->isBound());
  session.reset();
}

// A width of 120 rebuilds once and 120.3 is too close to count, while the change to wide at 120
// rebuilds again. Infinity and 0 are ignored. The phone pair 100 and 20 gives 80 and the third
// rebuild; 100.4 and 20 is again too close, and 20 and 20 would leave 0, so the height stays 80.
TEST_F(ChatSessionTest, SizesAreRecordedOnlyWhenTheyMatter) {
  session = makeSession({});
  const int before = rebuilds;
  session->recordWorkspaceComposerSize(120, false);
  session->recordWorkspaceComposerSize(120.3, false);
  EXPECT_EQ(rebuilds, before + 1);
  session->recordWorkspaceComposerSize(120, true);
  EXPECT_EQ(rebuilds, before + 2);
  EXPECT_EQ(session->workspaceComposerWide(), true);
  session->recordWorkspaceComposerSize(std::numeric_limits<double>::infinity(), true);
  session->recordWorkspaceComposerSize(0, true);
  session->recordPhoneChatChromeSize(100, 20);
  session->recordPhoneChatChromeSize(100.4, 20);
  session->recordPhoneChatChromeSize(20, 20);
  EXPECT_EQ(rebuilds, before + 3);
  EXPECT_EQ(session->phoneChromeHeight(), 80);
}

TEST_F(ChatSessionTest, OpeningASketchInTheEditorUnfocusesTheComposer) {
  session = makeSession({});
  session->focusNode().setHasFocus(true);
  // An update that changes nothing relevant keeps the focus. This shows that the loss below comes
  // from sketchAttachmentAdapterPresent and not from updating as such.
  session->update({.composerController = controller, .chat = provider});
  EXPECT_TRUE(session->focusNode().hasFocus());
  session->update(
      {.composerController = controller, .chat = provider, .sketchAttachmentAdapterPresent = true});
  EXPECT_FALSE(session->focusNode().hasFocus());
}

}  // namespace
}  // namespace trevix

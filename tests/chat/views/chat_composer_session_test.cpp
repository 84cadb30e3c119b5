/*
 * Joins the composer model to a chat session and checks what reaches the chat gateway and what the
 * composer shows. ChatComposerSession supplies both directions: actions carries sends from the
 * model to the session, and state turns the session into a snapshot for the model. Key presses go
 * to a plain object that the model watches. The tests take a new snapshot after a change before
 * they read the model's state.
 */
#include "chat/views/chat_composer_session.h"

#include "chat/composer/composer_draft_persistence_impl.h"
#include "chat/session/chat_composer_controller.h"
#include "chat/session/chat_session_binding.h"

#include "media/system_media_photo_picker.h"
#include "shell/texts/app_string_resolver.h"
#include "support/chat_provider_fixture.h"

#include <QtGui/QKeyEvent>

#include <gtest/gtest.h>

#include <memory>

namespace trevix {
namespace {

using test::runTask;

// The composer model joined to a real chat session over the scripted chat gateway.
class ChatComposerSessionTest : public test::ChatProviderTest {
 protected:
  // The order follows the dependencies: the base fixture provides the clock, log and provider, the
  // session needs the persistence, and the model needs the session. The null argument leaves the
  // model without a camera.
  void SetUp() override {
    ChatProviderTest::SetUp();
    bind("p1");
    persistence = ComposerDraftPersistenceImpl::create(
        false, Value::object(), {.clock = &clock, .log = &log, .clientCache = clientCache});
    session = ChatSessionBinding::create(
        {.persistence = persistence, .log = &log},
        {.composerController = std::make_shared<ChatComposerController>(), .chat = provider});
    model = std::make_unique<ChatComposerModel>(resolver, ChatComposerSession::actions(session, {}),
                                                nullptr);
    refresh();
  }
  void TearDown() override {
    // Goes in the reverse order of the setup: the model's actions use the session, and the session
    // uses the persistence.
    model.reset();
    session->dispose();
    persistence->dispose();
    ChatProviderTest::TearDown();
  }
  // The model works on a snapshot, so this has to follow a change before submitEnabled or the text
  // is read.
  void refresh() { model->setState(ChatComposerSession::state(*session, {})); }
  void press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QKeyEvent event(QEvent::KeyPress, key, modifiers);
    QCoreApplication::sendEvent(&field, &event);
    flushEvents();
  }

  std::shared_ptr<const StringResolver> resolver = std::make_shared<AppStringResolver>();
  std::shared_ptr<ComposerDraftPersistenceImpl> persistence;
  std::shared_ptr<ChatSessionBinding> session;
  std::unique_ptr<ChatComposerModel> model;
  // Stands in for the text field. watchKeys must be called on it before a press has an effect.
  QObject field;
};

TEST_F(ChatComposerSessionTest, EnterSendsTheDraftThroughTheSessionAndEmptiesTheField) {
  model->watchKeys(&field);
  model->setText(QStringLiteral("  "));
  refresh();
  EXPECT_FALSE(model->submitEnabled());
  press(Qt::Key_Return);  // a blank draft is not sent
  EXPECT_TRUE(gateway->sends.empty());

  model->setText(QStringLiteral("Add a dark mode"));
  // The text goes straight to the session's controller, before any refresh.
  EXPECT_EQ(session->textController()->text(), "Add a dark mode");
  refresh();
  EXPECT_TRUE(model->submitEnabled());
  // With Shift the key belongs to the field, so nothing is sent.
  press(Qt::Key_Return, Qt::ShiftModifier);
  EXPECT_TRUE(gateway->sends.empty());

  press(Qt::Key_Return);
  ASSERT_EQ(gateway->sends.size(), 1u);
  EXPECT_EQ(gateway->sends[0]->body, "Add a dark mode");
  refresh();
  EXPECT_EQ(model->text(), QString());
}

TEST_F(ChatComposerSessionTest,
       TheAiModeButtonShowsTheBackendAndWarnsOnlyWhenTheMainChatDrawsOnItsReserve) {
  struct Case {
    const char* what;
    bool ticket;
    bool usesReserve;
    bool mayUseReserve;
    const char* backend;
    bool warns;
  };
  agents->conversationBackend = "claude";
  agents->ticketBackend = "codex";
  // The warning needs both flags and no visible ticket. A ticket also switches the shown backend
  // from the conversation's to its own, here from claude to codex.
  for (const Case& c :
       {Case{"the conversation's backend on its reserve", false, true, true, "claude", true},
        Case{"a Main Chat that may not use the reserve", false, true, false, "claude", false},
        Case{"a backend with headroom", false, false, true, "claude", false},
        Case{"a visible ticket's backend, never warned", true, true, true, "codex", false}}) {
    // The flags are set before the snapshot is taken, since state reads them at that moment.
    agents->usesReserve = c.usesReserve;
    agents->mayUseReserve = c.mayUseReserve;
    ChatComposerContext context;
    if (c.ticket) context.ticket = RivuTicket{.id = "t1", .projectId = "p1", .number = 7};
    model->setState(ChatComposerSession::state(*session, context));
    EXPECT_EQ(model->modelBackend(), QString::fromLatin1(c.backend)) << c.what;
    EXPECT_EQ(model->modelUsesUsageReserve(), c.warns) << c.what;
  }
}

}  // namespace
}  // namespace trevix

// The Sketches area over a scripted gateway and a recording chat: its modes, the save status of
// overlapping saves, the conversation it moves along, and the controller's page stack, title save,
// questions, notices and attaching.

#include "fake_sketches_gateway.h"
#include "quilm/text/string_resolver.h"
#include "shell/adapters/conversation_adapters.h"
#include "shell/texts/app_string_resolver.h"
#include "sketches/catalog/sketch_catalog_provider_impl.h"
#include "sketches/catalog/sketch_identity.h"
#include "sketches/workspace/sketch_editor_controller.h"
#include "sketches/workspace/sketch_workspace_controller.h"
#include "sketches/workspace/sketch_workspace_dialogs.h"
#include "sketches/workspace/sketch_workspace_provider_impl.h"
#include "sketches/workspace/sketch_workspace_title.h"
#include "support/error_matchers.h"
#include "support/manual_clock_fixture.h"
#include "support/run_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace trevix::test {
namespace {

using ::testing::ElementsAre;
using sketches_test::FakeSketchesGateway;
using namespace std::chrono_literals;

// The chat as the Sketches area steers it: the selected conversation and what was selected.
class RecordingConversations final : public SketchConversationAccess {
 public:
  // QCoro tasks start running as soon as they are called and this body does not suspend, so the
  // selection and its log entry are in place when the call returns, even if nobody awaits it.
  QCoro::Task<void> selectGallery() override {
    selected = "sketches::p::gallery";
    log.push_back("gallery");
    co_return;
  }
  QCoro::Task<void> selectSketch(RivuSketch sketch) override {
    selected = "sketch::p::" + sketch.id;
    log.push_back("sketch " + sketch.id);
    co_return;
  }
  QCoro::Task<void> selectConversation(std::string conversationId) override {
    selected = conversationId;
    log.push_back("select " + conversationId);
    co_return;
  }
  // One prefix covers both kinds: "sketches::p::gallery" and "sketch::p::a" match, while
  // "ticket::p::t1" and "project-p" do not.
  bool isSketchConversation(std::string conversationId) const override {
    return conversationId.starts_with("sketch");
  }
  std::string defaultConversationId(std::string projectId) const override {
    return "project-" + projectId;
  }
  std::string selectedConversationId() const override { return selected; }

  // The starting value equals defaultConversationId("p"). Tests also assign this field directly to
  // play a user picking another conversation, and such a change leaves no entry in the log.
  std::string selected = "project-p";
  std::vector<std::string> log;
};

// Sheets answered by the test.
class ScriptedDialogs final : public SketchWorkspaceDialogs {
 public:
  bool isMounted() const override { return mounted; }
  QCoro::Task<void> notice(StringValue title, StringValue message) override {
    notices.push_back(title.resolve(resolver) + ": " + message.resolve(resolver));
    co_return;
  }
  // The question is recorded before the answer is given, so a declined one is in the list too. The
  // answer is read at call time, which lets a test flip it between two calls.
  QCoro::Task<bool> confirm(SketchConfirmation confirmation) override {
    questions.push_back(confirmation.title.resolve(resolver) + " " +
                        confirmation.body.resolve(resolver));
    co_return answer;
  }

  AppStringResolver resolver;
  bool mounted = true;
  bool answer = true;
  std::vector<std::string> notices;
  std::vector<std::string> questions;
};

// The creation time is fixed and only the update time varies, so pushing the same id with a later
// `updatedAt` stands for a newer version of that sketch.
RivuSketch namedSketchAt(const std::string& id, const std::string& updatedAt) {
  return RivuSketch::create("2026-01-01T00:00:00Z", id, "p")
      .copyWith({.name = "Sketch " + id, .updatedAtIso8601 = updatedAt});
}

// Runs the real catalog, workspace and controller against a fake gateway, chat and dialogs. Each
// test starts with project p bound, sketches a and b listed, and the area hidden.
class SketchWorkspaceTest : public ManualClockTest {
 protected:
  SketchWorkspaceTest() {
    runTask(catalog->bindProject("p"));
    flushEvents();
    gateway->push("p", {namedSketchAt("a", "2026-01-05T00:00:00Z"), namedSketchAt("b", "2026-01-04T00:00:00Z")});
    flushEvents();
  }
  // Disposal goes from the outside in: the controller uses the workspace, which uses the catalog,
  // so each one is disposed while what it depends on still works. The last flush runs queued
  // events before the members are destroyed.
  ~SketchWorkspaceTest() override {
    controller->dispose();
    workspace->dispose();
    catalog->dispose();
    flushEvents();
  }

  std::vector<std::string> pages() const {
    std::vector<std::string> keys;
    for (const WorkspacePage& page : controller->navigation()->pages()) keys.push_back(page.key);
    return keys;
  }
  // The id has to be in the catalog at that moment, because the result is dereferenced without a
  // check.
  RivuSketch listedSketch(const std::string& id) const { return *catalog->latestSketch(id); }

  // The members below are initialised in declaration order, and each uses the ones above it: the
  // catalog takes the gateway, the workspace takes the catalog and the chat, and the controller
  // takes the workspace. Keep that order when adding a member.
  std::shared_ptr<FakeSketchesGateway> gateway = std::make_shared<FakeSketchesGateway>();
  std::shared_ptr<SketchCatalogProviderImpl> catalog =
      SketchCatalogProviderImpl::create({.cacheEnabled = false, .gateway = gateway});
  std::shared_ptr<RecordingConversations> conversations =
      std::make_shared<RecordingConversations>();
  std::shared_ptr<SketchWorkspaceProviderImpl> workspace =
      SketchWorkspaceProviderImpl::create(catalog, conversations, clock);
  // Declared before the controller, which keeps a pointer to it, so that it is destroyed after the
  // fixture has let go of the controller. The same holds for `attached`, which the callback writes
  // to.
  ScriptedDialogs dialogs;
  std::vector<std::string> attached;
  std::shared_ptr<SketchWorkspaceController> controller = SketchWorkspaceController::create(
      {.workspace = workspace,
       .addSketchReference = [this](RivuSketch sketch, std::string conversationId)
           -> QCoro::Task<void> {
         attached.push_back(sketch.id + " to " + conversationId);
         co_return;
       },
       .dialogs = &dialogs,
       .clock = &clock});
};

TEST_F(SketchWorkspaceTest, TheAreaShowsTheGalleryOrReopensTheSketchItKept) {
  workspace->toggle();
  EXPECT_EQ(workspace->mode(), SketchWorkspaceMode::gallery);
  EXPECT_EQ(SketchWorkspaceTitle::forWorkspace(*workspace), "Sketches");
  workspace->open(listedSketch("a"));
  // The draft is set but not saved. It has to survive both hiding the area and the newer version
  // that arrives meanwhile.
  workspace->setDraftTitle("Draft");
  workspace->toggle();
  EXPECT_FALSE(workspace->mode());
  // A newer version arrived while the area was hidden.
  gateway->push("p", {namedSketchAt("a", "2026-01-06T00:00:00Z").copyWith({.name = std::string("Renamed")}),
                      namedSketchAt("b", "2026-01-04T00:00:00Z")});
  flushEvents();
  workspace->toggle();
  EXPECT_EQ(workspace->mode(), SketchWorkspaceMode::editor);
  // Reopening takes the latest version from the catalog, dated the 6th, rather than the one dated
  // the 5th that was open when the area was hidden. The area's title follows the sketch's name and
  // not the draft.
  EXPECT_EQ(workspace->sketch()->updatedAtIso8601, "2026-01-06T00:00:00Z");
  EXPECT_EQ(workspace->draftTitle(), "Draft");
  EXPECT_EQ(SketchWorkspaceTitle::forWorkspace(*workspace), "Renamed");

  // Sketches the agent has not finished do not open.
  workspace->close();
  // The area was closed just before, so an empty mode here means that open() refused the sketch.
  for (const char* state : {"creating", "paused"}) {
    workspace->open(namedSketchAt("c", "2026-01-08T00:00:00Z").copyWith({.creationState = std::string(state)}));
    EXPECT_FALSE(workspace->mode()) << state;
  }
}

TEST_F(SketchWorkspaceTest, WithoutAProjectTheAreaSaysSoAndNothingOpens) {
  // Replaces the fixture's binding to project p with no project at all.
  runTask(catalog->bindProject(""));
  controller->toggle();
  controller->create();
  EXPECT_FALSE(workspace->mode());
  // Two refused calls, toggle and create, leave exactly one notice between them.
  EXPECT_THAT(dialogs.notices,
              ElementsAre("Sketches unavailable: Select a project to use Sketches."));
}

TEST_F(SketchWorkspaceTest, ANewSketchIsNamedAfterItsTimeAndStaysNewUntilLeft) {
  controller->create();
  const RivuSketch created = *workspace->sketch();
  // The manual clock has not moved since create(), so reading it again gives the same time. One
  // second after the epoch, for example, would give "sketch-1000000".
  EXPECT_EQ(created.id, "sketch-" + std::to_string(clock.now().microsecondsSinceEpoch()));
  // The expected name comes from the same function, which keeps the test independent of the time
  // zone of the machine it runs on.
  EXPECT_EQ(created.name, SketchIdentity::localTimeName(created.createdAtIso8601));
  EXPECT_TRUE(workspace->isNewSketch());
  // Creating opens the sketch without listing it. Saving it does not end its being new either;
  // leaving does.
  EXPECT_FALSE(catalog->latestSketch(created.id));
  runTask(workspace->saveEditing(created));
  EXPECT_TRUE(workspace->isNewSketch());
  controller->leave();
  EXPECT_FALSE(workspace->isNewSketch());
}

TEST_F(SketchWorkspaceTest, TheSaveStatusOfTwoQuickEditsFollowsTheNewestFailure) {
  struct Case {
    bool firstSucceeds;
    bool secondSucceeds;
    bool firstEndsFirst;
    SketchSaveStatus status;
  };
  // Exactly one of the two saves fails in each case, and the second save decides the status
  // whichever ends first. In the last case the second fails, then the first succeeds, and the
  // status stays failed because an older success does not clear a newer failure.
  const std::vector<Case> cases = {
      {false, true, true, SketchSaveStatus::saved},
      {false, true, false, SketchSaveStatus::saved},
      {true, false, true, SketchSaveStatus::failed},
      {true, false, false, SketchSaveStatus::failed},
  };
  int round = 0;
  for (const Case& c : cases) {
    ++round;
    controller->open(listedSketch("a"));
    // Held saves wait in the gateway's `pending` list until finishNext() ends them, which is what
    // makes the two saves overlap.
    gateway->holdSaves = true;
    const RivuSketch base = *workspace->sketch();
    // The round number becomes the day: round 3 saves 2026-02-03 at 00:00:01 and then 00:00:02.
    // The second edit is thus newer than the first, and each round is newer than the one before.
    // Both tasks start here, before anything awaits them.
    QCoro::Task<void> first = workspace->saveEditing(
        base.copyWith({.updatedAtIso8601 = "2026-02-0" + std::to_string(round) + "T00:00:01Z"}));
    QCoro::Task<void> second = workspace->saveEditing(
        base.copyWith({.updatedAtIso8601 = "2026-02-0" + std::to_string(round) + "T00:00:02Z"}));
    EXPECT_EQ(workspace->saveStatus(), SketchSaveStatus::saving);
    // The gateway ends the held saves oldest first; reorder by letting the second go first.
    if (c.firstEndsFirst) {
      gateway->finishNext(c.firstSucceeds);
      gateway->finishNext(c.secondSucceeds);
    } else {
      std::swap(gateway->pending[0], gateway->pending[1]);
      gateway->finishNext(c.secondSucceeds);
      gateway->finishNext(c.firstSucceeds);
    }
    // One of the two tasks throws in every case. The error is dropped because the status is under
    // test, but both tasks are still run to their end before the status is read.
    try {
      runTask(std::move(first));
    } catch (const Error&) {
    }
    try {
      runTask(std::move(second));
    } catch (const Error&) {
    }
    EXPECT_EQ(workspace->saveStatus(), c.status) << "round " << round;
    gateway->holdSaves = false;
    controller->leave();
  }
}

TEST_F(SketchWorkspaceTest, ASaveEndingAfterTheSketchWasLeftChangesNothing) {
  controller->open(listedSketch("a"));
  gateway->holdSaves = true;
  QCoro::Task<void> late = workspace->saveEditing(
      listedSketch("a").copyWith({.updatedAtIso8601 = std::string("2026-01-09T00:00:00Z")}));
  controller->leave();
  controller->open(listedSketch("b"));
  gateway->finishNext(false);
  // The failure still reaches whoever awaits the save. It does not touch the status shown for
  // sketch b, which is open by now.
  EXPECT_THAT(std::move(late), FailsWithCode("unavailable"));
  EXPECT_EQ(workspace->saveStatus(), SketchSaveStatus::saved);
  // The hold is lifted before the retry, since a save that stayed held would keep runTask()
  // waiting.
  gateway->holdSaves = false;
  runTask(workspace->retry());
  EXPECT_EQ(gateway->saved.size(), 1u);
}

TEST_F(SketchWorkspaceTest, TheOpenSketchDeletedElsewhereReturnsToTheGallery) {
  controller->open(listedSketch("a"));
  // A push carries the project's whole list rather than a change to it, so leaving out sketch a
  // means that it was deleted.
  gateway->push("p", {namedSketchAt("b", "2026-01-04T00:00:00Z")});
  flushEvents();
  EXPECT_EQ(workspace->mode(), SketchWorkspaceMode::gallery);
  EXPECT_FALSE(workspace->sketch());
  EXPECT_THAT(pages(), ElementsAre("sketches"));
}

TEST_F(SketchWorkspaceTest, TheConversationBeforeTheAreaComesBackAndTakesAttachedSketches) {
  conversations->selected = "ticket::p::t1";
  controller->toggle();
  EXPECT_EQ(conversations->selected, "sketches::p::gallery");
  // The attachment target is the conversation remembered on the way in, not the gallery
  // conversation selected now. Opening a sketch from the gallery does not replace it, as hide()
  // shows below.
  EXPECT_EQ(workspace->attachmentConversationId(), "ticket::p::t1");
  controller->open(listedSketch("a"));
  EXPECT_EQ(conversations->selected, "sketch::p::a");
  controller->hide();
  EXPECT_EQ(conversations->selected, "ticket::p::t1");
  // Only a sketch conversation is replaced on the way out.
  controller->toggle();
  // The toggle above reopened sketch a and selected its conversation. This stands for the user
  // moving elsewhere; as "project-p" lacks the sketch prefix, close() leaves it alone.
  conversations->selected = "project-p";
  controller->close();
  EXPECT_EQ(conversations->selected, "project-p");
  EXPECT_EQ(workspace->attachmentConversationId(), "project-p");
  // The second "sketch a" comes from toggling back to the kept sketch, which does not pass through
  // the gallery. close() adds nothing.
  EXPECT_THAT(conversations->log, ElementsAre("gallery", "sketch a", "select ticket::p::t1",
                                              "sketch a"));
}

TEST_F(SketchWorkspaceTest, TheTitleSaves450MillisecondsAfterTheLastKeystrokeOrOnLeaving) {
  controller->open(listedSketch("a"));
  controller->scheduleTitleSave("Che");
  advance(300ms);
  // The second keystroke restarts the wait, so the save is due at 300 + 450 = 750 ms. The next
  // step stops at 749 ms with nothing saved, and one more millisecond sends "Checkout" alone,
  // without "Che".
  controller->scheduleTitleSave("Checkout");
  advance(449ms);
  flushEvents();
  EXPECT_TRUE(gateway->saved.empty());
  advance(1ms);
  flushEvents();
  ASSERT_EQ(gateway->saved.size(), 1u);
  EXPECT_EQ(gateway->saved.back().name, "Checkout");

  controller->scheduleTitleSave("Checkout v2");
  // Leaving sends the waiting title at once, without the clock moving, and clears the wait so that
  // it is not sent again later.
  controller->leave();
  flushEvents();
  ASSERT_EQ(gateway->saved.size(), 2u);
  EXPECT_EQ(gateway->saved.back().name, "Checkout v2");
  EXPECT_FALSE(controller->titleSavePending());

  gateway->failSaves = true;
  controller->open(listedSketch("b"));
  controller->scheduleTitleSave("Broken");
  controller->saveTitleNow();
  flushEvents();
  // The exact match also shows that the successful saves above raised no notice.
  EXPECT_THAT(dialogs.notices,
              ElementsAre("Sketch update failed: The sketch title could not be saved."));
}

TEST_F(SketchWorkspaceTest, TheTitleFieldReloadsOnlyWhenASketchOpensOrIsLeft) {
  controller->open(listedSketch("a"));
  EXPECT_EQ(controller->titleText(), "Sketch a");
  const int unfocused = controller->titleUnfocusRequests();
  controller->scheduleTitleSave("Typed");
  // This save carries the old name "Sketch a". If the field reloaded after each save, it would
  // wipe out what the user is typing.
  runTask(workspace->saveEditing(listedSketch("a")));
  EXPECT_EQ(controller->titleText(), "Typed");
  controller->open(listedSketch("b"));
  EXPECT_EQ(controller->titleText(), "Sketch b");
  EXPECT_GT(controller->titleUnfocusRequests(), unfocused);
}

TEST_F(SketchWorkspaceTest, DeletingAsksFirstAndTheOpenSketchGoesBackToTheGallery) {
  controller->open(listedSketch("a"));
  dialogs.answer = false;
  runTask(controller->deleteSketch(listedSketch("a")));
  // A declined question must reach neither the gateway nor the open editor.
  EXPECT_TRUE(gateway->deleted.empty());
  EXPECT_EQ(workspace->mode(), SketchWorkspaceMode::editor);
  dialogs.answer = true;
  runTask(controller->deleteSketch(listedSketch("a")));
  EXPECT_THAT(gateway->deleted, ElementsAre("a"));
  EXPECT_EQ(workspace->mode(), SketchWorkspaceMode::gallery);
  EXPECT_THAT(dialogs.questions,
              ElementsAre("Delete this sketch? This permanently removes Sketch a.",
                          "Delete this sketch? This permanently removes Sketch a."));
}

TEST_F(SketchWorkspaceTest, AttachingSavesClosesTheAreaAndGoesToTheConversationBefore) {
  conversations->selected = "ticket::p::t1";
  controller->open(listedSketch("a"));
  runTask(controller->attachFromEditor(listedSketch("a")));
  EXPECT_FALSE(workspace->mode());
  // The sketch goes to the ticket that was selected before the area opened, although opening the
  // sketch selected a conversation of its own.
  EXPECT_THAT(attached, ElementsAre("a to ticket::p::t1"));
  EXPECT_EQ(gateway->saved.size(), 1u);

  // Another sketch opened meanwhile keeps the area open.
  controller->open(listedSketch("a"));
  gateway->holdSaves = true;
  // The task runs up to the held save and waits there, which gives the test time to open sketch b.
  // Once the save ends, sketch a is still attached, but the area stays on b.
  QCoro::Task<void> attaching = controller->attach(listedSketch("a"));
  controller->open(listedSketch("b"));
  gateway->finishNext();
  runTask(std::move(attaching));
  EXPECT_EQ(workspace->mode(), SketchWorkspaceMode::editor);
  EXPECT_EQ(attached.size(), 2u);

  // A failed save attaches nothing.
  gateway->holdSaves = false;
  gateway->failSaves = true;
  // The error reaches the caller and the count stays at two, so attaching depends on the save
  // having succeeded.
  EXPECT_THAT(controller->attach(listedSketch("b")), FailsWithCode("unavailable"));
  EXPECT_EQ(attached.size(), 2u);
}

TEST_F(SketchWorkspaceTest, ThePageStackFollowsOpeningAndLeavingWithTheGalleryUnderneath) {
  controller->toggle();
  EXPECT_THAT(pages(), ElementsAre("sketches"));
  controller->open(listedSketch("a"));
  EXPECT_THAT(pages(), ElementsAre("sketches", "sketch-a"));
  controller->leave();
  EXPECT_THAT(pages(), ElementsAre("sketches"));
  controller->open(listedSketch("b"));
  // The gallery was already at the bottom, so opening adds one page and does not repeat it.
  EXPECT_THAT(pages(), ElementsAre("sketches", "sketch-b"));
  // A sketch opened over another one, then left: the gallery is on top again, not sketch b.
  controller->open(listedSketch("a"));
  EXPECT_THAT(pages(), ElementsAre("sketches", "sketch-b", "sketch-a"));
  controller->leave();
  EXPECT_THAT(pages(), ElementsAre("sketches"));
  // Hidden with a sketch open, the stack stays; closed, it empties.
  controller->open(listedSketch("a"));
  controller->hide();
  EXPECT_THAT(pages(), ElementsAre("sketches", "sketch-a"));
  controller->toggle();
  EXPECT_THAT(pages(), ElementsAre("sketches", "sketch-a"));
  controller->close();
  // ElementsAre without arguments matches an empty list, so the gallery page is gone as well.
  EXPECT_THAT(pages(), ElementsAre());
}

TEST_F(SketchWorkspaceTest, OnlyTheBoundEditorReportsToTheEditorController) {
  SketchEditorController& editor = *controller->editorController();
  int notified = 0;
  editor.addListener([&notified] { ++notified; });
  // Only the addresses of these two values matter: they identify the editor that calls. The
  // numbers are not read.
  const int bound = 1;
  const int other = 2;
  editor.bind([]() -> QCoro::Task<void> { co_return; }, &bound);
  editor.update({.hasElements = true}, &other);
  EXPECT_FALSE(editor.canAttach());
  editor.update({.hasElements = true}, &bound);
  EXPECT_TRUE(editor.canAttach());
  EXPECT_EQ(notified, 1);
  // A scale of 1.0009 is too close to the one already reported to notify the listeners, whereas
  // 1.5 below does.
  editor.update({.hasElements = true, .scale = 1.0009}, &bound);
  EXPECT_EQ(notified, 1);
  editor.update({.hasElements = true, .scale = 1.5}, &bound);
  EXPECT_EQ(notified, 2);
  // Unbinding with another owner's address is ignored, so an editor that goes away late cannot
  // detach the one bound after it.
  editor.unbind(&other);
  EXPECT_TRUE(editor.isBound());
  editor.unbind(&bound);
  EXPECT_FALSE(editor.isBound());
}

}  // namespace
}  // namespace trevix::test

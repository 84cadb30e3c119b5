/*
 * Drives the composer's send, stop and settings actions against a fake gateway that records what
 * reaches it and can hold an answer back. A send takes its text from the draft, asks for
 * confirmation and prepares the conversation before anything goes out; failures come back as a
 * state on the draft or the settings, with the text kept or restored. Tests of late failures hold
 * the command first, start the action, let events run and then complete the recorded outcome with
 * an error. The last part covers model choice, the settings sheets and their texts.
 */
#include "chat/composer/chat_settings_provider_impl.h"
#include "chat/composer/composer_actions_provider_impl.h"
#include "chat/composer/composer_draft_persistence_impl.h"
#include "chat/composer/composer_settings.h"

#include "chat_test_entries.h"
#include "quilm/text/string_value.h"
#include "shell/texts/app_string_resolver.h"
#include "support/chat_provider_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trevix {
namespace {

using test::ChatProviderTest;
using test::runTask;

// Gives each test a conversation in project p1 with an empty page and a draft scope for the same
// project. The base SetUp and bind() run before anything is delivered, and tests that need another
// state deliver it on top.
class ComposerActionsTest : public ChatProviderTest {
 protected:
  void SetUp() override {
    ChatProviderTest::SetUp();
    bind();
    deliver(gateway->conversations, std::optional(conversation("project-p1", "p1")));
    deliver(gateway->latestPages, page({}));
    drafts->bindScope("p1", std::nullopt, false, std::nullopt);
  }
  // Makes a confirmation step with a fixed answer: yes, no, or no value. The answer is captured by
  // value, because the step runs inside send after this function has returned.
  static ComposerActionsProviderImpl::ConfirmationStep confirmWith(std::optional<bool> answer) {
    return [answer]() -> QCoro::Task<std::optional<bool>> { co_return answer; };
  }
  static std::optional<std::string> noTicket() { return std::nullopt; }

  // Members are built in the order written here: drafts takes persistence, and actions takes
  // drafts, so they cannot be reordered freely. The provider they share must exist before SetUp
  // runs.
  std::shared_ptr<ComposerDraftPersistenceImpl> persistence = ComposerDraftPersistenceImpl::create(
      false, Value::object(), {.clock = &clock, .log = &log, .clientCache = clientCache});
  std::shared_ptr<ComposerDraftProviderImpl> drafts =
      std::make_shared<ComposerDraftProviderImpl>(persistence);
  std::shared_ptr<ComposerActionsProviderImpl> actions =
      std::make_shared<ComposerActionsProviderImpl>(provider, drafts, log);
  std::shared_ptr<ChatSettingsProviderImpl> settings =
      std::make_shared<ChatSettingsProviderImpl>(provider);
};

TEST_F(ComposerActionsTest, ASendTakesTheTrimmedDraftOnceAndFreesTheComposer) {
  // The blanks around the text must be gone from the sent body, and the draft must be empty
  // afterwards.
  drafts->updateText("  Hello  ");
  runTask(actions->send(confirmWith(true), &noTicket));
  flushEvents();
  ASSERT_EQ(gateway->sends.size(), 1U);
  EXPECT_EQ(gateway->sends[0]->body, "Hello");
  EXPECT_EQ(drafts->text(), "");
  EXPECT_FALSE(actions->isBusy());

  // Spaces alone send nothing; a refused confirmation keeps the draft.
  drafts->updateText("   ");
  runTask(actions->send(confirmWith(true), &noTicket));
  drafts->updateText("Later");
  runTask(actions->send(confirmWith(false), &noTicket));
  // The count is still one from the first send, which covers both the blank draft and the refused
  // confirmation.
  EXPECT_EQ(gateway->sends.size(), 1U);
  EXPECT_EQ(drafts->text(), "Later");
}

TEST_F(ComposerActionsTest, ARejectedSendBringsTheTextBackWithTheSendingFailure) {
  // Holding the send lets the draft be taken before the failure arrives, so the text has to be
  // brought back rather than merely kept.
  gateway->holdSends = true;
  drafts->updateText("Try this");
  // A confirmation without a value does not stop the send, unlike the answer false; the gateway
  // records one send below.
  runTask(actions->send(confirmWith(std::nullopt), &noTicket));
  flushEvents();
  ASSERT_EQ(gateway->sends.size(), 1U);
  gateway->sends[0]->outcome.completeError(std::make_exception_ptr(Error("unavailable", "down")));
  flushEvents();
  EXPECT_EQ(drafts->text(), "Try this");
  EXPECT_EQ(drafts->failure(), ComposerFailure::sending);
  EXPECT_THAT(logLines(), ::testing::Contains(::testing::HasSubstr(
                              "Trevix Rivu draft submission failed")));
}

// The preparation comes before the optimistic row: one that fails shows no row, sends nothing and
// keeps the draft with the preparing failure.
TEST_F(ComposerActionsTest, AFailedPreparationShowsNoRowAndKeepsTheDraft) {
  // The sketch is visible while its conversation is selected and gone by the time of the send, so
  // preparing fails although the selection went through.
  sketches->visible = RivuSketchContext{.projectId = "p1", .sketchId = "s1"};
  runTask(provider->selectConversation("sketch::p1::s1", true));
  sketches->visible.reset();  // the editor closed before the send
  drafts->updateText("Draw it");
  runTask(actions->send(confirmWith(true), &noTicket));
  flushEvents();
  EXPECT_TRUE(gateway->sends.empty());
  EXPECT_TRUE(provider->state()->messages().empty());
  EXPECT_EQ(drafts->text(), "Draw it");
  // The kind of failure tells the two cases apart: preparing means that nothing reached the
  // gateway, sending that the gateway refused it.
  EXPECT_EQ(drafts->failure(), ComposerFailure::preparing);
  EXPECT_FALSE(actions->isBusy());
  EXPECT_THAT(logLines(), ::testing::Contains(
                              ::testing::HasSubstr("Trevix Rivu conversation preparation failed")));
}

TEST_F(ComposerActionsTest, ASwitchDuringPreparationAbandonsTheSend) {
  drafts->updateText("Wait");
  // Keeps the confirmation open so that the test can act while the send is waiting. The step holds
  // it by reference, so it must outlive the task, which is run to its end below.
  Completer<std::optional<bool>> answer;
  auto sending = actions->send(
      [&answer]() -> QCoro::Task<std::optional<bool>> { co_return co_await answer.future(); },
      &noTicket);
  EXPECT_TRUE(actions->isBusy());
  runTask(actions->send(confirmWith(true), &noTicket));  // busy: nothing
  // The scope changes while the first send still waits for its answer. The later yes must not send
  // the text into a scope it was not written for.
  drafts->bindScope("p1", std::nullopt, false, "t1");
  answer.complete(true);
  runTask(std::move(sending));
  EXPECT_TRUE(gateway->sends.empty());
  // Going back to the first scope shows its text again, so the abandoned send did not consume the
  // draft.
  drafts->bindScope("p1", std::nullopt, false, std::nullopt);
  EXPECT_EQ(drafts->text(), "Wait");
}

TEST_F(ComposerActionsTest, AFailedStopShowsTheStoppingFailure) {
  // The delivered activity is marked active and names message m1, which gives stop() a running
  // response to cancel.
  deliver(gateway->latestPages,
          page({test::chatFeedEntry("a1", "a", "2026-01-01T10:00:00Z", "activity",
                                    {{"presentation",
                                      {{"messageId", "m1"}, {"state", "working"}, {"isActive", true}}}})}));
  gateway->heldCommands.insert("cancelConversationResponse");
  auto stopping = actions->stop();
  // The events must run before the next line, which takes the first recorded cancel command and
  // would find none otherwise.
  flushEvents();
  gateway->commandsNamed("cancelConversationResponse")[0]->outcome.completeError(
      std::make_exception_ptr(Error("unavailable", "down")));
  runTask(std::move(stopping));
  EXPECT_EQ(drafts->failure(), ComposerFailure::stopping);
}

TEST_F(ComposerActionsTest, SettingsPickTheModelsEffortAndRecordFailures) {
  agents->catalog = {RivuModelOption{.id = "gpt-x",
                                     .supportedReasoningEfforts = {"low", "medium"},
                                     .defaultReasoningEffort = "low"}};
  // The model supports low and medium, not the requested high, so its default effort, low, is
  // written instead. The second argument becomes the service tier: true gives "priority", false
  // gives null.
  runTask(settings->updateModel("gpt-x", true, "high"));
  auto written = gateway->commands.back()->arguments;
  EXPECT_EQ(written["model"], "gpt-x");
  EXPECT_EQ(written["effort"], "low");
  EXPECT_EQ(written["serviceTier"], "priority");

  // A tier alias keeps the effort as chosen.
  runTask(settings->updateModel("normal", false, "high"));
  written = gateway->commands.back()->arguments;
  EXPECT_EQ(written["effort"], "high");
  EXPECT_TRUE(written["serviceTier"].is_null());
  // Successful changes leave no failure behind, so the one found further down must come from
  // updateFast.
  EXPECT_FALSE(settings->failure());

  // Both settings commands are held, so the test does not depend on which of them the change uses.
  gateway->heldCommands.insert("updateConversationSettings");
  gateway->heldCommands.insert("updateManagerConversationSettingsAcrossProjects");
  auto fast = settings->updateFast(true);
  flushEvents();
  // The flush before this line lets the command be recorded, so the last entry is the one from
  // updateFast and not an earlier change.
  gateway->commands.back()->outcome.completeError(
      std::make_exception_ptr(Error("unavailable", "down")));
  runTask(std::move(fast));
  ASSERT_TRUE(settings->failure());
  EXPECT_EQ(settings->failure()->operation, ChatSettingsOperation::fastMode);
}

TEST_F(ComposerActionsTest, ASettingsChangeWhileTheSketchResolvesIsAFailureNotASilentSave) {
  sketches->visible = RivuSketchContext{.projectId = "p1", .sketchId = "s1"};
  runTask(provider->selectConversation("sketch::p1::s1", true));
  runTask(settings->updateModel("normal", false, "medium"));
  ASSERT_TRUE(settings->failure());
  EXPECT_EQ(settings->failure()->operation, ChatSettingsOperation::model);
  // The refusal must come before the gateway. A command written here could save the setting
  // although the user is shown a failure.
  EXPECT_TRUE(gateway->commands.empty());
}

TEST(ComposerModelSelectionTest, TheDefaultIsTheMarkedModelElseTheFirst) {
  // The marked model stands second, so picking it proves that the mark outranks the position.
  const std::vector<RivuModelOption> models = {RivuModelOption{.id = "a"},
                                               RivuModelOption{.id = "b", .isDefault = true}};
  EXPECT_EQ(ComposerModelSelection::defaultModel(models)->id, "b");
  EXPECT_EQ(ComposerModelSelection::defaultModel({RivuModelOption{.id = "a"}})->id, "a");
  EXPECT_FALSE(ComposerModelSelection::defaultModel({}));
  EXPECT_EQ(ComposerModelSelection::modelOption(models, "a")->id, "a");
  // No choice and an unknown id both give nothing; the lookup does not fall back to the default
  // model.
  EXPECT_FALSE(ComposerModelSelection::modelOption(models, std::nullopt));
  EXPECT_FALSE(ComposerModelSelection::modelOption(models, "c"));
}

}  // namespace
}  // namespace trevix

namespace trevix {
namespace {

// Stands in for the user interface and keeps what it is asked to show. Both methods finish without
// suspending, so the records are complete when the task ends.
class RecordingComposerSurfaces final : public ComposerChatSurfaces {
 public:
  // Public so that a test can take the surface away between two calls.
  bool mounted = true;
  std::vector<std::string> ticketSheets;
  std::vector<ComposerAgentSettingsSheet> agentSheets;

  bool isMounted() const override { return mounted; }
  QCoro::Task<void> showTicketSettings(RivuTicket ticket) override {
    ticketSheets.push_back(ticket.id);
    co_return;
  }
  QCoro::Task<void> showAgentSettings(ComposerAgentSettingsSheet sheet) override {
    agentSheets.push_back(std::move(sheet));
    co_return;
  }
};

TEST_F(ComposerActionsTest, TheAiModeControlOpensTheTicketsSheetOrTheAgentSettings) {
  auto surfaces = std::make_shared<RecordingComposerSurfaces>();
  // With a ticket, its own sheet opens and the agent settings stay closed.
  runTask(ComposerSettings::show(provider, RivuTicket{.id = "t1"}, settings, surfaces));
  EXPECT_EQ(surfaces->ticketSheets, std::vector<std::string>{"t1"});
  EXPECT_TRUE(surfaces->agentSheets.empty());

  RivuConversation fast = conversation("project-p1", "p1");
  // The service tier "priority" must arrive in the sheet as the fast switch.
  fast.serviceTier = "priority";
  fast.model = "complex";
  deliver(gateway->conversations, std::optional(fast));
  runTask(ComposerSettings::show(provider, std::nullopt, settings, surfaces));
  ASSERT_EQ(surfaces->agentSheets.size(), 1U);
  // The reference points into the vector, so it must not be used after another sheet is added.
  const ComposerAgentSettingsSheet& sheet = surfaces->agentSheets[0];
  EXPECT_TRUE(sheet.fast);
  EXPECT_EQ(sheet.model, "complex");
  EXPECT_EQ(sheet.reasoningEffort, "medium");
  EXPECT_EQ(sheet.backend, "codex");
  EXPECT_EQ(sheet.assignments.size(), 5U);

  // A surface that is gone gets no sheet, so the count stays at one.
  surfaces->mounted = false;
  runTask(ComposerSettings::show(provider, std::nullopt, settings, surfaces));
  EXPECT_EQ(surfaces->agentSheets.size(), 1U);
}

TEST(ComposerSettingsTest, TheComposerOffersOneModelPerTierFromSimpleToComplex) {
  // The catalogue is out of order on purpose. The result follows the tiers, "best" drops out, and
  // the padded " normal " adds no second entry.
  const std::vector<RivuModelOption> catalog = {
      RivuModelOption{.id = "complex"}, RivuModelOption{.id = "best"},
      RivuModelOption{.id = "simple"}, RivuModelOption{.id = "normal"},
      RivuModelOption{.id = " normal "}};
  std::vector<std::string> ids;
  for (const auto& model : ComposerSettings::composerModels(catalog)) ids.push_back(model.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"simple", "normal", "complex"}));
}

TEST(ComposerSettingsTest, ATicketsProfileLabelNamesItsTier) {
  // Without a ticket there is no label at all, rather than an empty one.
  EXPECT_FALSE(ComposerSettingsText::ticketProfileLabel(std::nullopt));
  for (const auto& [model, label] : std::vector<std::pair<std::string, std::string>>{
           {"simple", "Simple"}, {"normal", "Normal"}, {"complex", "Complex"}}) {
    EXPECT_EQ(ComposerSettingsText::ticketProfileLabel(RivuTicket{.workerModel = model}), label);
  }
}

TEST_F(ComposerActionsTest, ASettingsFailureReadsAsItsOperationsText) {
  // No failure gives no text, so the caller can tell it apart from an error to show.
  EXPECT_FALSE(ComposerSettingsText::settingsError(std::nullopt));
  const AppStringResolver resolver;
  const auto error = std::make_exception_ptr(Error("unavailable", "down"));
  const std::string model =
      ComposerSettingsText::settingsError(ChatSettingsFailure{ChatSettingsOperation::model, error})
          ->resolve(resolver);
  // Only the opening is compared, which names the setting that failed; the wording after the colon
  // stays open.
  EXPECT_THAT(model, ::testing::StartsWith("Chat model was not changed: "));
  // The same error under another operation must open differently: backend reads as "provider" in
  // the text shown.
  const std::string backend = ComposerSettingsText::settingsError(
                                  ChatSettingsFailure{ChatSettingsOperation::backend, error})
                                  ->resolve(resolver);
  EXPECT_THAT(backend, ::testing::StartsWith("Chat provider was not changed: "));
}

}  // namespace
}  // namespace trevix

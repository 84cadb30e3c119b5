// The inspection commands, run headless: their arguments, the preset sheet, and the description
// of the backend state.

#include "agents/availability/agent_inspection.h"

#include "agents/support/recording_agent_availability_provider.h"
#include "agents/support/recording_sheet_presenter.h"
#include "availability_fixture.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace trevix::test {
namespace {

using ::testing::ElementsAre;

// Runs the inspection commands against recorders, so a test can read what a command did without a
// real provider or a visible sheet. A request goes in as a map of texts, through a named handler
// or directly through showPresetSheet, and its effect lands in enabled or in sheets. The recorded
// availability provider shows whether a command went to it instead. The inspection is built from
// availability and sheets, and members are initialised in the order they are declared, so those
// two have to stay above it.
class AgentInspectionTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingAgentAvailabilityProvider> availability =
      std::make_shared<RecordingAgentAvailabilityProvider>();
  std::shared_ptr<RecordingSheetPresenter> sheets = std::make_shared<RecordingSheetPresenter>();
  std::vector<std::string> enabled;
  std::shared_ptr<AgentInspection> inspection = AgentInspection::create(
      availability,
      [this](std::string backend, bool on) -> QCoro::Task<void> {
        enabled.push_back(backend + (on ? " on" : " off"));
        co_return;
      },
      sheets);
};

// The backend is trimmed and lower-cased, and a missing or unknown one falls back to codex. The
// flag is trimmed but keeps its case, so " true " switches on while "TRUE", "yes" and a missing
// flag switch off.
TEST_F(AgentInspectionTest, SetBackendEnabledTrimsTheBackendAndTakesOnlyAnExactTrue) {
  struct Case {
    AgentInspectionRequest request;
    std::string expected;
  };
  const Case cases[] = {
      {{{"backend", " Claude "}, {"enabled", " true "}}, "claude on"},
      {{{"backend", "claude"}, {"enabled", "TRUE"}}, "claude off"},
      {{{"backend", "codex"}, {"enabled", "yes"}}, "codex off"},
      {{{"enabled", "true"}}, "codex on"},
      {{{"backend", "gemini"}, {"enabled", "true"}}, "codex on"},
      {{}, "codex off"},
  };
  const auto handler = inspection->handlers().at("setBackendEnabled");
  for (const Case& c : cases) {
    // Cleared for each row, so that ElementsAre sees the one call this request made.
    enabled.clear();
    EXPECT_FALSE(runTask(handler(c.request)));
    EXPECT_THAT(enabled, ElementsAre(c.expected));
  }
  // The preferences' own action is used: the provider's name check is not asked.
  EXPECT_TRUE(availability->calls.empty());
}

// The preset name is trimmed and matched in any letter case; an unknown or missing one shows
// balanced. Balanced and smarter share the effort medium, so the model and the stop index are what
// tell them apart.
TEST_F(AgentInspectionTest, APresetSheetShowsTheStopNamedAndAnswersAtOnce) {
  struct Case {
    AgentInspectionRequest request;
    std::string preset;
    std::string model;
    std::string effort;
    int index;
  };
  const Case cases[] = {
      {{{"preset", " Smarter "}}, "smarter", "complex", "medium", 3},
      {{{"preset", "FASTEST"}}, "fastest", "simple", "low", 0},
      {{{"preset", "smartest"}}, "smartest", "best", "max", 4},
      {{{"preset", "turbo"}}, "balanced", "normal", "medium", 2},
      {{}, "balanced", "normal", "medium", 2},
  };
  const auto handler = inspection->handlers().at("showPresetSheet");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preset);
    // The answer carries the preset as it was understood, so " Smarter " comes back as "smarter".
    // It arrives while the sheet is still open, as nothing here closes it.
    EXPECT_EQ(runTask(handler(c.request)), (Value{{"status", "shown"}, {"preset", c.preset}}));
    const AgentPresetSheet& sheet = sheets->shown.back();
    EXPECT_EQ(sheet.model, c.model);
    EXPECT_EQ(sheet.reasoningEffort, c.effort);
    EXPECT_EQ(sheet.selectedStopIndex, c.index);
    EXPECT_FALSE(sheet.fastMode);
    EXPECT_FALSE(sheet.showsBackendChoice);
    EXPECT_TRUE(sheet.unavailableBackends.empty());
  }
  // Each sheet closed the one before.
  EXPECT_EQ(sheets->open.size(), 1u);
  // The top byte is the alpha: 0x99 is 153 of 255, which makes a black barrier of 60 percent
  // opacity.
  EXPECT_EQ(AgentPresetSheet::kBarrierArgb, 0x99000000u);
}

TEST_F(AgentInspectionTest, TwoSheetsInARowLeaveOneOpenAndADismissedSheetIsNotClosedAgain) {
  // From here a close request is counted at once, but the sheet finishes closing only when
  // settle() runs.
  sheets->deferClosing = true;
  runTask(inspection->showPresetSheet({{"preset", "faster"}}));
  runTask(inspection->showPresetSheet({{"preset", "smarter"}}));
  // The first sheet had nothing to close, so the single request comes from the second.
  EXPECT_EQ(sheets->closeRequests, 1);
  // The first sheet finishes closing only now: the second is still the open one.
  sheets->settle();
  // The late end of the first sheet must not clear the record of the second; otherwise the next
  // command would leave the second sheet open beneath its own.
  EXPECT_TRUE(inspection->sheetOpen());
  EXPECT_EQ(sheets->open.size(), 1u);
  runTask(inspection->showPresetSheet({{"preset", "balanced"}}));
  // One more request, for the second sheet; the first is not asked again.
  EXPECT_EQ(sheets->closeRequests, 2);
  sheets->settle();
  EXPECT_EQ(sheets->open.size(), 1u);

  // Dismissed by the user: the next sheet has nothing to close.
  sheets->dismissAll();
  EXPECT_FALSE(inspection->sheetOpen());
  runTask(inspection->showPresetSheet({}));
  // Still 2, since a dismissed sheet is already gone and gets no close request.
  EXPECT_EQ(sheets->closeRequests, 2);
}

TEST_F(AgentInspectionTest, HandlersFailOnceTheInspectionIsGone) {
  const auto handlers = inspection->handlers();
  // The fixture holds the only owning pointer, so this destroys the inspection while the copied
  // handlers live on. A handler that owned the inspection would keep it alive and still show a
  // sheet.
  inspection.reset();
  EXPECT_THAT(handlers.at("showPresetSheet")({}), FailsWithCode("owner_disposed"));
  EXPECT_TRUE(sheets->shown.empty());
}

// ---- describe, over the real provider

class AgentInspectionDescribeTest : public AvailabilityTest {
 protected:
  // Builds a new inspection over the provider as it stands, so makeProvider has to run first. The
  // enable action does nothing because describe changes no preference.
  std::shared_ptr<AgentInspection> inspect() {
    return AgentInspection::create(
        provider, [](std::string, bool) -> QCoro::Task<void> { co_return; },
        std::make_shared<RecordingSheetPresenter>());
  }
};

TEST_F(AgentInspectionDescribeTest, DescribeTellsTheSettingsStatusesAndTheSelectedConversation) {
  setSettings({{"agentBackend", "claude"}, {"claudeBackendEnabled", true}});
  codex->rateLimitsReport = windowsReport({{"weekly", 50}});
  // Installed but signed out, so Claude is not ready although the settings enable it. The answer
  // is set before adoptBoth, which lets the probes run.
  claude->probeAnswer = {"claude", true, false, std::nullopt};
  makeProvider(false);
  adoptBoth();

  const Value settingsKeys = workspaceSettings.toMap();
  // The description holds the settings keys as well as its own, so the expected value starts as a
  // copy of the settings.
  Value expected = settingsKeys;
  expected["offeredBackends"] = Value::array({"codex"});
  expected["statuses"] = Value{{"codex", true}, {"claude", false}};
  expected["codexEligible"] = true;
  expected["claudeEligible"] = false;
  // No conversation: what the workspace asks for, and where a new conversation would go.
  expected["requestedBackend"] = "claude";
  // The workspace asks for Claude, but that backend is not ready, so a new conversation goes to
  // Codex.
  expected["dispatchBackend"] = "codex";
  EXPECT_EQ(inspect()->describe(), expected);

  RivuConversation conversation;
  conversation.id = "c1";
  conversation.agentBackendPreference = "codex";
  selectedConversation = conversation;
  // The stored record still says codex. The clock is not advanced, so this choice counts before it
  // is written.
  provider->updateConversationAgentBackendPreference("claude", "c1");
  expected["requestedBackend"] = "claude";
  // A choice made for the conversation itself is kept even though Claude is not eligible, unlike
  // the workspace's wish above.
  expected["dispatchBackend"] = "claude";
  EXPECT_EQ(inspect()->describe(), expected);

  setSettings(Value::object());
  // A clear is a choice too: it hides the record's codex preference, so nothing is requested any
  // more.
  provider->updateConversationAgentBackendPreference(std::nullopt, "c1");
  // Started afresh, because keys of the earlier settings would otherwise linger in the expected
  // value.
  expected = workspaceSettings.toMap();
  expected["offeredBackends"] = Value::array({"codex"});
  expected["statuses"] = Value{{"codex", true}, {"claude", false}};
  expected["codexEligible"] = true;
  expected["claudeEligible"] = false;
  // The key stays in the description with a null value; it is not left out.
  expected["requestedBackend"] = Value();
  expected["dispatchBackend"] = "codex";
  EXPECT_EQ(inspect()->describe(), expected);
}

}  // namespace
}  // namespace trevix::test

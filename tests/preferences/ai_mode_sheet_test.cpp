// The composer's AI mode sheet without its view: the provider over recording callbacks (a drag
// shows a stop, a release applies the stop's tier and level or the saved assignment, fast mode
// and the backend apply at once), and what the sheet shows over a scripted availability provider:
// the notices for no host, another backend running, a backend not ready and one on its reserve,
// and the backend choice; the reset time on a 12-hour clock.

#include "agents/support/recording_agent_availability_provider.h"
#include "preferences/ai_mode/ai_mode_provider_impl.h"
#include "preferences/ai_mode/composer_settings_content.h"
#include "preferences/ai_mode/settings_sheet_text.h"
#include "preferences/ai_mode/ticket_work_model_picker.h"
#include "preferences/ai_mode/ticket_work_profile_sheet_state.h"
#include "preferences/ai_mode/ticket_work_profile_text.h"
#include "shell/texts/app_string_resolver.h"
#include "shell/texts/user_texts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix::test {
namespace ai_mode_sheet_test {

using ::testing::ElementsAre;

// Turns an absent text into "(none)", so one string comparison covers both presence and wording,
// and a failed check prints something readable.
std::string resolved(const std::optional<StringValue>& value) {
  return value ? value->resolve(AppStringResolver()) : std::string("(none)");
}

class AiModeSheetTest : public ::testing::Test {
 protected:
  // Replaces the provider and returns a reference into it, which dangles once open is called
  // again. The recorded calls and the notification count are not reset, so a test that opens twice
  // keeps the earlier entries.
  AiModeProviderImpl& open(int presetIndex = 2, bool fast = false,
                           std::vector<std::optional<RivuWorkTierAssignment>> saved = {},
                           bool choosesBackend = true) {
    AiModeProviderImpl::Inputs inputs{
        .presetIndex = presetIndex,
        .fast = fast,
        .backend = "codex",
        .onModel =
            [this](std::string model, bool fastMode, std::string reasoning) {
              // Calls of all kinds go into one list as text, so a single ElementsAre checks their
              // order, their arguments and that nothing else was called.
              calls.push_back("model(" + model + "," + (fastMode ? "fast" : "standard") + "," +
                              reasoning + ")");
            },
        .onFast = [this](bool on) { calls.push_back(std::string("fast(") + (on ? "on" : "off") + ")"); },
        .savedAssignments = std::move(saved)};
    // Without this callback the provider offers no backend choice, and content passes that on
    // through choosesBackend().
    if (choosesBackend) {
      inputs.onBackend = [this](std::string backend) { calls.push_back("backend(" + backend + ")"); };
    }
    // The inputs are moved away here, so a new one has to be set above this line.
    provider = std::make_shared<AiModeProviderImpl>(std::move(inputs));
    provider->addListener([this] { ++notifications; });
    return *provider;
  }
  // Needs open first, since it dereferences the provider. It is computed anew at each call, so
  // tests change the doubles and call it again. The fixed list with claude shows through when no
  // availability provider is given; with one, the list is worked out from its data.
  ComposerSettingsContent content(bool withAgents = true) {
    return ComposerSettingsContent::of(
        *provider, {.agents = withAgents ? agents.get() : nullptr,
                    .conversation = RivuConversation{.id = "c1"},
                    .choosesBackend = provider->choosesBackend(),
                    .showsBackendChoice = true,
                    .unavailableBackends = {"claude"}});
  }
  // One host is enough to leave the no-host state, which would otherwise hide the notices that the
  // tests look for.
  void connectHost() { agents->availableHosts = std::vector{RivuHostIdentity{.id = "h1"}}; }

  std::shared_ptr<AiModeProviderImpl> provider;
  std::shared_ptr<RecordingAgentAvailabilityProvider> agents =
      std::make_shared<RecordingAgentAvailabilityProvider>();
  std::vector<std::string> calls;
  int notifications = 0;
};

TEST_F(AiModeSheetTest, AReleaseAppliesTheStopOrItsSavedAssignmentAndADragAppliesNothing) {
  // A saved assignment is found by its position, which is the stop's index. Stop 3 has one, stop 0
  // holds an explicit nullopt and stop 4 lies past the end of the list, so both ways of having
  // none are covered.
  AiModeProviderImpl& sheet =
      open(2, true, {std::nullopt, std::nullopt, std::nullopt,
                     RivuWorkTierAssignment{.model = "gpt-5.6-sol", .reasoning = "high"}});
  // Dragging across the stops shows each one and applies none.
  sheet.selectPreset(3);
  sheet.selectPreset(4);
  EXPECT_EQ(sheet.presetIndex(), 4);
  // One notification for each stop passed, so the view can follow the drag although no callback
  // has run.
  EXPECT_EQ(notifications, 2);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(resolved(content().benefit), resolved(SettingsSheetText::benefit(4)));

  sheet.applyPreset(4);  // no saved assignment: the stop's tier word and level
  sheet.applyPreset(3);  // the saved one exactly
  sheet.applyPreset(0);
  // Fast mode was on at opening and goes along with every release. Stop 4 sends its own tier and
  // level, best and max, while stop 3 sends the saved model and reasoning in place of complex and
  // medium.
  EXPECT_THAT(calls, ElementsAre("model(best,fast,max)", "model(gpt-5.6-sol,fast,high)",
                                 "model(simple,fast,low)"));
  EXPECT_EQ(sheet.presetIndex(), 0);
}

TEST_F(AiModeSheetTest, FastModeAndTheBackendApplyAtOnce) {
  AiModeProviderImpl& sheet = open();
  sheet.toggleFast();
  sheet.toggleFast();
  sheet.selectBackend("claude");
  // Both toggles are reported, although together they leave fast mode where it began.
  EXPECT_THAT(calls, ElementsAre("fast(on)", "fast(off)", "backend(claude)"));
  EXPECT_FALSE(sheet.fast());
  EXPECT_EQ(sheet.backend(), "claude");
  // Two toggles and one backend change, each announced once.
  EXPECT_EQ(notifications, 3);
  // A later release carries the fast flag as it is then.
  sheet.toggleFast();
  sheet.applyPreset(2);
  EXPECT_EQ(calls.back(), "model(normal,fast,medium)");
}

TEST_F(AiModeSheetTest, TheNoticesFollowTheBackendThatRunsItsReadinessAndItsReserve) {
  open();
  connectHost();
  // The order matters further down, where statuses->back() is used to reach Claude's entry.
  agents->statuses = std::vector{AgentBackendStatus::ready("codex"),
                                 AgentBackendStatus::ready("claude")};
  // Both backends are in both lists, so neither depends on its reserve and the notice below can
  // come from nothing but the mismatch between the requested and the running backend.
  agents->eligible = {"codex", "claude"};
  agents->eligibleIgnoringReserve = {"codex", "claude"};

  // Codex asked for, Claude runs (Codex out of usage).
  agents->requestedForConversation = "codex";
  // Differs from the requested backend, which is what brings up the notice; its text names the
  // running one and says that the choice is kept.
  agents->currentForConversation = "claude";
  ComposerSettingsContent shown = content();
  EXPECT_FALSE(shown.noHost);
  const std::string codex = resolved(SettingsSheetText::backendLabel("codex"));
  const std::string claude = resolved(SettingsSheetText::backendLabel("claude"));
  EXPECT_EQ(resolved(shown.providerNotice),
            codex + " cannot take this chat right now, so the next message runs on " + claude +
                ". Your " + codex + " selection is kept.");
  EXPECT_TRUE(shown.showsBackendToggle);

  // Claude asked for and selected, but not signed in anywhere.
  agents->requestedForConversation = "claude";
  // Claude is now both requested and running, so the earlier mismatch is gone and the missing
  // sign-in is left as the cause of the notice.
  agents->statuses->back().signedIn = false;
  shown = content();
  EXPECT_TRUE(shown.selectedBackendKnownUnavailable);
  EXPECT_THAT(resolved(shown.providerNotice), ::testing::StartsWith(claude + " is not ready"));

  // Ready again, and drawing on its reserve: the lowest window has no reset time that reads.
  agents->statuses->back().signedIn = true;
  agents->usingReserve = {"claude"};
  // The window with the least left is the one reported: 4.6 against 30.0, rounded to 5%. Its reset
  // "soon" cannot be read as a time, so the reset part is left out instead of being borrowed from
  // the weekly window.
  agents->usage["claude"] = AgentBackendUsage{
      .windows = {{.id = "weekly", .remainingPercent = 30.0, .resetsAtIso8601 = "2026-12-21"},
                  {.id = "hourly", .remainingPercent = 4.6, .resetsAtIso8601 = "soon"}}};
  shown = content();
  // Drawing on the reserve is reported in its own field, so the notice is empty again once Claude
  // is signed in.
  EXPECT_EQ(resolved(shown.providerNotice), "(none)");
  EXPECT_EQ(resolved(shown.reserveWarning),
            "Using reserved capacity · 5% left. Ticket work remains protected.");

  // While chat may not use the reserve, no warning: the reserve is held back instead.
  agents->workspaceSettings.managerChatMayUseUsageReserve = false;
  EXPECT_EQ(resolved(content().reserveWarning), "(none)");
  // Back to unset, which permits the reserve as the first warning showed. Otherwise the missing
  // warning in the next step could come from this setting and not from the missing host.
  agents->workspaceSettings.managerChatMayUseUsageReserve.reset();

  // With no host only the no-host notice shows.
  agents->availableHosts = std::vector<RivuHostIdentity>{};
  // Codex requested while Claude runs is the mismatch that gave a notice at the start, so its
  // absence below is due to the empty host list.
  agents->requestedForConversation = "codex";
  shown = content();
  EXPECT_TRUE(shown.noHost);
  EXPECT_FALSE(shown.providerNotice);
  EXPECT_FALSE(shown.reserveWarning);
}

TEST_F(AiModeSheetTest, TheBackendChoiceNeedsACallbackAndTwoEnabledBackends) {
  open();
  connectHost();
  // Claude is missing from the first list and present in the second: it can run, but only by
  // drawing on its reserve.
  agents->eligible = {"codex"};
  agents->eligibleIgnoringReserve = {"codex", "claude"};
  ComposerSettingsContent shown = content();
  EXPECT_TRUE(shown.showsBackendToggle);
  // The chat may use the reserve: a backend only inside its reserve still counts as available.
  EXPECT_TRUE(shown.unavailableBackends.empty());
  // Forbidding the reserve moves Claude to the unavailable ones. An unset value does not do this,
  // so unset and false must be kept apart.
  agents->workspaceSettings.managerChatMayUseUsageReserve = false;
  EXPECT_THAT(content().unavailableBackends, ElementsAre("claude"));

  // With Claude disabled Codex alone remains, and a choice of one is not offered.
  agents->workspaceSettings.claudeBackendEnabled = false;
  shown = content();
  EXPECT_FALSE(shown.showsBackendToggle);

  // Opened without a backend callback (the inspection's sheet), no toggle either.
  agents->workspaceSettings.claudeBackendEnabled.reset();
  // Claude was enabled again just before, so the missing callback is the one reason left for
  // hiding the toggle.
  open(2, false, {}, /*choosesBackend=*/false);
  EXPECT_FALSE(content().showsBackendToggle);
}

TEST_F(AiModeSheetTest, WithoutAnAvailabilityProviderTheSheetTakesItsInputsAndWarnsOfNothing) {
  open();
  const ComposerSettingsContent shown = content(/*withAgents=*/false);
  // No availability provider is not the same as no host: nothing is known about hosts, so the
  // sheet does not claim that they are missing.
  EXPECT_FALSE(shown.noHost);
  EXPECT_EQ(shown.selectedBackend, "codex");
  EXPECT_EQ(shown.requestedBackend, "codex");
  EXPECT_FALSE(shown.providerNotice);
  EXPECT_FALSE(shown.reserveWarning);
  // Here the list handed in by content is taken over unchanged, since there is no provider data to
  // work it out from.
  EXPECT_THAT(shown.unavailableBackends, ElementsAre("claude"));
  EXPECT_TRUE(shown.showsBackendToggle);
}

TEST(SettingsSheetText, ResetTimesReadOnATwelveHourClock) {
  // The cases sit on the edges of the 12-hour clock: 13 becomes 1 PM, hour 0 becomes 12 AM, and 12
  // stays 12 but turns to PM. Minutes keep their leading zero, as in 9:07. Text that is no time,
  // and no value, both give nullopt.
  const struct {
    std::optional<std::string> value;
    std::optional<std::string> shown;
  } cases[] = {{"2026-12-19T13:05:00", "1:05 PM"},
               {"2026-12-19T00:30:00", "12:30 AM"},
               {"2026-12-19T12:00:00", "12:00 PM"},
               {"2026-12-19T09:07:00", "9:07 AM"},
               {"tomorrow", std::nullopt},
               {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(SettingsSheetText::resetTime(c.value), c.shown) << c.value.value_or("(none)");
  }
  // A known reset names it; the percent is rounded.
  EXPECT_EQ(resolved(SettingsSheetText::reserveWarning(AgentBackendUsage{
                .windows = {{.id = "w", .remainingPercent = 7.4,
                             .resetsAtIso8601 = "2026-12-19T13:05:00"}}})),
            "Using reserved capacity · 7% left · resets 1:05 PM. Ticket work remains protected.");
  // With no windows there is no percentage to report, so there is no warning at all instead of one
  // with a made-up figure.
  EXPECT_FALSE(SettingsSheetText::reserveWarning(AgentBackendUsage{}));
  // Spaces and case are ignored, and a name that is not known reads as Codex, the default backend
  // of the sheet.
  EXPECT_EQ(resolved(SettingsSheetText::backendLabel(" Claude ")),
            resolved(localized(ChatString::claude)));
  EXPECT_EQ(resolved(SettingsSheetText::backendLabel("other")),
            resolved(localized(ChatString::codex)));
}

TEST(TicketWorkProfileSheetState, TheBackendAndViewFixOnTheirFirstRead) {
  TicketWorkProfileSheetState state;
  // The first read stores the normalized name, and later arguments are ignored until selectBackend
  // is called.
  EXPECT_EQ(state.backend(" Claude "), "claude");
  EXPECT_EQ(state.backend("codex"), "claude");  // a rebuild does not move it
  EXPECT_EQ(state.view(), TicketWorkProfileView::aiMode);
  state.preview("fastest", "high");
  state.selectView(TicketWorkProfileView::ticketComplexity);
  // The preview outlives the change of view made just before.
  EXPECT_EQ(state.previewOf("fastest"), "high");
  // Choosing a value for a tier ends its preview, so the stored assignment is what shows from then
  // on.
  state.chosen("fastest");
  EXPECT_FALSE(state.previewOf("fastest"));
  state.preview("simple", "low");
  // Sets the backend outright: the unknown "other" becomes codex, and the "claude" passed to the
  // next read no longer matters. It also drops the open previews, which belonged to the former
  // backend.
  state.selectBackend("other");
  EXPECT_EQ(state.backend("claude"), "codex");
  EXPECT_FALSE(state.previewOf("simple"));
}

TEST(TicketWorkModelPicker, OptionsFollowTheCatalogAndMarkTheMatchingModel) {
  // The second id equals the first once its spaces are trimmed, so three models give two options.
  const std::vector<RivuModelOption> models{
      {.id = "gpt-5.6-terra", .displayName = "Terra"},
      {.id = " gpt-5.6-terra ", .displayName = "Terra again"},
      {.id = "gpt-5.6-sol", .displayName = "Sol", .aliases = std::vector<std::string>{"sol"}}};
  const TicketWorkModelPicker picker = TicketWorkModelPicker::catalog(models, false, "sol");
  ASSERT_EQ(picker.options.size(), 2u);
  // The selection was given as the alias "sol", and the picker reports the full id, so later
  // comparisons with option ids work.
  EXPECT_EQ(picker.selectedId, "gpt-5.6-sol");
  EXPECT_EQ(resolved(TicketWorkModelPicker::catalog({}, false, "").emptyText),
            "Available models have not loaded yet.");
  // The flag separates a failed load from a catalog that has not arrived; the list is empty in
  // both cases and cannot tell them apart.
  EXPECT_THAT(resolved(TicketWorkModelPicker::catalog({}, true, "").emptyText),
              ::testing::StartsWith("Trevix could not load"));
}

TEST(TicketWorkProfileText, TierSummariesShowTheRawModelAndDispatchLinesFollowTheBackends) {
  // The assignment belongs to one backend and one tier, so the same pair has to be passed below to
  // read it back.
  const RivuTicketWorkProfile profile = RivuTicketWorkProfile().withAssignment(
      RivuWorkTierAssignment{"gpt-5.6-terra", "high"}, "codex", "complex");
  EXPECT_EQ(TicketWorkProfileText::tierSummary("codex", profile, "complex"),
            "Complex: gpt-5.6-terra · High reasoning");
  EXPECT_EQ(resolved(TicketWorkProfileText::tierLabel("normal")), "Normal");
  // The false argument leaves the provider's name off the line; compare the final check of this
  // test, where the line begins with it.
  EXPECT_EQ(resolved(TicketWorkProfileText::dispatchSummary("codex", profile, false, "complex")),
            "gpt-5.6-terra · High reasoning");

  RivuWorkspaceSettings settings = RivuWorkspaceSettings::fromMap(Value::object());
  settings.ticketWorkProfile = profile;
  // Codex disabled leaves the Claude line and no header, as there is nothing to choose. A ticket
  // backend, trimmed and lowercased from " Codex ", narrows the lines to one but keeps the header,
  // since both backends are enabled. With neither set both lines show, Codex first, so an unset
  // switch counts as enabled.
  const struct {
    std::optional<bool> codexEnabled;
    std::optional<std::string> ticketBackend;
    bool showsHeader;
    std::vector<std::string> lines;
  } cases[] = {
      {false, std::nullopt, false, {"trevix-code-ticket-work-tier-dispatch-claude"}},
      {std::nullopt, " Codex ", true, {"trevix-code-ticket-work-tier-dispatch-codex"}},
      {std::nullopt,
       std::nullopt,
       true,
       {"trevix-code-ticket-work-tier-dispatch-codex", "trevix-code-ticket-work-tier-dispatch-claude"}},
  };
  for (const auto& c : cases) {
    settings.codexBackendEnabled = c.codexEnabled;
    const TicketWorkerProfileContent field =
        TicketWorkerProfileContent::of("Complex", c.ticketBackend, settings);
    EXPECT_EQ(field.tier, "complex");
    // Counts the tiers, not the stops of the AI mode slider, where stop 2 applies normal. The two
    // indices must not be swapped.
    EXPECT_EQ(field.tierIndex, 2);
    EXPECT_EQ(field.showsHeader, c.showsHeader);
    // Compares the keys and not the texts, so a change of wording leaves these cases alone while a
    // missing or reordered line fails.
    std::vector<std::string> keys;
    for (const auto& line : field.dispatchLines) keys.push_back(line.key);
    EXPECT_EQ(keys, c.lines);
  }
  // With both enabled the line names the provider.
  settings.codexBackendEnabled.reset();
  EXPECT_EQ(resolved(TicketWorkerProfileContent::of("complex", "codex", settings)
                         .dispatchLines.front()
                         .text),
            resolved(SettingsSheetText::backendLabel("codex")) + " · gpt-5.6-terra · High reasoning");
}

}  // namespace ai_mode_sheet_test
}  // namespace trevix::test

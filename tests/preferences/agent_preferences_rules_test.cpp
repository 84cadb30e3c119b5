// The agent preferences' plain rules, as tables: the usage reserve's nearest stop and its packing
// per backend read back as stored, the backend row's action and state, the selector's labels, the
// model tiers over model names, the stops' labels, the AI mode button's width and compact form, the
// stop and tier cards and the knob's halo.

#include "preferences/ai_mode/ai_mode_button_layout.h"
#include "preferences/ai_mode/model_options.h"
#include "preferences/ai_mode/performance_control_style.h"
#include "preferences/ai_mode/work_tier_card_rules.h"
#include "preferences/backends/agent_backend_setting_rules.h"
#include "shell/texts/app_string_resolver.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace trevix::test {
namespace agent_preferences_rules_test {

using Rules = AgentBackendSettingRules;
using ::testing::ElementsAre;
using Status = AgentBackendStatus;

// The expected texts in the tables are the ones a default AppStringResolver gives, so rewording
// one of the app's strings fails these tests although no rule changed.
std::string resolved(const StringValue& value) {
  return value.resolve(AppStringResolver());
}

TEST(AgentBackendSettingRules, TheNearestReserveStopTakesTheLowerOfTwo) {
  // A percentage halfway between two stops goes down: 15 lies 5 from both 10 and 20 and gives
  // "10", and 40 gives "30" rather than "50". 35 is no tie, as 30 is the nearer stop. Only a
  // missing percentage is "off": 0 goes up to "2". Past the last stop the result stays "50".
  const struct {
    std::optional<std::int64_t> percentage;
    const char* stop;
  } cases[] = {{std::nullopt, "off"},
               {15, "10"},
               {40, "30"},
               {1, "2"},
               {100, "50"},
               {0, "2"},
               {5, "5"},
               {26, "30"},
               {25, "20"},
               {35, "30"}};
  for (const auto& c : cases) {
    // The row without a percentage prints as -1, which no other row uses.
    EXPECT_EQ(Rules::nearestReserveStop(c.percentage), c.stop) << c.percentage.value_or(-1);
  }
}

// One stored number holds both reserves. Two equal values are stored plainly, so a plain 5 reads
// as 5 for each backend. Different values become 1'000'000 + Codex × 1'000 + Claude Rivu: 10 and 5
// give 1'010'005. A zero in either place reads back as off, and both off stores no number.
TEST(AgentBackendSettingRules, TheReservePacksPerBackendAndReadsBackAsStored) {
  using R = std::optional<std::int64_t>;
  // Each row changes one backend and reads both back, because an update must keep the other's
  // reserve. Setting Codex to 10 over a plain 5 leaves Claude Rivu at 5; switching Codex off in
  // 1'010'000 leaves neither, so the packed value is empty rather than 1'000'000.
  const struct {
    const char* name;
    R stored;
    const char* backend;
    R value;
    R packed;
    R codex;
    R claude;
  } cases[] = {
      {"Codex 10 beside Claude Rivu 5", 5, "codex", 10, 1'010'005, 10, 5},
      {"both 10", 1'010'000, "claude", 10, 10, 10, 10},
      {"both off", 1'010'000, "codex", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"Codex off beside Claude Rivu 5", 5, "codex", std::nullopt, 1'000'005, std::nullopt, 5},
      {"Codex 10, Claude Rivu off", std::nullopt, "codex", 10, 1'010'000, 10, std::nullopt},
      {"Claude Rivu in any case", std::nullopt, " Claude ", 20, 1'000'020, std::nullopt, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const R packed = Rules::updateReserve(c.stored, c.backend, c.value);
    EXPECT_EQ(packed, c.packed);
    EXPECT_EQ(Rules::reserveForBackend(packed, "codex"), c.codex);
    EXPECT_EQ(Rules::reserveForBackend(packed, "claude"), c.claude);
    // A stop is looked up from one backend's share, not from the packed number: 1'010'005 first
    // becomes 10 for Codex, then the stop "10".
    EXPECT_EQ(Rules::nearestReserveStop(Rules::reserveForBackend(packed, "codex")),
              Rules::nearestReserveStop(c.codex));
  }
  EXPECT_THAT(Rules::reserveStopList(), ElementsAre("off", "2", "5", "10", "20", "30", "50"));
  // The way back from a stop to a percentage: "off" is no value, not 0, which fits the packing,
  // where a missing value means off.
  EXPECT_EQ(Rules::stopPercentage("off"), std::nullopt);
  EXPECT_EQ(Rules::stopPercentage("20"), 20);
}

TEST(AgentBackendSettingRules, ARowOffersInstallOrSignInOnlyWhereItHelps) {
  const Status notInstalled = AgentBackendStatus::unavailable("codex");
  const Status signedOut{"codex", true, false, {}};
  const Status ready = AgentBackendStatus::ready("codex");
  // The four flags stand in the order manageable, busy, installing, attempted. A missing status
  // offers nothing unless an install is running. "Another backend busy" passes the same flags as
  // "not installed": a row's rules are told only of its own backend, so its button stays enabled.
  const struct {
    const char* name;
    std::optional<Status> status;
    bool manageable, busy, installing, attempted;
    AgentBackendAction action;
    const char* label;
    bool enabled;
  } cases[] = {
      {"ready", ready, true, false, false, false, AgentBackendAction::none, "", false},
      {"no status, not installing", std::nullopt, true, false, false, false,
       AgentBackendAction::none, "", false},
      {"not installed", notInstalled, true, false, false, false, AgentBackendAction::install,
       "Install", true},
      {"installing", notInstalled, true, true, true, false, AgentBackendAction::install,
       "Installing", false},
      {"installing without a status", std::nullopt, true, true, true, false,
       AgentBackendAction::install, "Installing", false},
      {"another backend busy", notInstalled, true, false, false, false, AgentBackendAction::install,
       "Install", true},
      {"signed out", signedOut, true, false, false, false, AgentBackendAction::connect, "Connect",
       true},
      {"signed out after an attempt", signedOut, true, true, false, true,
       AgentBackendAction::connect, "Retry", true},
      {"not this machine's", notInstalled, false, false, false, false, AgentBackendAction::none, "",
       false},
  };
  // Busy alone does not disable the button. A running install shows a disabled "Installing", but a
  // signed-out backend that is busy after an attempt keeps an enabled "Retry", so a sign-in still
  // waiting for its code can be started again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AgentBackendRowContent row = Rules::row({.backend = "codex",
                                                   .status = c.status,
                                                   .isManageable = c.manageable,
                                                   .isBusy = c.busy,
                                                   .isInstalling = c.installing,
                                                   .signInAttempted = c.attempted});
    EXPECT_EQ(row.action, c.action);
    // For a row without an action the label and the enabled flag are not compared; the empty text
    // and false in those table rows only fill the fields.
    if (c.action != AgentBackendAction::none) {
      EXPECT_EQ(resolved(row.actionLabel), c.label);
      EXPECT_EQ(row.actionEnabled, c.enabled);
    }
    EXPECT_EQ(row.displayName, "Codex");
  }
  EXPECT_EQ(Rules::displayName("claude"), "Claude Rivu");
}

TEST(AgentBackendSettingRules, TheStatusLabelAndTheInstallNoticeNameTheState) {
  // "Checking…" shows only while no status is known. Once there is one it stays visible during a
  // new check, as in the row that is checking and still reads "Not installed". The dot follows the
  // same split: a missing status has none, even where the text is the same.
  const struct {
    std::optional<Status> status;
    bool checking;
    bool dot;
    const char* text;
  } cases[] = {
      {std::nullopt, true, false, "Checking…"},
      {std::nullopt, false, false, "Not installed"},
      {AgentBackendStatus::unavailable("claude"), true, true, "Not installed"},
      {Status{"claude", true, false, {}}, false, true, "Not connected"},
      {AgentBackendStatus::ready("claude"), false, true, "Ready"},
  };
  for (const auto& c : cases) {
    const AgentBackendStatusLabel label = Rules::statusLabel(c.status, c.checking);
    EXPECT_EQ(label.hasDot, c.dot) << c.text;
    EXPECT_EQ(resolved(label.text), c.text);
    EXPECT_EQ(label.ready, c.status && c.status->isReady());
  }
  // Only the opening words are compared, so the advice after them can change without touching the
  // test.
  EXPECT_THAT(resolved(Rules::installNotice(AgentBackendInstallFailure::downloadFailed)),
              ::testing::StartsWith("Could not download"));
  EXPECT_THAT(resolved(Rules::installNotice(AgentBackendInstallFailure::timedOut)),
              ::testing::StartsWith("Installation took too long"));
  EXPECT_THAT(resolved(Rules::installNotice(AgentBackendInstallFailure::verificationFailed)),
              ::testing::StartsWith("The installed app could not start"));
}

TEST(AgentBackendSettingRules, SelectorLabelsPositionsAndTheBackendChoice) {
  // A number gets a percent sign, while the other options are capitalised word by word at the
  // hyphen. "off" and "xhigh" don't follow from their spelling: they become "None" and "Extra
  // High". An empty option stays empty.
  for (const auto& [option, label] :
       std::vector<std::pair<std::string, std::string>>{{"2", "2%"},
                                                        {"off", "None"},
                                                        {"extra-high", "Extra High"},
                                                        {"xhigh", "Extra High"},
                                                        {"ultra", "Ultra"},
                                                        {"medium", "Medium"},
                                                        {"max", "Max"},
                                                        {"", ""}}) {
    EXPECT_EQ(Rules::formatLabel(option), label) << option;
  }
  const std::vector<std::string> efforts{"low", "medium", "high"};
  // An unknown or missing option selects the first entry, so a selector with options has a
  // position to show. With an empty list the result is -1, which a caller must not use as an
  // index.
  EXPECT_EQ(Rules::selectorIndex(efforts, "high"), 2);
  EXPECT_EQ(Rules::selectorIndex(efforts, "max"), 0);
  EXPECT_EQ(Rules::selectorIndex(efforts, std::nullopt), 0);
  EXPECT_EQ(Rules::selectorIndex({}, "low"), -1);
  // The backend is matched without regard to case or outer spaces, and an unknown one falls back
  // to "codex". With the flag set, a missing backend gives "auto" instead.
  EXPECT_EQ(Rules::toggleValue(" Claude ", false), "claude");
  EXPECT_EQ(Rules::toggleValue("other", false), "codex");
  EXPECT_EQ(Rules::toggleValue(std::nullopt, true), "auto");
}

// Without a name the display name is empty, so those rows are judged by the id alone.
RivuModelOption model(std::string id, std::string name = "") {
  return RivuModelOption{.id = std::move(id), .displayName = std::move(name)};
}

std::vector<std::string> idsOf(const std::vector<RivuModelOption>& options) {
  std::vector<std::string> ids;
  for (const RivuModelOption& option : options) ids.push_back(option.id);
  return ids;
}

TEST(ModelOptions, TiersAreFamilyWordsOfTheModelsNames) {
  // A family word counts only as a whole word: "console" contains "sol" and "sonnets" contains
  // "sonnet", yet neither has a tier. Case is ignored, and the display name is read too, which is
  // how "x" becomes simple through "Claude Haiku". With both "opus" and "sonnet" the result is
  // complex. "gpt-5.5" is simple although it holds no family word.
  const struct {
    RivuModelOption option;
    const char* tier;
  } cases[] = {
      {model("gpt-5.6-luna"), "simple"},
      {model("gpt-5.6-terra"), "normal"},
      {model("gpt-5.6-sol"), "complex"},
      {model("gpt-5.4-mini"), ""},
      {model("x", "Claude Haiku"), "simple"},
      {model("gpt-5.5"), "simple"},
      {model("claude-fable-5"), ""},
      {model("console"), ""},
      {model("sonnets"), ""},
      {model("opus-sonnet"), "complex"},
      {model("SONNET 4"), "normal"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ModelOptions::modelTier(c.option), c.tier) << c.option.id;
  }
  // A complex model has strength 3. A name with none of the family words gets 4, a number beyond
  // the tiers, not 0.
  EXPECT_EQ(ModelOptions::modelStrength(model("gpt-5.6-sol")), 3);
  EXPECT_EQ(ModelOptions::modelStrength(model("mini")), 4);
  // The label comes from the tier, not from the display name: "Terra" shows as "Normal". A model
  // without a tier has an empty label.
  EXPECT_EQ(ModelOptions::modelLabel(model("gpt-5.6-terra", "Terra")), "Normal");
  EXPECT_EQ(ModelOptions::modelLabel(model("gpt-5.4-mini")), "");
}

TEST(ModelOptions, TheComposerOffersTheCatalogsLastModelOfEachTier) {
  // The catalog's order does not decide the order offered: sol comes first here and ends up last,
  // since the result runs from simple to complex. The mini has no tier and is left out.
  EXPECT_THAT(idsOf(ModelOptions::composerModels({model("gpt-5.6-sol"), model("gpt-5.4-mini"),
                                                  model("gpt-5.6-terra"), model("gpt-5.6-luna")})),
              ElementsAre("gpt-5.6-luna", "gpt-5.6-terra", "gpt-5.6-sol"));
  // Both models are normal, so only the one listed later remains.
  EXPECT_THAT(idsOf(ModelOptions::composerModels(
                  {model("claude-sonnet-4", "Sonnet 4"), model("claude-sonnet-5", "Sonnet 5")})),
              ElementsAre("claude-sonnet-5"));
  // The result can be empty even when the catalog is not, as with a single model that has no tier.
  EXPECT_TRUE(ModelOptions::composerModels({}).empty());
  EXPECT_TRUE(ModelOptions::composerModels({model("gpt-5.4-mini")}).empty());
  // Equal strength and label keep their order.
  EXPECT_THAT(idsOf(ModelOptions::orderedModels(
                  {model("b", "Beta"), model("a", "Alpha"), model("c", "Alpha")})),
              ElementsAre("a", "c", "b"));
}

TEST(PerformanceControlStyle, EveryStopHasItsTextAndAnyOtherKeyIsAnError) {
  for (const auto& [key, text] :
       std::vector<std::pair<std::string, std::string>>{{"simple", "Simple"},
                                                        {"normal", "Normal"},
                                                        {"complex", "Complex"},
                                                        {"fastest", "Fastest"},
                                                        {"faster", "Faster"},
                                                        {"balanced", "Balanced"},
                                                        {"smarter", "Smarter"},
                                                        {"smartest", "Smartest"}}) {
    EXPECT_EQ(resolved(PerformanceControlStyle::labelReference(key)), text);
  }
  // "ultra" is a reasoning effort with a label of its own in formatLabel, but not a stop. The call
  // sits in a lambda so that the matcher runs it and catches the error.
  EXPECT_THAT([] { PerformanceControlStyle::labelReference("ultra"); },
              ThrowsCode("invalid_argument"));
  EXPECT_EQ(AiModeSelection::performanceKey("Balanced"), "balanced");
  // An empty key falls back to "balanced" here, where labelReference reports an unknown key as an
  // error.
  EXPECT_EQ(AiModeSelection::performanceKey(""), "balanced");
  EXPECT_EQ(AiModeSelection::performanceKey("smarter"), "smarter");
  // The button's label must not fail on an unknown key, so "ultra" reads "Balanced". A text given
  // as the second argument wins over the stop: "Complex" shows although the key is "fastest".
  EXPECT_EQ(resolved(AiModeButtonLayout::label("ultra", std::nullopt)), "Balanced");
  EXPECT_EQ(resolved(AiModeButtonLayout::label("fastest", std::string("Complex"))), "Complex");
}

TEST(AiModeButtonLayout, TheFullButtonNeedsItsPartsAndOtherwiseCollapses) {
  using L = AiModeButtonLayout;
  // A label 60 wide needs 79 with every flag off and 144 with all of them on, so the optional
  // parts add 65 together.
  EXPECT_DOUBLE_EQ(L::expandedWidth(60, false, false, false), 60 + 2 + 17);
  EXPECT_DOUBLE_EQ(L::expandedWidth(60, true, true, true), 60 + 19 + 30 + 17 + 18);
  const double needed = L::expandedWidth(60, true, true, false);
  // The full button stays when the room equals its needed width exactly; one unit less collapses
  // it.
  EXPECT_TRUE(L::showsCompact(needed - 1, needed));
  EXPECT_FALSE(L::showsCompact(needed, needed));
  // The order of precedence is warning, then mark, then the tune icon when neither applies: with
  // both flags set the warning hides the mark.
  EXPECT_EQ(L::compactIcon(true, true), AiModeCompactIcon::warning);
  EXPECT_EQ(L::compactIcon(false, true), AiModeCompactIcon::mark);
  EXPECT_EQ(L::compactIcon(false, false), AiModeCompactIcon::tune);
}

TEST(WorkTierCardRules, ACardShowsTheSavedChoiceOrTheDefaultAndWhetherItIsOffered) {
  // withAssignment returns a changed profile and leaves its source alone, so this one stays empty
  // for the later cards.
  const RivuTicketWorkProfile empty;
  // An assignment with a model but no reasoning is incomplete, so the card falls back to the
  // default. The saved model equals the default one here, which leaves usingDefault and the medium
  // reasoning to show the fallback.
  const RivuTicketWorkProfile halfSaved =
      empty.withAssignment(RivuWorkTierAssignment{"gpt-5.6-sol", ""}, "codex", "smarter");
  const RivuTicketWorkProfile maxOnCodex =
      empty.withAssignment(RivuWorkTierAssignment{"gpt-5.6-sol", "max"}, "codex", "smartest");
  const std::vector<RivuModelOption> catalog{model("gpt-5.6-sol", "Sol"),
                                             model("gpt-5.6-luna", "Luna")};

  // Nothing complete saved: the stop's default.
  WorkTierCardContent card = WorkTierCardRules::aiModeStop("smarter", "codex", halfSaved, {}, {});
  EXPECT_TRUE(card.usingDefault);
  EXPECT_EQ(card.shown, (RivuWorkTierAssignment{"gpt-5.6-sol", "medium"}));
  // With an empty catalog there is no display name to find, so the summary shows the model's id;
  // with the catalog below, the same model reads "Sol".
  EXPECT_EQ(card.summary, "gpt-5.6-sol · Medium reasoning");
  // An empty catalog does not make a model count as missing. Against the filled catalog further
  // down, the absent haiku is not offered.
  EXPECT_TRUE(card.offered);
  EXPECT_EQ(card.key, "trevix-code-ai-mode-stop-codex-smarter");
  EXPECT_EQ(card.resetKey, "trevix-code-ai-mode-stop-reset-codex-smarter");
  EXPECT_EQ(resolved(card.title), "Smarter");

  // A reasoning Codex does not offer: the slider starts at the first effort, the card says so,
  // the summary keeps the saved text.
  card = WorkTierCardRules::aiModeStop("smartest", "codex", maxOnCodex, catalog, {});
  EXPECT_FALSE(card.usingDefault);
  EXPECT_FALSE(card.offered);
  EXPECT_EQ(card.reasoningIndex, 0);
  EXPECT_EQ(card.summary, "Sol · Max reasoning");
  EXPECT_THAT(card.efforts, ElementsAre("low", "medium", "high", "xhigh", "ultra"));

  // A dragged reasoning shows in its place, and the model out of the catalog is not offered.
  card = WorkTierCardRules::aiModeStop("fastest", "claude", empty, catalog, "high");
  EXPECT_EQ(card.shown, (RivuWorkTierAssignment{"haiku", "high"}));
  // The drag changes only what is shown: resolved still holds the default "low", while shown and
  // the slider's index already follow "high".
  EXPECT_EQ(card.resolved.reasoning, "low");
  EXPECT_EQ(card.reasoningIndex, 2);
  EXPECT_FALSE(card.offered);

  // A tier's card: its tier first in the summary.
  card = WorkTierCardRules::ticketTier("complex", "claude", empty, {}, {});
  EXPECT_EQ(card.key, "trevix-code-ticket-work-tier-claude-complex");
  EXPECT_EQ(card.summary, "Complex: opus · High reasoning");

  // The ladder opens one card at a time.
  EXPECT_EQ(WorkTierCardRules::toggled(std::nullopt, "faster"), "faster");
  EXPECT_EQ(WorkTierCardRules::toggled(std::string("faster"), "faster"), std::nullopt);
  EXPECT_EQ(WorkTierCardRules::toggled(std::string("faster"), "balanced"), "balanced");
}

TEST(PerformanceControlStyle, TheKnobsHaloTurnsNearTheCentreStopAndFadesOverOneStop) {
  using S = PerformanceControlStyle;
  // The strength is 1 minus the distance to the centre stop, never below 0: with the centre at 2,
  // position 2.75 gives 0.25, and a full stop away on either side gives 0.
  for (const auto& [position, strength] : std::vector<std::pair<double, double>>{
           {2, 1}, {1.5, 0.5}, {1, 0}, {3, 0}, {2.75, 0.25}, {0, 0}}) {
    EXPECT_DOUBLE_EQ(S::haloStrength(position, 2), strength) << position;
  }
  EXPECT_TRUE(S::balancedKnobShadows(true, 0.3, 0).empty());
  const std::vector<PerformanceKnobShadow> light = S::balancedKnobShadows(true, 0, 1);
  // An assertion that stops the test, because the lines after it index into the list.
  ASSERT_EQ(light.size(), 6u);
  // The opacity is in the top byte: 0.75 × 255 is about 191, or 0xBF.
  EXPECT_EQ(light[0].argb, 0xBFAB84FFu);  // 0.75 opacity
  EXPECT_DOUBLE_EQ(light[0].dx, 4.5);
  EXPECT_NEAR(light[0].dy, 0, 1e-9);
  EXPECT_DOUBLE_EQ(light[0].blur, 20);
  EXPECT_DOUBLE_EQ(light[0].spread, 0.5);
  // The second argument is a share of a full turn. At 0 the first shadow lies to the right (dx
  // 4.5, dy 0); at 0.25 it has moved a quarter turn, to dx 0 and dy 3. The coordinate that should
  // be zero is compared with a tolerance because a computed rotation may leave a rounding
  // remainder.
  const std::vector<PerformanceKnobShadow> dark = S::balancedKnobShadows(false, 0.25, 0.5);
  // The shift leaves only the opacity byte: strength 0.5 halves 0.85 to 0.425, and 0.425 × 255 is
  // about 108, or 0x6C.
  EXPECT_EQ(dark[0].argb >> 24, 0x6Cu);  // 0.85 × 0.5
  EXPECT_NEAR(dark[0].dx, 0, 1e-9);
  EXPECT_DOUBLE_EQ(dark[0].dy, 3);
  EXPECT_EQ(S::highlightOf(1, 2), PerformanceHighlight::beforeCentre);
  EXPECT_EQ(S::highlightOf(2, 2), PerformanceHighlight::centre);
  EXPECT_EQ(S::highlightOf(4, 2), PerformanceHighlight::afterCentre);
}

}  // namespace agent_preferences_rules_test
}  // namespace trevix::test

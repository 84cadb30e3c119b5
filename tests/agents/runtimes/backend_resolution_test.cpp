/*
 * Pins down how effort words, model names and tiers map between the "claude" and "codex" backends,
 * and how a saved profile or a list of model options changes the result. The calls are static
 * lookups that share no state, so the tests can run in any order. Expected models and efforts are
 * written out as literals, so changing a default in the catalog means changing the tables here as
 * well.
 */
#include "agents/runtimes/backend_resolution.h"
#include "agents/runtimes/ticket_work_catalog.h"
#include "models/rivu_model_option.h"

#include <gtest/gtest.h>

namespace trevix {
namespace {

RivuModelOption option(std::string id, std::string displayName = "") {
  return RivuModelOption{.id = std::move(id), .displayName = std::move(displayName)};
}

// Model and effort are weighed together, and the model counts for more. "low" with "haiku" lands
// on preset 0, yet "low" with "gpt-5.4-mini" lands on 2, because being one tier off costs more
// than being one level off.
TEST(BackendResolutionTest, NearestPresetWeighsTierFourTimesTheLevel) {
  struct Case {
    const char* effort;
    const char* model;
    int preset;
  };
  // An empty effort with an unknown model is valid input and gets the middle preset, 2.
  const Case cases[] = {
      {"high", "opus", 3},          {"xhigh", "gpt-5.6-sol", 3}, {"low", "haiku", 0},
      {"max", "claude-fable-5", 4}, {"", "mystery-model", 2},    {"low", "gpt-5.4-mini", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BackendResolution::nearestPerformancePreset(c.effort, c.model), c.preset)
        << c.effort << " " << c.model;
  }
}

TEST(BackendResolutionTest, EffortsAndModelsTranslateBetweenBackends) {
  struct Case {
    const char* input;
    const char* backend;
    const char* effort;
  };
  // The strongest effort is "ultra" on codex and "max" on claude, so each turns into the other.
  // Words between or below the shared levels are pulled to the nearest one: "extra-high" becomes
  // "high" and "minimal" becomes "low". An unknown word is only trimmed, with its case kept, so "
  // Turbo " gives "Turbo".
  const Case efforts[] = {
      {"max", "codex", "ultra"},       {"ultra", "claude", "max"},
      {"extra-high", "codex", "high"}, {"extra-high", "claude", "high"},
      {"minimal", "codex", "low"},     {" Turbo ", "codex", "Turbo"},
  };
  for (const auto& c : efforts) {
    EXPECT_EQ(BackendResolution::conversationReasoningEffort(c.input, c.backend), c.effort)
        << c.input;
  }
  // The same stored word gives "medium" as a level but "high" as a conversation effort, so the two
  // functions cannot stand in for one another.
  EXPECT_EQ(BackendResolution::levelForStoredEffort("extra_high"), "medium");
  EXPECT_EQ(BackendResolution::conversationReasoningEffort("extra_high", "codex"), "high");
  // A model of the other backend is swapped for its counterpart, as "opus" becomes "gpt-5.6-sol"
  // on codex. A name that neither side knows is passed on, trimmed.
  EXPECT_EQ(BackendResolution::vendorModel("gpt-5.6-terra", "claude"), "sonnet");
  EXPECT_EQ(BackendResolution::vendorModel(" my-model ", "codex"), "my-model");
  EXPECT_EQ(BackendResolution::vendorModel("utility", "claude"), "haiku");
  EXPECT_EQ(BackendResolution::vendorModel("opus", "codex"), "gpt-5.6-sol");
  // The "sol" part decides the tier here; the "mini" suffix does not lower it.
  EXPECT_EQ(BackendResolution::tierForVendorModel("sol-mini"), "complex");
}

// An empty tier becomes "complex", not the cheapest one, so a caller that leaves the tier out gets
// the top row of the tier table in the next test.
TEST(TicketWorkCatalogTest, NormalisedTiersAreOnlyThree) {
  EXPECT_EQ(TicketWorkCatalog::normalizedTier("best"), "complex");
  EXPECT_EQ(TicketWorkCatalog::normalizedTier("claude-fable-5"), "complex");
  EXPECT_EQ(TicketWorkCatalog::normalizedTier("model-5.5"), "simple");
  EXPECT_EQ(TicketWorkCatalog::normalizedTier(""), "complex");
  EXPECT_EQ(TicketWorkCatalog::normalizedTier("Normal"), "normal");
}

TEST(TicketWorkCatalogTest, DefaultStopsAndTicketTiersPerBackend) {
  struct Case {
    const char* key;
    const char* claudeModel;
    const char* claudeEffort;
    const char* codexModel;
    const char* codexEffort;
  };
  // An unknown stop does not fail: it resolves to the same pair as "fastest".
  const Case stops[] = {
      {"fastest", "haiku", "low", "gpt-5.6-luna", "low"},
      {"faster", "haiku", "high", "gpt-5.6-luna", "high"},
      {"balanced", "sonnet", "medium", "gpt-5.6-terra", "medium"},
      {"smarter", "opus", "medium", "gpt-5.6-sol", "medium"},
      {"smartest", "claude-fable-5", "max", "gpt-5.6-sol", "ultra"},
      {"unknown", "haiku", "low", "gpt-5.6-luna", "low"},
  };
  // With nothing saved in the profile, each lookup below has to come from the built-in defaults.
  const RivuTicketWorkProfile empty;
  for (const auto& c : stops) {
    EXPECT_EQ(TicketWorkCatalog::resolveAiModeStop("claude", empty, c.key),
              (RivuWorkTierAssignment{c.claudeModel, c.claudeEffort}))
        << c.key;
    // The spaces and capitals in " CODEX " check that the backend name is normalised before the
    // lookup.
    EXPECT_EQ(TicketWorkCatalog::resolveAiModeStop(" CODEX ", empty, c.key),
              (RivuWorkTierAssignment{c.codexModel, c.codexEffort}))
        << c.key;
  }
  // Tiers and stops are separate scales. "complex" runs opus at "high", while the stop "smarter"
  // runs the same model at "medium".
  const Case tiers[] = {
      {"simple", "haiku", "low", "gpt-5.6-luna", "low"},
      {"normal", "sonnet", "medium", "gpt-5.6-terra", "medium"},
      {"complex", "opus", "high", "gpt-5.6-sol", "high"},
  };
  for (const auto& c : tiers) {
    EXPECT_EQ(TicketWorkCatalog::resolve("claude", empty, c.key),
              (RivuWorkTierAssignment{c.claudeModel, c.claudeEffort}));
    EXPECT_EQ(TicketWorkCatalog::resolve("codex", empty, c.key),
              (RivuWorkTierAssignment{c.codexModel, c.codexEffort}));
  }
}

TEST(TicketWorkCatalogTest, SavedAssignmentsWinOnlyWhenComplete) {
  const RivuTicketWorkProfile profile = RivuTicketWorkProfile::fromMap(
      Value{{"claude",
             {{"balanced", {{"model", "opus"}, {"reasoning", " "}}},
              {"smarter", {{"model", "sonnet"}, {"reasoning", "high"}}}}},
            {"codex", {{"fastest", {{"model", "gpt-x"}, {"reasoning", "low"}}}}}});
  // The saved entry names opus but its reasoning is blank, so it is dropped as a whole. The answer
  // is the default pair, sonnet at "medium", and not opus with a borrowed effort.
  EXPECT_EQ(TicketWorkCatalog::resolveAiModeStop("claude", profile, "balanced"),
            (RivuWorkTierAssignment{"sonnet", "medium"}));
  EXPECT_EQ(TicketWorkCatalog::resolveAiModeStop("claude", profile, "smarter"),
            (RivuWorkTierAssignment{"sonnet", "high"}));
  // "gpt-x" at "low" is saved under codex only, yet asking for "claude" finds it: the search goes
  // beyond the named backend.
  EXPECT_EQ(TicketWorkCatalog::savedAiModeStop("claude", "gpt-x", "low", profile), "fastest");
  EXPECT_EQ(TicketWorkCatalog::savedAiModeStop("claude", "sonnet", "high", profile), "smarter");
  // This pair equals the stored text of the "balanced" entry, but a blank reasoning is never a
  // match.
  EXPECT_FALSE(TicketWorkCatalog::savedAiModeStop("claude", "opus", " ", profile).has_value());
}

TEST(TicketWorkCatalogTest, ModelListsLabelsAndOffers) {
  const std::vector<RivuModelOption> options{option(" opus "), option("haiku"), option("opus"),
                                             option(""), option("gpt-5.6-terra", "GPT Terra")};
  // Identifiers are trimmed, blanks dropped and duplicates merged. The result follows neither
  // first nor last appearance: it runs from the simple model through the normal one to the complex
  // one.
  EXPECT_EQ(TicketWorkCatalog::modelsFor(options),
            (std::vector<std::string>{"haiku", "gpt-5.6-terra", "opus"}));
  EXPECT_EQ(TicketWorkCatalog::modelLabel(" GPT-5.6-TERRA ", options), "GPT Terra");
  EXPECT_EQ(TicketWorkCatalog::modelLabel("other", options), "other");
  EXPECT_EQ(TicketWorkCatalog::reasoningLabel(" XHIGH "), "Extra high");
  EXPECT_EQ(TicketWorkCatalog::reasoningLabel(" Turbo "), "Turbo");
  // For claude, the model must be among the options and the effort among the four listed at the
  // end of this test. That rules out "xhigh" and also "sonnet", which the options lack. The codex
  // call passes no options at all, and its unlisted model is still offered.
  EXPECT_TRUE(TicketWorkCatalog::offersAssignment({"haiku", "max"}, "claude", options));
  EXPECT_FALSE(TicketWorkCatalog::offersAssignment({"haiku", "xhigh"}, "claude", options));
  EXPECT_FALSE(TicketWorkCatalog::offersAssignment({"sonnet", "low"}, "claude", options));
  EXPECT_TRUE(TicketWorkCatalog::offersAssignment({"anything", "ultra"}, "codex", {}));
  EXPECT_EQ(TicketWorkCatalog::catalogModelId("GPT-5.6-TERRA", options), "gpt-5.6-terra");
  EXPECT_EQ(TicketWorkCatalog::reasoningEffortsFor("Claude"),
            (std::vector<std::string>{"low", "medium", "high", "max"}));
}

}  // namespace
}  // namespace trevix

/*
 * Builds the content of one card from a saved assignment, the default that stands in for it and
 * the backend's model catalog. Both builders look up the saved and the resolved assignment under
 * the same key and hand them to a shared helper, which derives the view keys, the summary and the
 * slider position. Nothing is kept between calls, so a card has to be built again when the
 * profile, the catalog or the dragged reasoning changes.
 */
#include "preferences/ai_mode/work_tier_card_rules.h"

#include "agents/runtimes/ticket_work_catalog.h"
#include "preferences/ai_mode/performance_control_style.h"
#include "shell/texts/app_string_resolver.h"
#include "shell/texts/string_templates.h"
#include "shell/texts/user_texts.h"

#include <algorithm>

namespace trevix {

namespace {

// Keys "<stem>-<backend>-<id>" and "<stem>-<part>-<backend>-<id>".
WorkTierCardContent workTierCard(std::string_view stem, std::string_view id, StringValue title,
                                 const std::optional<RivuWorkTierAssignment>& saved,
                                 RivuWorkTierAssignment resolved, std::string_view backend,
                                 const std::vector<RivuModelOption>& catalog,
                                 const std::optional<std::string>& previewReasoning) {
  // For the stem trevix-code-ticket-work-tier, backend codex and id simple, the card's key ends in
  // -codex-simple and its reset button's in -reset-codex-simple, so the same tier on two backends
  // gets two keys.
  const std::string suffix = "-" + std::string(backend) + "-" + std::string(id);
  const auto part = [&](std::string_view name) {
    return std::string(stem) + "-" + std::string(name) + suffix;
  };
  WorkTierCardContent card{.id = std::string(id),
                           .key = std::string(stem) + suffix,
                           .resetKey = part("reset"),
                           .unavailableKey = part("unavailable"),
                           .modelKey = part("model"),
                           .reasoningKey = part("reasoning"),
                           .title = std::move(title)};
  card.usingDefault = !saved || !saved->isComplete();
  // Copied before the move below takes the value away. A preview then changes just the shown copy,
  // and the card's resolved field keeps the reasoning from before the drag.
  card.shown = resolved;
  if (previewReasoning) card.shown.reasoning = *previewReasoning;
  card.resolved = std::move(resolved);
  // Checked against what is shown, preview included, so the answer can change while the reasoning
  // is dragged.
  card.offered = TicketWorkCatalog::offersAssignment(card.shown, backend, catalog);
  card.modelLabel = TicketWorkCatalog::modelLabel(card.shown.model, catalog);
  card.summary = StringTemplates::interpolate(
      "{model} · {reasoning} reasoning",
      {{"model", card.modelLabel},
       {"reasoning", TicketWorkCatalog::reasoningLabel(card.shown.reasoning)}});
  card.efforts = TicketWorkCatalog::reasoningEffortsFor(backend);
  // With efforts low, medium and high, a shown high gives 2. A reasoning outside the list gives 0
  // although the summary still names it, so the index alone does not tell what is chosen.
  const auto found = std::find(card.efforts.begin(), card.efforts.end(), card.shown.reasoning);
  card.reasoningIndex =
      found == card.efforts.end() ? 0 : static_cast<int>(found - card.efforts.begin());
  return card;
}

StringValue workTierLabel(std::string_view tier) {
  if (tier == "simple") return localized(SettingsString::ticketWorkProfileTierSimple);
  if (tier == "complex") return localized(SettingsString::ticketWorkProfileTierComplex);
  return localized(SettingsString::ticketWorkProfileTierNormal);
}

}  // namespace

WorkTierCardContent WorkTierCardRules::aiModeStop(
    std::string_view stopKey, std::string_view backend, const RivuTicketWorkProfile& profile,
    const std::vector<RivuModelOption>& catalog,
    const std::optional<std::string>& previewReasoning) {
  // The saved assignment stands as saved: the default is not fitted to the catalog, so a choice
  // the backend no longer offers shows as such.
  return workTierCard("trevix-code-ai-mode-stop", stopKey,
                      PerformanceControlStyle::labelReference(stopKey),
                      profile.assignmentFor(backend, stopKey),
                      TicketWorkCatalog::resolveAiModeStop(backend, profile, stopKey), backend,
                      catalog, previewReasoning);
}

WorkTierCardContent WorkTierCardRules::ticketTier(
    std::string_view tier, std::string_view backend, const RivuTicketWorkProfile& profile,
    const std::vector<RivuModelOption>& catalog,
    const std::optional<std::string>& previewReasoning) {
  WorkTierCardContent card = workTierCard("trevix-code-ticket-work-tier", tier, workTierLabel(tier),
                                          profile.assignmentFor(backend, tier),
                                          TicketWorkCatalog::resolve(backend, profile, tier),
                                          backend, catalog, previewReasoning);
  // The helper's summary is read before the result replaces it. A summary is a plain string, so
  // the tier's name is turned into text here, while the title stays a StringValue.
  card.summary = StringTemplates::interpolate(
      "{tier}: {summary}",
      {{"tier", workTierLabel(tier).resolve(AppStringResolver())}, {"summary", card.summary}});
  return card;
}

std::optional<std::string> WorkTierCardRules::toggled(const std::optional<std::string>& expanded,
                                                      std::string_view stop) {
  // An empty expanded value equals no stop, so the first tap opens one. Tapping another stop
  // replaces the open one, which keeps at most one card expanded.
  if (expanded == stop) return std::nullopt;
  return std::string(stop);
}

}  // namespace trevix

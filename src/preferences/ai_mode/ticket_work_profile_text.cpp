/*
 * Words a ticket tier's assignment as text and gathers the content of a worker profile card. The
 * tier and profile are first resolved to a model and a reasoning level, whose labels then fill a
 * template. The card's content normalises the tier, finds the enabled backends, narrows them to
 * the worker's own where it can, and writes one dispatch line for each that remains.
 */
#include "preferences/ai_mode/ticket_work_profile_text.h"

#include "agents/runtimes/agent_backend.h"
#include "agents/runtimes/ticket_work_catalog.h"
#include "base/text.h"
#include "preferences/ai_mode/settings_sheet_text.h"
#include "shell/texts/app_string_resolver.h"
#include "shell/texts/string_templates.h"
#include "shell/texts/user_texts.h"

namespace trevix {

StringValue TicketWorkProfileText::tierLabel(const std::string& tier) {
  const std::string normalized = TicketWorkCatalog::normalizedTier(tier);
  if (normalized == "simple") return localized(SettingsString::ticketWorkProfileTierSimple);
  if (normalized == "complex") return localized(SettingsString::ticketWorkProfileTierComplex);
  // Any tier that is neither simple nor complex after normalising gets the normal label.
  return localized(SettingsString::ticketWorkProfileTierNormal);
}

std::string TicketWorkProfileText::tierSummary(const std::string& backend,
                                               const RivuTicketWorkProfile& profile,
                                               const std::string& tier) {
  const RivuWorkTierAssignment assignment = TicketWorkCatalog::resolve(backend, profile, tier);
  StringParams params;
  // The label is resolved to plain text here because this summary is returned as a finished
  // string, unlike the dispatch summary, which stays a localized value.
  params.set("tier", tierLabel(tier).resolve(AppStringResolver()));
  params.set("model", TicketWorkCatalog::modelLabel(assignment.model));
  params.set("reasoning", TicketWorkCatalog::reasoningLabel(assignment.reasoning));
  return StringTemplates::interpolate("{tier}: {model} · {reasoning} reasoning", params);
}

StringValue TicketWorkProfileText::dispatchSummary(const std::string& backend,
                                                   const RivuTicketWorkProfile& profile,
                                                   bool withProvider, const std::string& tier) {
  const RivuWorkTierAssignment assignment = TicketWorkCatalog::resolve(backend, profile, tier);
  StringParams params;
  params.set("provider", SettingsSheetText::backendLabel(backend));
  params.set("model", TicketWorkCatalog::modelLabel(assignment.model));
  params.set("reasoning", TicketWorkCatalog::reasoningLabel(assignment.reasoning));
  // The provider parameter is set in both cases; the flag just picks the template.
  return localized(withProvider ? SettingsString::ticketWorkProviderDispatchSummary
                                : SettingsString::ticketWorkDispatchSummary,
                   std::move(params));
}

TicketWorkerProfileContent TicketWorkerProfileContent::of(
    const std::string& tier, const std::optional<std::string>& backend,
    const RivuWorkspaceSettings& settings) {
  TicketWorkerProfileContent content;
  content.tier = TicketWorkCatalog::normalizedTier(tier);
  // Simple is 0, normal 1 and complex 2; anything else also falls to 1.
  content.tierIndex = content.tier == "simple" ? 0 : content.tier == "complex" ? 2 : 1;
  std::vector<std::string> enabled;
  // This order, Codex before Claude, is also the order of the dispatch lines.
  for (const char* candidate : {AgentBackend::kCodex, AgentBackend::kClaude}) {
    if (settings.backendEnabled(candidate)) enabled.emplace_back(candidate);
  }
  // A single enabled backend needs no header, and its line leaves out the provider. With none
  // enabled the header flag is true but there are no lines.
  content.showsHeader = enabled.size() != 1;
  std::vector<std::string> described = enabled;
  if (backend) {
    const std::string own = text::toLower(text::trim(*backend));
    for (const std::string& candidate : enabled) {
      // Narrows the lines to the worker's own backend if it is enabled. With both enabled, "
      // Claude " is trimmed and lowercased before it is compared with the enabled ids; a backend
      // that matches none leaves every enabled one described.
      if (candidate == own) described = {own};
    }
  }
  for (const std::string& line : described) {
    content.dispatchLines.push_back(
        {"trevix-code-ticket-work-tier-dispatch-" + line,
         TicketWorkProfileText::dispatchSummary(line, settings.ticketWorkProfile,
                                                content.showsHeader, content.tier)});
  }
  return content;
}

}  // namespace trevix

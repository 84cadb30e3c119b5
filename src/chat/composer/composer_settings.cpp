/*
 * Collects what the composer's settings sheets show and turns settings results into texts. For a
 * ticket it hands over to the ticket sheet at once; otherwise it takes the selected conversation,
 * narrows the catalog to the composer's models, fills gaps with defaults and passes one finished
 * sheet to the surfaces. The text helpers work on their own and give nothing when their input is
 * absent.
 */
#include "chat/composer/composer_settings.h"

#include "agents/runtimes/backend_resolution.h"
#include "agents/runtimes/ticket_work_catalog.h"
#include "base/text.h"
#include "chat/conversation/chat_provider_impl.h"
#include "quilm/text/string_value.h"
#include "shell/adapters/chat_context_adapter.h"
#include "shell/texts/actionable_error_text.h"
#include "shell/texts/user_texts.h"

#include <algorithm>
#include <set>
#include <utility>

namespace trevix {

std::vector<RivuModelOption> ComposerSettings::composerModels(
    const std::vector<RivuModelOption>& catalog) {
  struct Offered {
    int strength;
    std::string label;
    RivuModelOption model;
  };
  std::vector<Offered> offered;
  std::set<std::string> tiers;
  for (const RivuModelOption& model : catalog) {
    const std::string id = text::trim(model.id);
    // The id is first read as a tier itself, and only if that fails as a vendor's model.
    std::optional<std::string> tier = BackendResolution::tierOf(id);
    if (!tier) tier = BackendResolution::tierForVendorModel(id);
    // The insert stands last so that only an accepted tier is recorded; it fails for a tier
    // already taken, which skips every later model of that tier.
    if (!tier || (*tier != "simple" && *tier != "normal" && *tier != "complex") ||
        !tiers.insert(*tier).second) {
      continue;
    }
    offered.push_back({BackendResolution::modelStrength(*tier),
                       TicketWorkCatalog::modelLabel(id, catalog), model});
  }
  // The label decides only between equal strengths, and the stable sort leaves full ties in
  // catalog order.
  std::stable_sort(offered.begin(), offered.end(), [](const Offered& a, const Offered& b) {
    if (a.strength != b.strength) return a.strength < b.strength;
    return text::compareUtf16(a.label, b.label) < 0;
  });
  std::vector<RivuModelOption> models;
  for (Offered& entry : offered) models.push_back(std::move(entry.model));
  return models;
}

QCoro::Task<void> ComposerSettings::show(std::shared_ptr<ChatProviderImpl> chat,
                                         std::optional<RivuTicket> ticket,
                                         std::shared_ptr<ChatSettingsProviderImpl> settings,
                                         std::shared_ptr<ComposerChatSurfaces> surfaces) {
  if (ticket) {
    co_await surfaces->showTicketSettings(std::move(*ticket));
    co_return;
  }
  const std::optional<RivuConversation> conversation = chat->selectedConversation();
  ChatAgentAccess& agents = chat->state()->context()->agents();
  const std::vector<RivuModelOption> models = composerModels(chat->state()->modelCatalog());
  std::optional<RivuModelOption> selected =
      ComposerModelSelection::modelOption(models, conversation ? conversation->model : std::nullopt);
  // The selection can still be empty after this, so the effort below tests it again.
  if (!selected) selected = ComposerModelSelection::defaultModel(models);
  // The conversation's own effort comes first, then the selected model's default if it is not
  // empty, then "medium".
  const std::string effort = conversation && conversation->reasoningEffort
                                 ? *conversation->reasoningEffort
                             : selected && !selected->defaultReasoningEffort.empty()
                                 ? selected->defaultReasoningEffort
                                 : std::string("medium");
  const std::string model = conversation && conversation->model ? *conversation->model : "normal";
  // Without a conversation, fast is false. A conversation without a model shows "normal" as the
  // model, while the preset lookup gets an empty string instead.
  ComposerAgentSettingsSheet sheet{
      .fast = conversation && conversation->serviceTier == ChatSettingsProviderImpl::kFastServiceTier,
      .performancePresetIndex = agents.performancePresetIndex(
          effort, conversation && conversation->model ? *conversation->model : std::string()),
      .backend = chat->currentAgentBackendForConversation(conversation),
      .reasoningEffort = effort,
      .model = model,
      .models = models,
      .selectedModel = selected,
      .settings = std::move(settings)};
  const RivuTicketWorkProfile profile = agents.settings().ticketWorkProfile;
  for (const std::string& stop : TicketWorkCatalog::aiModeStops()) {
    std::optional<RivuWorkTierAssignment> saved =
        profile.assignmentFor(RivuTicketWorkProfile::normalizedKey(sheet.backend),
                              RivuTicketWorkProfile::normalizedKey(stop));
    // An assignment with only a model or only a reasoning counts as not saved.
    if (saved && (text::isBlank(saved->model) || text::isBlank(saved->reasoning))) saved.reset();
    // Empty results are pushed too, so that the position in assignments matches the position of
    // the stop in aiModeStops().
    sheet.assignments.push_back(std::move(saved));
  }
  // Once the surfaces are unmounted, the finished sheet is dropped without an error.
  if (!surfaces->isMounted()) co_return;
  co_await surfaces->showAgentSettings(std::move(sheet));
}

std::optional<StringValue> ComposerSettingsText::settingsError(
    const std::optional<ChatSettingsFailure>& failure) {
  if (!failure) return std::nullopt;
  // This start value already is the text for a model failure, so that case only breaks.
  ComposerString text = ComposerString::modelFailed;
  switch (failure->operation) {
    case ChatSettingsOperation::model:
      break;
    case ChatSettingsOperation::fastMode:
      text = ComposerString::fastModeFailed;
      break;
    case ChatSettingsOperation::backend:
      text = ComposerString::backendFailed;
      break;
  }
  return localized(text, {{"error", ActionableErrorText::readable(failure->error)}});
}

std::optional<std::string> ComposerSettingsText::ticketProfileLabel(
    const std::optional<RivuTicket>& ticket) {
  if (!ticket) return std::nullopt;
  // A tier other than simple or complex reads as "Normal", so a ticket always gets a label.
  const std::string tier = TicketWorkCatalog::normalizedTier(ticket->resolvedWorkerModel());
  if (tier == "simple") return "Simple";
  if (tier == "complex") return "Complex";
  return "Normal";
}

}  // namespace trevix

/*
 * Builds the picker's whole content in one call from the backend's model list, with ids, labels
 * and the selection all going through the same catalog rules.
 */
#include "preferences/ai_mode/ticket_work_model_picker.h"

#include "agents/runtimes/ticket_work_catalog.h"
#include "shell/texts/user_texts.h"

namespace trevix {

TicketWorkModelPicker TicketWorkModelPicker::catalog(const std::vector<RivuModelOption>& models,
                                                     bool catalogUnavailable,
                                                     const std::string& selectedId) {
  TicketWorkModelPicker picker;
  // Resolved against the same models as the options, so that an alias can match an option's id.
  picker.selectedId = TicketWorkCatalog::catalogModelId(selectedId, models);
  for (const std::string& id : TicketWorkCatalog::modelsFor(models)) {
    picker.options.push_back({id, TicketWorkCatalog::modelLabel(id, models)});
  }
  // Set even when there are options, so the view has to check the options before showing it.
  picker.emptyText = catalogUnavailable ? localized(SettingsString::ticketWorkProfileModelsFailed)
                                        : localized(SettingsString::ticketWorkProfileModelsUnavailable);
  return picker;
}

}  // namespace trevix

#pragma once

// The model picker of a ticket work card: one option per distinct model of the backend's catalog,
// in strength and label order, the given model marked by the option that matches it (an alias
// included), and the text shown when there are none.

#include "models/rivu_model_option.h"
#include "quilm/text/string_value.h"

#include <string>
#include <vector>

namespace trevix {

struct TicketWorkModelPickerOption {
  std::string id;
  std::string label;
  friend bool operator==(const TicketWorkModelPickerOption&,
                         const TicketWorkModelPickerOption&) = default;
};

struct TicketWorkModelPicker {
  std::vector<TicketWorkModelPickerOption> options;
  std::string selectedId;
  // Shown without options: the host could not load the catalog, or it has not loaded yet.
  StringValue emptyText;

  static TicketWorkModelPicker catalog(const std::vector<RivuModelOption>& models,
                                       bool catalogUnavailable, const std::string& selectedId);
};

}  // namespace trevix

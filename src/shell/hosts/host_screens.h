#pragma once

// What the host entry page and the host connection sheet show, decided from the hosts provider
// as plain values (the views only lay them out).

#include "quilm/text/string_value.h"

#include <optional>
#include <string>
#include <vector>

namespace trevix {

class HostsProvider;

struct HostEntryPageState {
  // The gate shows the page only while the provider needs a choice; its child otherwise.
  bool shown = false;
  bool loading = false;
  // Both role buttons: not disposed, not loading, not saving the chosen mode.
  bool enabled = false;
  std::optional<StringValue> initializationFailure;
  std::optional<StringValue> modeFailure;
};

struct HostConnectionRow {
  std::string id;
  std::string name;
  bool available = false;
  bool selected = false;
  // Only an available host, and only while no selection runs.
  bool enabled = false;
};

struct HostConnectionSheetState {
  std::vector<HostConnectionRow> rows;
  // "No host connected" when no host is available.
  bool showNone = false;
  bool saveFailed = false;
  // The discovery failure, else the availability failure.
  std::optional<StringValue> failure;
  bool retrying = false;
};

HostEntryPageState hostEntryPageOf(const HostsProvider& hosts);
HostConnectionSheetState hostConnectionSheetOf(const HostsProvider& hosts);

}  // namespace trevix

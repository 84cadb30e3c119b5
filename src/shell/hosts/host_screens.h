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

// The host settings of the agent settings section.
struct HostSettingsState {
  // The mode control shows only on a machine that can host.
  bool canHost = false;
  bool isHosting = false;
  // Changing the mode or still loading: the control ignores input and shows its progress.
  bool busy = false;
  // "Could not change this Mac’s mode. {error}" for the mode failure, else the initialisation's.
  std::optional<StringValue> failure;
  // The connected host part: only while this machine neither hosts nor is busy.
  bool showConnection = false;
  // The selected host's name, or "No host connected".
  StringValue selectedHostName;
  // A host is stored but is not among the connected ones.
  bool selectedHostUnavailable = false;
  bool connectionSaveFailed = false;
};

HostEntryPageState hostEntryPageOf(const HostsProvider& hosts);
HostSettingsState hostSettingsOf(const HostsProvider& hosts);
HostConnectionSheetState hostConnectionSheetOf(const HostsProvider& hosts);

}  // namespace trevix

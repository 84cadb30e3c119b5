#include "shell/hosts/host_screens.h"

#include "shell/hosts/hosts_provider.h"
#include "shell/texts/actionable_error_text.h"

#include <set>

namespace trevix {

namespace {

std::optional<StringValue> hostFailureText(const std::exception_ptr& error) {
  if (!error) return std::nullopt;
  return ActionableErrorText::readable(error);
}

}  // namespace

HostEntryPageState hostEntryPageOf(const HostsProvider& hosts) {
  HostEntryPageState state;
  state.shown = hosts.needsChoice();
  state.loading = hosts.isLoading();
  state.enabled = !hosts.isDisposed() && !hosts.isLoading() && !hosts.isSavingMode();
  state.initializationFailure = hostFailureText(hosts.initializationFailure());
  state.modeFailure = hostFailureText(hosts.modeFailure());
  return state;
}

HostConnectionSheetState hostConnectionSheetOf(const HostsProvider& hosts) {
  HostConnectionSheetState state;
  std::set<std::string> available;
  for (const RivuHostIdentity& host : hosts.availableHosts()) available.insert(host.id);
  const std::optional<std::string> selected = hosts.selectedHostId();
  const bool selecting = hosts.isSelectingHost();
  for (const RivuHostIdentity& host : hosts.otherHosts()) {
    const bool isAvailable = available.contains(host.id);
    state.rows.push_back({.id = host.id,
                          .name = host.displayName,
                          .available = isAvailable,
                          .selected = selected == host.id,
                          .enabled = isAvailable && !selecting});
  }
  state.showNone = available.empty();
  state.saveFailed = hosts.connectionFailure() != nullptr;
  state.failure = hostFailureText(hosts.discoveryFailure());
  if (!state.failure) state.failure = hostFailureText(hosts.availabilityFailure());
  state.retrying = hosts.isRetryingDiscovery();
  return state;
}

}  // namespace trevix

/*
 * Turns the current readings of a HostsProvider into plain view states, one free function per
 * screen. Each call builds a new state from const getters and keeps nothing, so a caller has to
 * call again after the provider notifies a change. Stored exceptions become readable text on the
 * way, except the connection failure, which reaches the views only as a flag.
 */
#include "shell/hosts/host_screens.h"

#include "shell/hosts/hosts_provider.h"
#include "shell/texts/actionable_error_text.h"
#include "shell/texts/user_texts.h"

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

HostSettingsState hostSettingsOf(const HostsProvider& hosts) {
  HostSettingsState state;
  state.canHost = hosts.canHost();
  state.isHosting = hosts.isHosting();
  state.busy = hosts.isChangingMode() || hosts.isLoading();
  std::exception_ptr failure = hosts.modeFailure();
  if (!failure) failure = hosts.initializationFailure();
  if (failure) {
    state.failure =
        localized(HostString::failed, {{"error", ActionableErrorText::readable(failure)}});
  }
  state.showConnection = !state.isHosting && !state.busy;
  const std::optional<RivuHostIdentity> selected = hosts.selectedHost();
  state.selectedHostName =
      selected ? StringValue::string(selected->displayName) : localized(HostConnectionString::none);
  // Tests the stored id rather than the identity read above, because an id can be set while its
  // identity is absent. With "h1" stored, no identity and no connection, the name reads as none
  // and this is still true.
  state.selectedHostUnavailable = hosts.selectedHostId().has_value() && !hosts.connectedHost();
  state.connectionSaveFailed = hosts.connectionFailure() != nullptr;
  return state;
}

HostConnectionSheetState hostConnectionSheetOf(const HostsProvider& hosts) {
  HostConnectionSheetState state;
  std::set<std::string> available;
  for (const RivuHostIdentity& host : hosts.availableHosts()) available.insert(host.id);
  const std::optional<std::string> selected = hosts.selectedHostId();
  const bool selecting = hosts.isSelectingHost();
  // Rows come from otherHosts() while showNone looks at availability alone, so both can show: two
  // hosts, neither available, give two disabled rows and showNone true.
  for (const RivuHostIdentity& host : hosts.otherHosts()) {
    const bool isAvailable = available.contains(host.id);
    // An empty optional equals no id, so without a stored host no row is marked selected.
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

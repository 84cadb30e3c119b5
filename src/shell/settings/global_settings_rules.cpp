/*
 * Pure decisions computed from the arguments alone, with nothing stored, so a caller has to ask
 * again whenever an input changes.
 */
#include "shell/settings/global_settings_rules.h"

#include "shell/texts/actionable_error_text.h"
#include "shell/texts/user_texts.h"

namespace trevix {

std::optional<StringValue> settingsFailureFooterOf(std::exception_ptr preferencesFailure,
                                                   std::exception_ptr agentActionFailure) {
  // With both failures set, the second stays hidden until preferencesFailure is null.
  if (preferencesFailure) {
    return localized(ModalString::settingsSaveFailed,
                     {{"error", ActionableErrorText::readable(preferencesFailure)}});
  }
  if (agentActionFailure) {
    return localized(ModalString::agentActionFailed,
                     {{"error", ActionableErrorText::readable(agentActionFailure)}});
  }
  return std::nullopt;
}

bool settingsShowsProjectOrder(std::size_t projectCount) {
  return projectCount > 1;
}

bool agentSettingsAvailable(const HostAvailabilityInputs& hosts) {
  // A change or load in progress overrides both host flags: isHosting with isLoading still gives
  // false.
  if (hosts.isChangingMode || hosts.isLoading) return false;
  return hosts.isHosting || hosts.hasConnectedHost;
}

}  // namespace trevix

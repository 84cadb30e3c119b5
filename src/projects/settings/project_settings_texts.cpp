/*
 * Builds the settings sheet's state-dependent texts, mostly from the localized string tables.
 * Failure texts pass the exception through ActionableErrorText first, and folderSubtitle() falls
 * back to folderDescription() when no folder work is running.
 */
#include "projects/settings/project_settings_texts.h"

#include "base/text.h"
#include "shell/texts/actionable_error_text.h"
#include "shell/texts/user_texts.h"

namespace trevix {

StringValue ProjectSettingsTexts::saveFailed(std::exception_ptr error) {
  return localized(ModalString::projectSettingsSaveFailed,
                   {{"error", ActionableErrorText::readable(error)}});
}

StringValue ProjectSettingsTexts::folderUpdateFailed(std::exception_ptr error) {
  return localized(ModalString::codeFolderUpdateFailed,
                   {{"error", ActionableErrorText::readable(error)}});
}

StringValue ProjectSettingsTexts::deleteProjectTitle(const std::string& projectName) {
  return localized(ModalString::deleteProjectTitle, {{"projectName", projectName}});
}

StringValue ProjectSettingsTexts::folderDescription(
    const std::optional<ProjectFolderStatus>& status) {
  // A status with a blank path reads like no status at all, even when it is marked linked.
  if (status && !text::isBlank(status->path)) {
    return StringValue::string(status->linked ? status->path
                                              : status->path + " \u00b7 Not linked on this Mac");
  }
  return localized(RepositoryWorkspaceString::chooseRepositoryFolder);
}

StringValue ProjectSettingsTexts::folderSubtitle(bool relinking, bool loading,
                                                 const std::optional<ProjectFolderStatus>& status) {
  // Relinking wins over loading: ProjectSettingsProviderImpl reloads the folder while
  // m_relinkingFolder is still set, and the row keeps the choosing text until both are done.
  if (relinking) return localized(ProjectFolderString::choosing);
  if (loading) return localized(ProjectFolderString::loading);
  return folderDescription(status);
}

}  // namespace trevix

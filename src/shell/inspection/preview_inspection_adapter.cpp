/*
 * Answers the preview commands from the account's live providers, keeping no copy between calls.
 * Each method locks the weak account pointer for the length of one read and gives an empty answer
 * when the account is gone. The selection comes from the feature bindings, the setup state and the
 * launch service from the account bindings.
 */
#include "shell/inspection/preview_inspection_adapter.h"

#include "shell/bindings/app_account_bindings.h"
#include "shell/bindings/app_feature_bindings.h"
#include "shell/features/chat_provider.h"
#include "shell/features/project_catalog_provider.h"
#include "shell/features/project_setup_provider.h"
#include "shell/navigation/navigation_provider.h"

namespace trevix {

std::optional<RivuProject> PreviewInspectionAdapter::project() const {
  const auto bindings = m_bindings.lock();
  return bindings ? bindings->features()->projects()->currentProject() : std::nullopt;
}

// An empty text also stands for an account that is gone, so callers cannot tell that case from an
// empty selection.
std::string PreviewInspectionAdapter::projectId() const {
  const auto bindings = m_bindings.lock();
  return bindings ? bindings->features()->navigation()->selectedProjectId() : std::string();
}

std::string PreviewInspectionAdapter::conversationId() const {
  const auto bindings = m_bindings.lock();
  return bindings ? bindings->features()->chat()->selectedConversationId() : std::string();
}

bool PreviewInspectionAdapter::hasSetupProject() const {
  const auto bindings = m_bindings.lock();
  return bindings && bindings->setup()->project().has_value();
}

std::optional<RivuProject> PreviewInspectionAdapter::setupProject() const {
  const auto bindings = m_bindings.lock();
  return bindings ? bindings->setup()->project() : std::nullopt;
}

std::optional<RivuRepository> PreviewInspectionAdapter::setupRepository() const {
  const auto bindings = m_bindings.lock();
  return bindings ? bindings->setup()->repository() : std::nullopt;
}

// The caller shares ownership of the result and must check it for null.
std::shared_ptr<PreviewLaunchService> PreviewInspectionAdapter::previewLaunch() const {
  const auto bindings = m_bindings.lock();
  return bindings ? bindings->previewLaunch() : nullptr;
}

}  // namespace trevix

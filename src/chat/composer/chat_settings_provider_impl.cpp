#include "chat/composer/chat_settings_provider_impl.h"

#include "agents/runtimes/backend_resolution.h"
#include "chat/conversation/chat_provider_impl.h"
#include "shell/adapters/chat_context_adapter.h"

#include <algorithm>
#include <utility>

namespace trevix {

std::optional<RivuModelOption> ComposerModelSelection::defaultModel(
    const std::vector<RivuModelOption>& models) {
  for (const RivuModelOption& model : models) {
    if (model.isDefault) return model;
  }
  return models.empty() ? std::nullopt : std::optional(models.front());
}

std::optional<RivuModelOption> ComposerModelSelection::modelOption(
    const std::vector<RivuModelOption>& models, const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  for (const RivuModelOption& model : models) {
    if (model.id == *id) return model;
  }
  return std::nullopt;
}

ChatSettingsProviderImpl::ChatSettingsProviderImpl(std::shared_ptr<ChatProviderImpl> chat)
    : m_chat(std::move(chat)) {}

QCoro::Task<void> ChatSettingsProviderImpl::updateModel(std::string modelId, bool fast,
                                                        std::optional<std::string> effort) {
  const auto self = shared_from_this();
  if (!BackendResolution::tierOf(modelId)) {
    const auto model = ComposerModelSelection::modelOption(m_chat->state()->modelCatalog(), modelId);
    if (model && std::find(model->supportedReasoningEfforts.begin(),
                           model->supportedReasoningEfforts.end(),
                           effort.value_or(std::string())) ==
                     model->supportedReasoningEfforts.end()) {
      effort = model->defaultReasoningEffort.empty()
                   ? std::nullopt
                   : std::optional(model->defaultReasoningEffort);
    }
  }
  const std::optional<std::string> tier =
      fast ? std::optional<std::string>(kFastServiceTier) : std::nullopt;
  try {
    co_await m_chat->updateConversationSettings(modelId, effort, tier);
  } catch (...) {
    reportFailure(ChatSettingsOperation::model, std::current_exception());
    co_return;
  }
  clearFailure();
}

QCoro::Task<void> ChatSettingsProviderImpl::updateFast(bool fast) {
  const auto self = shared_from_this();
  const auto conversation = m_chat->selectedConversation();
  const std::optional<std::string> model = conversation ? conversation->model : std::nullopt;
  const std::optional<std::string> effort =
      conversation ? conversation->reasoningEffort : std::nullopt;
  const std::optional<std::string> tier =
      fast ? std::optional<std::string>(kFastServiceTier) : std::nullopt;
  try {
    co_await m_chat->updateConversationSettings(model, effort, tier);
  } catch (...) {
    reportFailure(ChatSettingsOperation::fastMode, std::current_exception());
    co_return;
  }
  clearFailure();
}

QCoro::Task<void> ChatSettingsProviderImpl::updateBackend(std::optional<std::string> backend) {
  if (!backend) co_return;
  const auto self = shared_from_this();
  try {
    const std::string conversationId = m_chat->selectedConversationId();
    if (!conversationId.empty()) {
      m_chat->state()->context()->agents().updateConversationAgentBackendPreference(
          *backend, conversationId);
    }
    co_await m_chat->updateWorkspaceAgentBackend(*backend);
  } catch (...) {
    reportFailure(ChatSettingsOperation::backend, std::current_exception());
    co_return;
  }
  clearFailure();
}

void ChatSettingsProviderImpl::reportFailure(ChatSettingsOperation operation,
                                             std::exception_ptr error) {
  if (isDisposed()) return;
  m_failure = ChatSettingsFailure{operation, std::move(error)};
  notifyListeners();
}

void ChatSettingsProviderImpl::clearFailure() {
  if (isDisposed()) return;
  m_failure.reset();
  notifyListeners();
}

void ChatSettingsProviderImpl::dispose() {
  Listenable::dispose();
}

}  // namespace trevix

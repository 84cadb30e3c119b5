/*
 * Changes the model, fast mode or backend through the chat provider and keeps the outcome for
 * listeners. The updates share one shape: take a guard and a copy of the chat pointer, await the
 * change, then lock the guard before touching the object again. A throw ends in reportFailure and
 * a completed change in clearFailure, so m_failure reflects whichever update finished last. The
 * model-picking rules beside them are pure functions over a list.
 */
#include "chat/composer/chat_settings_provider_impl.h"

#include "agents/runtimes/backend_resolution.h"
#include "base/async/launch.h"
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
  const WeakGuard guard = weakGuard(this);
  const std::shared_ptr<ChatProviderImpl> chat = m_chat;
  // Only ids for which tierOf yields nothing are checked against the catalogue; for the rest, and
  // for ids the catalogue lacks, the effort goes through as given.
  if (!BackendResolution::tierOf(modelId)) {
    const auto model = ComposerModelSelection::modelOption(chat->state()->modelCatalog(), modelId);
    // A missing effort is looked up as an empty string, so it too is replaced unless the model
    // lists an empty one. With supported efforts "low" and "high" and the default "low", both
    // "medium" and no effort become "low"; an empty default sends none.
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
    co_await chat->updateConversationSettings(modelId, effort, tier);
  } catch (...) {
    if (auto self = guard.lock()) {
      self->reportFailure(ChatSettingsOperation::model, std::current_exception());
    }
    co_return;
  }
  if (auto self = guard.lock()) self->clearFailure();
}

QCoro::Task<void> ChatSettingsProviderImpl::updateFast(bool fast) {
  const WeakGuard guard = weakGuard(this);
  const std::shared_ptr<ChatProviderImpl> chat = m_chat;
  const auto conversation = chat->selectedConversation();
  // The update call takes model, effort and tier together, so the conversation's current model and
  // effort travel with the new tier; without a selected conversation both are empty.
  const std::optional<std::string> model = conversation ? conversation->model : std::nullopt;
  const std::optional<std::string> effort =
      conversation ? conversation->reasoningEffort : std::nullopt;
  const std::optional<std::string> tier =
      fast ? std::optional<std::string>(kFastServiceTier) : std::nullopt;
  try {
    co_await chat->updateConversationSettings(model, effort, tier);
  } catch (...) {
    if (auto self = guard.lock()) {
      self->reportFailure(ChatSettingsOperation::fastMode, std::current_exception());
    }
    co_return;
  }
  if (auto self = guard.lock()) self->clearFailure();
}

QCoro::Task<void> ChatSettingsProviderImpl::updateBackend(std::optional<std::string> backend) {
  // An absent backend changes nothing and leaves an earlier failure standing.
  if (!backend) co_return;
  const WeakGuard guard = weakGuard(this);
  const std::shared_ptr<ChatProviderImpl> chat = m_chat;
  try {
    const std::string conversationId = chat->selectedConversationId();
    // The conversation's own preference goes first, and a throw here skips the workspace update
    // below.
    if (!conversationId.empty()) {
      chat->state()->context()->agents().updateConversationAgentBackendPreference(
          *backend, conversationId);
    }
    co_await chat->updateWorkspaceAgentBackend(*backend);
  } catch (...) {
    if (auto self = guard.lock()) {
      self->reportFailure(ChatSettingsOperation::backend, std::current_exception());
    }
    co_return;
  }
  if (auto self = guard.lock()) self->clearFailure();
}

void ChatSettingsProviderImpl::reportFailure(ChatSettingsOperation operation,
                                             std::exception_ptr error) {
  if (isDisposed()) return;
  m_failure = ChatSettingsFailure{operation, std::move(error)};
  notifyListeners();
}

void ChatSettingsProviderImpl::clearFailure() {
  if (isDisposed()) return;
  // Listeners are notified even when there was no failure to clear.
  m_failure.reset();
  notifyListeners();
}

void ChatSettingsProviderImpl::dispose() {
  Listenable::dispose();
}

}  // namespace trevix

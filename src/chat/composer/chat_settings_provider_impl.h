#pragma once

// The composer's AI-mode settings of the selected conversation (model and reasoning effort, fast
// mode, agent backend), changed through the chat provider; remembers the last failure for the
// composer's error line.
//
// Lifetime: made per chat provider by the composer and disposed with it, held by
// std::shared_ptr. Its updates hold the chat provider and a WeakGuard of this object: a failure
// or success that arrives once it is gone or disposed reports nothing. Runs on the engine's
// event loop.

#include "base/async/listenable.h"
#include "models/rivu_model_option.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class ChatProviderImpl;

enum class ChatSettingsOperation { model, fastMode, backend };

struct ChatSettingsFailure {
  ChatSettingsOperation operation;
  std::exception_ptr error;
};

// The small rules of choosing a model in the composer.
struct ComposerModelSelection {
  // The first default model, else the first model; none for an empty list.
  static std::optional<RivuModelOption> defaultModel(const std::vector<RivuModelOption>& models);
  static std::optional<RivuModelOption> modelOption(const std::vector<RivuModelOption>& models,
                                                    const std::optional<std::string>& id);
};

class ChatSettingsProviderImpl final : public Listenable,
                                       public std::enable_shared_from_this<ChatSettingsProviderImpl> {
 public:
  static constexpr const char* kFastServiceTier = "priority";

  explicit ChatSettingsProviderImpl(std::shared_ptr<ChatProviderImpl> chat);

  QCoro::Task<void> updateModel(std::string modelId, bool fast, std::optional<std::string> effort);
  QCoro::Task<void> updateBackend(std::optional<std::string> backend);
  QCoro::Task<void> updateFast(bool fast);
  void reportFailure(ChatSettingsOperation operation, std::exception_ptr error);
  void clearFailure();
  const std::optional<ChatSettingsFailure>& failure() const { return m_failure; }
  void dispose();

 private:
  std::shared_ptr<ChatProviderImpl> m_chat;
  std::optional<ChatSettingsFailure> m_failure;
};

}  // namespace trevix

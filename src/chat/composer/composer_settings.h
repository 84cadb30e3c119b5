#pragma once

// Opening the composer's AI-mode settings for the visible conversation: a ticket's own settings
// sheet for a ticket conversation, else the agent settings sheet with the conversation's model,
// effort, fast mode, backend and the saved AI-mode assignments. The sheets themselves belong to
// the chat surfaces.

#include "chat/composer/chat_settings_provider_impl.h"
#include "models/rivu_model_option.h"
#include "models/rivu_ticket.h"
#include "models/rivu_ticket_work_profile.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class ChatProviderImpl;
class StringValue;

// What the agent settings sheet shows; its changes go to `settings`.
struct ComposerAgentSettingsSheet {
  bool fast = false;
  int performancePresetIndex = 0;
  std::string backend;
  // One per AI-mode stop, in order; none where nothing complete is saved.
  std::vector<std::optional<RivuWorkTierAssignment>> assignments;
  std::string reasoningEffort;
  std::string model;
  std::vector<RivuModelOption> models;
  std::optional<RivuModelOption> selectedModel;
  std::shared_ptr<ChatSettingsProviderImpl> settings;
};

// The sheets the composer opens, as the workspace's chat surfaces provide them.
class ComposerChatSurfaces {
 public:
  virtual ~ComposerChatSurfaces() = default;
  virtual bool isMounted() const = 0;
  virtual QCoro::Task<void> showTicketSettings(RivuTicket ticket) = 0;
  virtual QCoro::Task<void> showAgentSettings(ComposerAgentSettingsSheet sheet) = 0;
};

struct ComposerSettings {
  // The composer's models: the first of each tier simple, normal and complex, in strength then
  // label order.
  static std::vector<RivuModelOption> composerModels(const std::vector<RivuModelOption>& catalog);
  static QCoro::Task<void> show(std::shared_ptr<ChatProviderImpl> chat,
                                std::optional<RivuTicket> ticket,
                                std::shared_ptr<ChatSettingsProviderImpl> settings,
                                std::shared_ptr<ComposerChatSurfaces> surfaces);
};

// The composer's error line for a failed settings change; none without a failure.
struct ComposerSettingsText {
  static std::optional<StringValue> settingsError(const std::optional<ChatSettingsFailure>& failure);
  // "Simple", "Normal" or "Complex" for the ticket's worker model; none without a ticket.
  static std::optional<std::string> ticketProfileLabel(const std::optional<RivuTicket>& ticket);
};

}  // namespace trevix

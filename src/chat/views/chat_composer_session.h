#pragma once

// Joins the composer model to a chat session: its values read from the session binding, the chat
// provider and the chat context on each rebuild, and its operations run as the session's.

#include "chat/views/chat_composer_model.h"
#include "models/rivu_ticket.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class ChatSessionBinding;
class ChatSettingsProviderImpl;

// What the chat context knows for the composer beyond the session.
struct ChatComposerContext {
  // The visible ticket, as the selected project's current copy of it.
  std::optional<RivuTicket> ticket{};
  bool hasTicketChoices = false;
  bool sketchWorkspaceOpen = false;
  bool sketchAdapterPresent = false;
  bool sketchCanAttach = false;
  std::string performanceKey;
  std::shared_ptr<ChatSettingsProviderImpl> settings{};
  std::function<void()> createSketch{};
  std::function<void()> toggleSketchWorkspace{};
  std::function<void()> toggleTicketSelection{};
  std::function<void()> attachSketch{};
  std::function<void()> openSettings{};
};

struct ChatComposerSession {
  static ChatComposerModel::State state(ChatSessionBinding& session,
                                        const ChatComposerContext& context);
  // The session's operations; they do nothing once the session is gone.
  static ChatComposerModel::Actions actions(std::weak_ptr<ChatSessionBinding> session,
                                            const ChatComposerContext& context);
};

}  // namespace trevix

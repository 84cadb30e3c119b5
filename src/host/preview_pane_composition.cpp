// The right panel's Preview tab of each account graph: the panel preview over the account's
// Preview launching (the opening phases of each project) and the chat, which carries the setup
// request to the project's Main Chat.

#include "feature_composition.h"

#include "base/error.h"
#include "chat/conversation/chat_provider_impl.h"
#include "preview/launch/preview_launch_service_impl.h"
#include "preview/views/right_panel_preview.h"
#include "shell/bindings/app_feature_bindings.h"

#include <QtCore/QUrl>

namespace trevix {

namespace {

// Selects the project's own conversation, its Main Chat, and sends the text there, where the
// user then sees the request and the agent's answer.
QCoro::Task<void> sendToMainChat(std::weak_ptr<ChatProviderImpl> weak, std::string projectId,
                                 std::string text) {
  std::string conversationId;
  std::optional<QCoro::Task<void>> selecting;
  if (const auto chat = weak.lock()) {
    conversationId = chat->projectConversationId(projectId);
    selecting.emplace(chat->selectConversation(conversationId, false));
  }
  if (!selecting) throw Error("state_error", "Main Chat is not available.");
  co_await std::move(*selecting);
  std::optional<QCoro::Task<RivuMessageDeliveryState>> sending;
  if (const auto chat = weak.lock()) sending.emplace(chat->sendMessage(std::move(text)));
  if (!sending) throw Error("state_error", "Main Chat is not available.");
  co_await std::move(*sending);
}

}  // namespace

PreviewPane FeatureComposition::previewPane(ViewServices services) {
  PreviewPane pane;
  pane.view = QUrl(QStringLiteral("qrc:/qt/qml/TrevixPreview/RightPanelPreview.qml"));
  pane.makeScope = [services](const PaneInputs& inputs, QObject* parent) -> QObject* {
    if (!services.clock) return nullptr;
    RightPanelPreview::Sources sources{.clock = services.clock,
                                       .resolver = services.resolver,
                                       .log = services.log,
                                       .applicationStates = services.applicationStates};
    if (const auto launch =
            std::dynamic_pointer_cast<PreviewLaunchServiceImpl>(inputs.previewLaunch)) {
      const std::weak_ptr<PreviewLaunchServiceImpl> weak = launch;
      sources.phases = [weak](std::string projectId) -> std::optional<Stream<std::string>> {
        if (const auto made = weak.lock()) return made->observeOpening(projectId);
        return std::nullopt;
      };
    }
    if (const auto chat = std::dynamic_pointer_cast<ChatProviderImpl>(inputs.features->chat())) {
      const std::weak_ptr<ChatProviderImpl> weak = chat;
      sources.sendMainChatMessage = [weak](std::string projectId, std::string text) {
        return sendToMainChat(weak, std::move(projectId), std::move(text));
      };
    }
    return new RightPanelPreview(std::move(sources), parent);
  };
  return pane;
}

}  // namespace trevix

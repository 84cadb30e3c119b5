/*
 * Runs the send steps in a fixed order, skipping optional ones that are unset, and reports each
 * refusal as an exception.
 */
#include "shell/workspace/main_chat_send.h"

#include "base/error.h"

namespace trevix {

QCoro::Task<void> sendMainChatMessage(MainChatSendSteps steps, std::string text) {
  const auto mounted = [&steps] { return !steps.mounted || steps.mounted(); };
  if (steps.guard) {
    const std::optional<bool> allowed = co_await steps.guard(steps.mounted, steps.askConsent);
    // Only an explicit false refuses; a guard that returns no value lets the message through.
    if (!allowed.value_or(true) || !mounted()) {
      throw Error("invalid-state", kMainChatUnavailable);
    }
  }
  if (steps.sketchWorkspaceOpen && steps.sketchWorkspaceOpen() && steps.closeSketchWorkspace) {
    steps.closeSketchWorkspace();
  }
  if (steps.clearPreviewResource) steps.clearPreviewResource();
  if (steps.exitTicket) co_await steps.exitTicket();
  // Checked again because the view may have gone while exitTicket was awaited; the selection is
  // read only now, after the ticket view was left.
  if (mounted() && steps.selection) {
    const MainChatSelection selection = steps.selection();
    if (!selection.projectId.empty() &&
        selection.conversationId == selection.projectConversationId) {
      if (!co_await steps.send(std::move(text))) throw Error("invalid-state", kMainChatRefused);
      co_return;
    }
  }
  throw Error("invalid-state", kMainChatNotSelected);
}

}  // namespace trevix

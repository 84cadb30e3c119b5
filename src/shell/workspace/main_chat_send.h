#pragma once

// Sends a message into the selected project's Main Chat on behalf of another area of the
// workspace (the right pane's preview). The work-defaults guard goes first and, when it refuses
// or fails, nothing changes; after it, the sketch workspace is closed, the preview resource
// cleared and the ticket view left, and those steps are not undone when the Main Chat then turns
// out not to be selected.
//
// Lifetime: the steps are the shell's; the caller keeps what they reach alive until the task
// ends (the shell's mounted check tells whether it is still shown). Runs on the engine's loop.

#include "shell/launch/work_defaults_guard.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <string>

namespace trevix {

inline constexpr const char* kMainChatUnavailable = "Main Chat is unavailable for this message.";
inline constexpr const char* kMainChatRefused = "Main Chat did not accept the message.";
inline constexpr const char* kMainChatNotSelected = "Main Chat is not selected for this project.";

struct MainChatSelection {
  std::string projectId;              // the chat's selected project, empty without one
  std::string conversationId;         // the chat's selected conversation
  std::string projectConversationId;  // that project's own conversation
};

struct MainChatSendSteps {
  // Absent in a preview instance, which goes straight on.
  WorkDefaultsGuard guard;
  ViewMounted mounted;
  // How the asking view asks for the consent to automatic merging; none asks nothing.
  MergeConsentQuestion askConsent{};
  std::function<bool()> sketchWorkspaceOpen;
  std::function<void()> closeSketchWorkspace;
  std::function<void()> clearPreviewResource;
  // Leaves the ticket view, which returns the chat to the project's Main Chat.
  std::function<QCoro::Task<void>()> exitTicket;
  std::function<MainChatSelection()> selection;
  // False when the message's delivery failed.
  std::function<QCoro::Task<bool>(std::string text)> send;
};

// Fails ("invalid-state") with kMainChatUnavailable, kMainChatRefused or kMainChatNotSelected; a
// failing guard's own error passes on before any other step.
QCoro::Task<void> sendMainChatMessage(MainChatSendSteps steps, std::string text);

}  // namespace trevix

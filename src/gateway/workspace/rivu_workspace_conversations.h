#pragma once

// The conversations family of the workspace gateway: a screen conversation observed as the chat's
// RivuConversation (its backend conversation opened while the screen already listens), the
// latest and older pages of its feed, and the chat's commands (send, execution control, stop,
// clear, work settings). Holds the host hooks this device installed and the feed reader, made on
// first use.
//
// Lifetime: held by std::shared_ptr by the workspace gateway's core, which disposes it with
// itself. Streams and coroutines keep only a WeakGuard (which fails once the family is disposed)
// and the collaborators they copied; a stream whose family went fails "cancelled". The clock
// must outlive it. Runs on the engine's event loop.

#include "base/async/launch.h"
#include "base/async/stream.h"
#include "gateway/workspace/rivu_gateway.h"
#include "gateway/workspace/rivu_workspace_resolvers.h"
#include "models/rivu_conversation.h"
#include "models/rivu_conversation_control.h"
#include "models/rivu_conversation_feed_page.h"
#include "models/rivu_project_conversation.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace trevix {

class Backend;
class Clock;
class RivuConversationFeedGateway;
class RivuProjectConversationGatewayImpl;
class RivuReadTelemetry;

// The backend conversation a screen opens: "project", "sketches" or "sketch-<sketchId>" of a
// project, and the sketch it belongs to.
struct RivuWorkspaceConversationOpening {
  std::string conversationId{};
  std::string organizationId{};
  std::string projectId{};
  std::optional<std::string> sketchId{};
};

class RivuWorkspaceConversations : public std::enable_shared_from_this<RivuWorkspaceConversations> {
 public:
  static constexpr std::string_view kConversationIdentityMessage =
      "The requested conversation identity did not match.";
  static constexpr std::string_view kSendOperation = "send-project-conversation-message";

  struct Services {
    std::shared_ptr<Backend> backend;
    std::shared_ptr<RivuReadTelemetry> telemetry;
    std::shared_ptr<RivuProjectConversationGatewayImpl> conversations;
    RivuConversationProjectResolver projectIdForConversation;
    RivuProjectOrganizationResolver organizationIdForProject;
    // An open of a sketch's conversation waits for the sketch's save in flight.
    RivuPendingSketchSaveLookup pendingSketchSave;
  };

  // The clock must outlive the family.
  static std::shared_ptr<RivuWorkspaceConversations> create(Services services, Clock& clock);

  // The chat's record of a backend conversation under a screen conversation identifier.
  static RivuConversation workspaceConversation(const std::string& conversationId,
                                                const RivuProjectConversation& conversation);

  // Absent until the backend has the conversation; opening it starts once this is listened to.
  Stream<std::optional<RivuConversation>> observeConversation(std::string conversationId);
  QCoro::Task<std::optional<RivuConversation>> readConversation(std::string conversationId);
  // Pages always hold up to 20 entries.
  Stream<RivuConversationFeedPage> observeLatestFeedPage(std::string conversationId);
  Stream<RivuConversationFeedPage> observeOlderFeedPage(std::string conversationId,
                                                        RivuConversationFeedCursor cursor);
  // Opens (or creates) the backend conversation after a pending save of the sketch, and checks
  // that the backend answered with the conversation asked for.
  QCoro::Task<RivuProjectConversation> openWorkspaceConversation(
      RivuWorkspaceConversationOpening opening);
  // Made on first use and kept for the family's lifetime.
  std::shared_ptr<RivuConversationFeedGateway> conversationFeedGateway();

  QCoro::Task<void> sendUserMessage(std::string body, std::string conversationId,
                                    std::string projectId, RivuSendUserMessageOptions options);
  QCoro::Task<RivuConversationControl> controlConversationExecution(
      RivuWorkspaceConversationControl control);
  // The backend stop and the local cancellation run side by side.
  QCoro::Task<void> cancelConversationResponse(std::string conversationId, std::string projectId);
  // A blank project id means the conversation's own project.
  QCoro::Task<void> clearConversation(std::string conversationId, std::string projectId);
  QCoro::Task<void> updateConversationSettings(RivuWorkspaceConversationSettings settings);
  QCoro::Task<void> updateManagerConversationSettingsAcrossProjects(
      RivuManagerConversationSettings settings);

  // Installing again replaces all four.
  void connectLocalConversationIngress(RivuLocalConversationHooks hooks);
  void notifyConversationCleared(std::string conversationId);

  void dispose() { m_disposed = true; }
  bool isDisposed() const { return m_disposed; }

 private:
  RivuWorkspaceConversations(Services services, Clock& clock);

  Services m_services;
  Clock& m_clock;
  RivuLocalConversationHooks m_localHooks;
  std::shared_ptr<RivuConversationFeedGateway> m_conversationFeed;
  bool m_disposed = false;
};

}  // namespace trevix

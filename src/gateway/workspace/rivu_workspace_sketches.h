#pragma once

// The sketches family of the workspace gateway: a project's sketches as the server confirmed
// them, saving (one save of a sketch after another, refused once the sketch was deleted) and
// deleting sketches, the deletion markers, and a sketch's conversation without opening it. Holds
// the saves in flight of the current account, which a send or open of the sketch's conversation
// waits for, and the client cache whose sketch outboxes it retires.
//
// Lifetime: held by std::shared_ptr by the workspace gateway's core, which disposes it with
// itself. Streams and coroutines keep only a WeakGuard (which fails once the family is disposed)
// and the collaborators they copied; a save whose family went fails "cancelled". Runs on the
// engine's event loop.

#include "backend/api/document_reference.h"
#include "base/async/future.h"
#include "base/async/launch.h"
#include "base/async/stream.h"
#include "gateway/workspace/rivu_workspace_resolvers.h"
#include "models/rivu_conversation.h"
#include "models/rivu_sketch.h"

#include <qcoro/qcorotask.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class AuthGateway;
class Backend;
class RivuClientCache;
class RivuProjectConversationGatewayImpl;

class RivuWorkspaceSketches : public std::enable_shared_from_this<RivuWorkspaceSketches> {
 public:
  static constexpr std::string_view kSketchIdsRequiredMessage =
      "Sketch and project IDs are required.";
  static constexpr std::string_view kSketchDeletedMessage = "This sketch was deleted.";

  struct Services {
    std::shared_ptr<Backend> backend;
    std::shared_ptr<AuthGateway> auth;
    std::shared_ptr<RivuProjectConversationGatewayImpl> conversations;
    RivuProjectOrganizationResolver organizationIdForProject;
    RivuWorkspaceAccountReconciler reconcileAccount;
  };

  static std::shared_ptr<RivuWorkspaceSketches> create(Services services);

  // The outboxes of deleted sketches are retired through it; none keeps no outboxes.
  void setClientCache(std::shared_ptr<RivuClientCache> cache);
  // The project's sketches, newest change first, as the server confirmed them.
  Stream<std::vector<RivuSketch>> observeSketches(std::string projectId);
  // Saves of one sketch reach the backend in the order they were started; completes when this
  // one is stored. Fails "invalid_state" when the sketch was deleted meanwhile.
  QCoro::Task<void> saveSketch(RivuSketch sketch);
  QCoro::Task<void> deleteSketch(RivuSketch sketch);
  // Whether the backend holds the sketch's deletion marker (asks the server, not the cache).
  QCoro::Task<bool> isSketchDeleted(std::string projectId, std::string sketchId);
  QCoro::Task<CollectionReference> sketchCollection(std::string projectId);
  bool hasPendingSketchSave(const std::string& projectId, const std::string& sketchId);
  // A save of the sketch in flight, for the signed-in account; it leaves the registry when done.
  void registerPendingSketchWrite(const std::string& projectId, const std::string& sketchId,
                                  Future<void> write);
  std::optional<Future<void>> pendingSketchWrite(const std::string& projectId,
                                                 const std::string& sketchId);
  // The sketch's conversation as the backend has it, without opening it.
  struct SketchConversation {
    std::vector<std::string> aliases;
    std::optional<RivuConversation> conversation;
    std::string conversationId;
  };
  QCoro::Task<SketchConversation> resolveSketchConversation(std::string projectId,
                                                            std::string sketchId);

  void dispose() { m_disposed = true; }
  bool isDisposed() const { return m_disposed; }

 private:
  using PendingSketchWrites = std::map<std::string, Future<void>>;

  explicit RivuWorkspaceSketches(Services services);

  // The signed-in uid, trimmed; empty when nobody is signed in.
  std::string signedInAccount() const;
  // The registry of the current account; a new account starts a new one, and a write of the
  // previous account removes itself only from the registry it was put in.
  std::shared_ptr<PendingSketchWrites> currentPendingSketchWrites();
  static QCoro::Task<void> writeSketch(WeakGuard<RivuWorkspaceSketches> guard,
                                       Future<void> previous, RivuSketch sketch,
                                       Completer<void> done);
  static QCoro::Task<std::optional<Stream<std::vector<RivuSketch>>>> openSketchList(
      WeakGuard<RivuWorkspaceSketches> guard, std::string projectId);

  Services m_services;
  std::shared_ptr<RivuClientCache> m_clientCache;
  std::string m_pendingSketchWritesAccount;
  std::shared_ptr<PendingSketchWrites> m_pendingSketchWrites;
  bool m_disposed = false;
};

}  // namespace trevix

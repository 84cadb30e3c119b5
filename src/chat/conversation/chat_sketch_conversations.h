#pragma once

// The sketch conversations of the chat: the sketch open in the design editor resolved to its
// conversation (the latest resolution wins), cached views carried over from the sketch's older
// ids, the sketch message pane, and the check before a send that the message goes to the
// conversation of the sketch on screen.
//
// Lifetime: a member of ChatProviderImpl over its core and the live feed, gone with the provider.
// A resolution holds the provider through the core's guard and ends quietly once it is gone or
// replaced. Runs on the engine's event loop.

#include "base/async/future.h"
#include "base/async/launch.h"
#include "models/rivu_sketch.h"
#include "models/rivu_sketch_context.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class ChatConversationFeed;
class ChatProviderCore;
class Error;

class ChatSketchConversations {
 public:
  ChatSketchConversations(ChatProviderCore& core, ChatConversationFeed& feed);
  bool isDisposed() const;

  bool isSketchConversation(std::string conversationId) const;
  // Whether a conversation id is settled with respect to the sketch conversations' resolution.
  bool isResolvedSketchConversation(const std::string& conversationId) const;
  std::string sketchConversationId(const std::string& sketchId) const;
  std::optional<std::string> resolvedSketchConversationFor(const RivuSketchContext& sketch) const;
  std::optional<RivuSketchContext> visibleSketchContext() const;
  std::optional<std::string> selectedSketchId() const;
  static Error sketchStillResolvingError();

  QCoro::Task<void> selectSketchGalleryConversation();
  QCoro::Task<void> selectSketchConversation(RivuSketch sketch);
  // Resolves a sketch's conversation and selects it; the latest resolution wins.
  QCoro::Task<void> selectSketchConversationIdentity(std::string projectId, std::string sketchId);
  // Succeeds when a send may go to the selected conversation; else a state error.
  QCoro::Task<void> prepareSelectedConversationForSend();
  void setVisibleSketchEditor(RivuSketch sketch);
  void clearVisibleSketchEditor();
  // Ends every resolution in flight (a new binding).
  void advanceResolutionGeneration() { ++m_resolutionGeneration; }
  // Forgets the sketch's resolved conversation, so that it is resolved again.
  void forgetResolution(const std::string& projectId, const std::string& sketchId);

  void openSketchMessages();
  void closeSketchMessages();
  bool sketchMessagesVisible() const;
  // The pane closes with the editor, unless the gallery is shown.
  void closeMessagesWithEditor();

 private:
  struct PendingSketchResolution {
    std::string key;
    Future<void> resolution;
  };
  // What a resolution fixes when it starts.
  struct ResolutionStart {
    Generation::Value binding = 0;
    std::uint64_t resolution = 0;
    // The selected conversation is the sketch's, resolved and followed, so it may stay on
    // screen while the resolution runs.
    bool viewMayStay = false;
    std::string projectId;
    std::string key;
    std::string sketchId;
  };

  static QCoro::Task<void> resolveAndSelectSketchConversationIdentity(
      WeakGuard<ChatSketchConversations> guard, std::string projectId, std::string key,
      std::string sketchId);
  ResolutionStart startResolution(std::string projectId, std::string key, std::string sketchId);
  static QCoro::Task<bool> selectProvisionally(WeakGuard<ChatSketchConversations> guard,
                                               ResolutionStart start);
  bool isCurrentResolution(const ResolutionStart& start) const;
  // Touches the provider only before its one await.
  QCoro::Task<void> finishResolution(ResolutionStart start, std::vector<std::string> aliases,
                                     std::string conversationId);
  std::optional<std::string> bestCachedAlias(const std::vector<std::string>& aliases,
                                             const std::string& selected) const;
  void migrateCachedSketchConversationView(const std::vector<std::string>& aliases,
                                           const std::string& newId, const std::string& projectId);

  ChatProviderCore& m_core;
  ChatConversationFeed& m_feed;
  // Sketch key ("<project>::<sketch>") to the conversation its last resolution gave.
  std::map<std::string, std::string> m_resolvedSketchConversationIds;
  std::uint64_t m_resolutionGeneration = 0;
  std::optional<PendingSketchResolution> m_pendingSketchResolution;
  std::optional<std::string> m_sketchMessagesConversationId;
};

}  // namespace trevix

/*
 * Keeps the selected conversation in step with the sketch in the design editor. Selecting a sketch
 * puts it in the editor, shows a provisional id, asks the resolver for the real one, moves cached
 * messages to it and selects it. The core supplies the confirmed state, the binding and the
 * conversation slots, and the feed does the selecting. Since each wait can be overtaken, a
 * resolution carries a generation number and is checked again before it changes anything more.
 * Sends join a pending resolution or start one, and go on only if its answer is selected.
 */
#include "chat/conversation/chat_sketch_conversations.h"

#include "base/log.h"
#include "base/text.h"
#include "base/value.h"
#include "chat/conversation/chat_conversation_feed.h"
#include "chat/conversation/chat_provider_core.h"
#include "gateway/core/rivu_sketch_conversation_identity.h"
#include "shell/adapters/chat_context_adapter.h"

#include <algorithm>
#include <iterator>
#include <tuple>

namespace trevix {

namespace {

// The map key, such as "p1::s1", without the "sketch::" that begins a conversation id.
// isResolvedSketchConversation writes the same form out itself, so the two have to stay alike.
std::string sketchKeyOf(const std::string& projectId, const std::string& sketchId) {
  return projectId + "::" + sketchId;
}

bool listHolds(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

ChatSketchConversations::ChatSketchConversations(ChatProviderCore& core, ChatConversationFeed& feed)
    : m_core(core), m_feed(feed) {}

bool ChatSketchConversations::isDisposed() const {
  return m_core.isDisposed();
}

// Covers both an owner that has gone and a target that moved while a send was waiting. It shares
// its code with the error for a closed editor, so only the message tells them apart.
Error ChatSketchConversations::sketchStillResolvingError() {
  return Error("invalid_state",
               "The sketch conversation is still resolving. Retry after it loads.");
}

// Answers whether the id may be treated as final. Only ids of the visible sketch, sketch ids with
// no editor open, and the project conversation behind an open editor can fail.
bool ChatSketchConversations::isResolvedSketchConversation(
    const std::string& conversationId) const {
  if (RivuSketchConversationIdentity::isGallery(conversationId)) return true;
  const auto visible = visibleSketchContext();
  // An open sketch means the selection has yet to leave the project conversation, so that id is
  // not final until the editor closes.
  if (conversationId == projectConversationIdFor(m_core.confirmed().selectedProjectId())) {
    return !visible;
  }
  if (!visible) {
    if (!isSketchConversation(conversationId)) return true;
    // No visible sketch means no key, so it is enough that some resolution ended at this id.
    return std::any_of(
        m_resolvedSketchConversationIds.begin(), m_resolvedSketchConversationIds.end(),
        [&conversationId](const auto& resolved) { return resolved.second == conversationId; });
  }
  // Conversations other than the visible sketch's do not wait for it.
  if (!RivuSketchConversationIdentity::matches(conversationId, visible->sketchId)) return true;
  const auto resolved =
      m_resolvedSketchConversationIds.find(visible->projectId + "::" + visible->sketchId);
  return resolved != m_resolvedSketchConversationIds.end() && resolved->second == conversationId;
}

// An id can qualify by its form, by the scope of its loaded record, or by matching a known sketch,
// tried in that order so that the list is walked last.
bool ChatSketchConversations::isSketchConversation(std::string conversationId) const {
  if (RivuSketchConversationIdentity::isGallery(conversationId) ||
      conversationId.starts_with("sketch::") || conversationId.starts_with("sketch-")) {
    return true;
  }
  const ConversationState& current = m_core.confirmed();
  // Only the selected conversation has its record in the state, so its scope is no evidence for
  // other ids.
  if (current.selectedConversationId() == conversationId && current.selectedConversation() &&
      current.selectedConversation()->scope == RivuConversationScope::sketch) {
    return true;
  }
  const std::vector<RivuSketch> sketches = current.sketches();
  return std::any_of(sketches.begin(), sketches.end(), [&conversationId](const RivuSketch& sketch) {
    return RivuSketchConversationIdentity::matches(conversationId, sketch.id);
  });
}

// Builds "sketch::p1::s1" for sketch "s1" while project "p1" is selected; after a project change
// the same sketch id gives another result.
std::string ChatSketchConversations::sketchConversationId(const std::string& sketchId) const {
  return "sketch::" + m_core.confirmed().selectedProjectId() + "::" + sketchId;
}

std::optional<RivuSketchContext> ChatSketchConversations::visibleSketchContext() const {
  return m_core.context()->sketches().visibleSketchContext();
}

std::optional<std::string> ChatSketchConversations::selectedSketchId() const {
  const auto visible = visibleSketchContext();
  return visible ? std::optional(visible->sketchId) : std::nullopt;
}

void ChatSketchConversations::setVisibleSketchEditor(RivuSketch sketch) {
  m_core.context()->sketches().setVisibleSketchEditor(std::move(sketch));
}

void ChatSketchConversations::clearVisibleSketchEditor() {
  m_core.context()->sketches().clearVisibleSketchEditor();
  m_sketchMessagesConversationId.reset();
  // Outdates a resolution in flight; without this it could pass its checks again if the same
  // sketch were reopened directly through setVisibleSketchEditor.
  ++m_resolutionGeneration;
}

QCoro::Task<void> ChatSketchConversations::selectSketchGalleryConversation() {
  const std::string projectId = m_core.confirmed().selectedProjectId();
  // The editor is cleared first so that a running sketch resolution cannot select its answer after
  // the gallery.
  clearVisibleSketchEditor();
  co_await m_feed.selectConversation(RivuSketchConversationIdentity::galleryId(projectId), false);
}

QCoro::Task<void> ChatSketchConversations::selectSketchConversation(RivuSketch sketch) {
  // An unusable sketch closes the editor rather than leaving the previous one open.
  if (sketch.projectId != m_core.confirmed().selectedProjectId() || text::isBlank(sketch.id)) {
    clearVisibleSketchEditor();
    co_return;
  }
  const auto visible = visibleSketchContext();
  // Reselecting the same sketch keeps its message pane open, while a change of sketch closes it.
  if (!visible || visible->projectId != sketch.projectId || visible->sketchId != sketch.id) {
    m_sketchMessagesConversationId.reset();
  }
  const std::string projectId = sketch.projectId;
  const std::string sketchId = sketch.id;
  // Has to come before the resolution, whose checks require this sketch to be the visible one. The
  // ids were copied above because the sketch is moved here.
  setVisibleSketchEditor(std::move(sketch));
  co_await selectSketchConversationIdentity(projectId, sketchId);
}

QCoro::Task<void> ChatSketchConversations::selectSketchConversationIdentity(std::string projectId,
                                                                            std::string sketchId) {
  const std::string key = sketchKeyOf(projectId, sketchId);
  // Turned into a shared future because two parties may wait on it: this call and a send to the
  // same sketch.
  const Future<void> resolution = toFuture<void>(
      resolveAndSelectSketchConversationIdentity(m_core.guard(this), projectId, key, sketchId));
  // Replaces the entry of an earlier resolution, which keeps running until its next check ends it.
  m_pendingSketchResolution = PendingSketchResolution{key, resolution};
  const auto guard = m_core.guard(this);
  resolution.whenDone([guard, resolution] {
    auto self = guard.lock();
    // Comparing the futures protects a newer entry: when A finishes after B has taken its place, B
    // stays pending.
    if (self && self->m_pendingSketchResolution &&
        self->m_pendingSketchResolution->resolution == resolution) {
      self->m_pendingSketchResolution.reset();
    }
  });
  co_await resolution;
}

// Drops only the recorded answer, so the next send resolves the sketch again. A resolution in
// flight is not stopped and may record its answer afterwards.
void ChatSketchConversations::forgetResolution(const std::string& projectId,
                                               const std::string& sketchId) {
  m_resolvedSketchConversationIds.erase(sketchKeyOf(projectId, sketchId));
}

// Policy: a newer resolution, binding or sketch on screen ends this one quietly; a failed
// resolution is a load failure of the selected conversation.
QCoro::Task<void> ChatSketchConversations::resolveAndSelectSketchConversationIdentity(
    WeakGuard<ChatSketchConversations> guard, std::string projectId, std::string key,
    std::string sketchId) {
  ResolutionStart start;
  ChatSketchResolver resolver;
  {
    auto self = guard.lock();
    if (!self) co_return;
    // Everything that has to be read or changed together happens in this call, before the first
    // suspension.
    start = self->startResolution(std::move(projectId), std::move(key), std::move(sketchId));
    // Copied out, so the resolver can be called without holding the lock.
    resolver = self->m_core.services().resolveSketchConversation;
  }
  QCoro::Task<bool> provisional = selectProvisionally(guard, start);
  // False means that the owner is gone or the resolution was overtaken, so the resolver is not
  // asked at all.
  if (!co_await std::move(provisional)) co_return;
  ChatSketchResolution resolved;
  std::exception_ptr failure;
  try {
    if (resolver) {
      resolved = co_await resolver(start.projectId, start.sketchId);
    } else {
      // With no resolver configured the sketch's own id serves as the answer, and its aliases
      // still lead to views cached under older ids.
      resolved = ChatSketchResolution{RivuSketchConversationIdentity::aliases(start.sketchId),
                                      "sketch::" + start.projectId + "::" + start.sketchId};
    }
  } catch (...) {
    // Kept rather than reported here, because the check that follows must first drop failures of
    // overtaken resolutions.
    failure = std::current_exception();
  }
  auto self = guard.lock();
  if (!self || !self->isCurrentResolution(start)) co_return;
  if (failure) {
    // A copy: the report changes the state the id lives in.
    const std::string selected = self->m_core.confirmed().selectedConversationId();
    self->m_feed.reportLoadFailure(selected, DebugLog::errorText(failure),
                                   "sketch conversation resolution");
    co_return;
  }
  // The coroutine is created while the owner is locked and takes the values as its own parameters;
  // the lock is then released before the wait.
  QCoro::Task<void> finishing = self->finishResolution(
      std::move(start), std::move(resolved.aliases), std::move(resolved.conversationId));
  self.reset();
  co_await std::move(finishing);
}

// Makes this the newest resolution and captures what the later checks compare against: binding,
// generation, project and sketch.
ChatSketchConversations::ResolutionStart ChatSketchConversations::startResolution(
    std::string projectId, std::string key, std::string sketchId) {
  ResolutionStart start{.binding = m_core.binding().current(),
                        .resolution = ++m_resolutionGeneration,
                        .projectId = std::move(projectId),
                        .key = std::move(key),
                        .sketchId = std::move(sketchId)};
  const std::string& selected = m_core.confirmed().selectedConversationId();
  // Reads the key from the new struct, since the parameter has been moved from.
  const auto resolved = m_resolvedSketchConversationIds.find(start.key);
  // The current view may stay only if it is the recorded answer and the feed still follows it. The
  // test must precede the erase, which removes that record.
  start.viewMayStay = resolved != m_resolvedSketchConversationIds.end() &&
                      resolved->second == selected && m_feed.isFollowing();
  // From here to a successful finish the sketch is unresolved, so neither a failure nor an
  // overtaken run leaves an outdated answer.
  m_resolvedSketchConversationIds.erase(start.key);
  // Saves what is on screen under an older id before the provisional selection replaces it, so
  // that migration can find it.
  if (listHolds(RivuSketchConversationIdentity::aliases(start.sketchId), selected)) {
    m_feed.rememberCurrentView();
  }
  return start;
}

// Shows the sketch's own id while its conversation resolves, unless the resolved one may stay;
// false once the resolution is no longer current.
QCoro::Task<bool> ChatSketchConversations::selectProvisionally(
    WeakGuard<ChatSketchConversations> guard, ResolutionStart start) {
  if (!start.viewMayStay) {
    auto self = guard.lock();
    if (!self) co_return false;
    QCoro::Task<void> provisional =
        self->m_feed.selectConversation("sketch::" + start.projectId + "::" + start.sketchId, true);
    // Releases the owner, so the lock is not held for the length of the selection.
    self.reset();
    co_await std::move(provisional);
  }
  auto self = guard.lock();
  // Also checked when nothing was selected, so the caller gets one answer for both paths.
  co_return self && self->isCurrentResolution(start);
}

// One false condition is enough to end the resolution: disposal, a newer generation, another
// binding, another project or another visible sketch.
bool ChatSketchConversations::isCurrentResolution(const ResolutionStart& start) const {
  if (m_core.isDisposed() || start.resolution != m_resolutionGeneration ||
      !m_core.binding().isCurrent(start.binding) ||
      m_core.confirmed().selectedProjectId() != start.projectId) {
    return false;
  }
  // The visible sketch can change without a new generation, as setVisibleSketchEditor leaves the
  // number alone.
  const auto visible = visibleSketchContext();
  return visible && visible->projectId == start.projectId && visible->sketchId == start.sketchId;
}

QCoro::Task<void> ChatSketchConversations::finishResolution(ResolutionStart start,
                                                            std::vector<std::string> aliases,
                                                            std::string conversationId) {
  // Order matters: the cached view is stored under the new id first, then the answer is recorded,
  // and only then is the id selected.
  migrateCachedSketchConversationView(aliases, conversationId, start.projectId);
  m_resolvedSketchConversationIds.insert_or_assign(start.key, conversationId);
  // A provisional selection always leads to a second one, even if the answer is the same id. A
  // view that stayed is selected again only if the answer, the selection or the feed no longer
  // fits.
  const bool reselect = !start.viewMayStay ||
                        m_core.confirmed().selectedConversationId() != conversationId ||
                        !m_feed.isFollowing();
  if (!reselect) {
    // Nothing on screen moves, but the sketch counts as resolved again and listeners need to know.
    m_core.notifyListeners();
    co_return;
  }
  QCoro::Task<void> selecting = m_feed.selectConversation(conversationId, true);
  co_await std::move(selecting);
}

// The best alias to carry over: most messages, then a bound agent thread, then the selected one,
// then order; none when no alias has a remembered view.
std::optional<std::string> ChatSketchConversations::bestCachedAlias(
    const std::vector<std::string>& aliases, const std::string& selected) const {
  // Counts entries of kind "message" only, so proposals and other entries do not make an alias
  // look fuller.
  const auto messageCount = [this](const std::string& id) {
    const ConversationSlot* held = m_core.findSlot(id);
    if (!held) return std::size_t{0};
    return static_cast<std::size_t>(std::count_if(
        held->rememberedFeed.begin(), held->rememberedFeed.end(),
        [](const RivuConversationFeedEntry& entry) { return entry.kind == "message"; }));
  };
  const auto hasThread = [this](const std::string& id) {
    const ConversationSlot* held = m_core.findSlot(id);
    return held && held->rememberedView && held->rememberedView->selectedConversation &&
           !text::isBlank(held->rememberedView->selectedConversation->codexThreadId.value_or(""));
  };
  const auto rank = [&](const std::string& id) {
    // Compared from left to right: (3, no thread) beats (2, thread), and (3, thread) beats (3, no
    // thread). Being selected matters only if both are equal.
    return std::make_tuple(messageCount(id), hasThread(id), id == selected);
  };
  std::optional<std::string> best;
  for (const std::string& alias : aliases) {
    const ConversationSlot* held = m_core.findSlot(alias);
    // A slot can exist without a remembered view, and then there is nothing to carry over from it.
    if (!held || !held->rememberedView) continue;
    // Strictly greater, so the first of two equal aliases wins.
    if (!best || rank(alias) > rank(*best)) best = alias;
  }
  return best;
}

void ChatSketchConversations::migrateCachedSketchConversationView(
    const std::vector<std::string>& aliases, const std::string& newId,
    const std::string& projectId) {
  const std::string selected = m_core.confirmed().selectedConversationId();
  // The remembered copy may lag behind the screen, so it is refreshed before the aliases are
  // ranked.
  if (listHolds(aliases, selected)) m_feed.rememberCurrentView();
  const std::optional<std::string> from = bestCachedAlias(aliases, selected);
  if (!from) return;
  const ConversationSlot& source = *m_core.findSlot(*from);
  // A copy, so that the source slot keeps its own view and the edits below affect only the carried
  // one.
  RememberedConversationView view = *source.rememberedView;
  // The snapshot belonged to the older id, so under the new id the view still counts as waiting
  // for its latest one.
  if (*from != newId) view.receivedLatestSnapshot = false;
  if (view.selectedConversation) {
    // Going through the map lets project, scope and id be rewritten together while the other
    // mapped values are kept.
    Value map = view.selectedConversation->toMap();
    map["projectId"] = projectId;
    map["scope"] = "sketch";
    const auto visible = visibleSketchContext();
    map["scopeId"] = visible ? visible->sketchId : std::string();
    view.selectedConversation = RivuConversation::fromMap(map, newId);
  }
  // Plan proposals stay with the conversation the backend gave them to.
  std::vector<RivuConversationFeedEntry> feed;
  std::copy_if(source.rememberedFeed.begin(), source.rememberedFeed.end(), std::back_inserter(feed),
               [](const RivuConversationFeedEntry& entry) { return entry.kind != "proposal"; });
  // The provisional selection may already show the new id, still empty: show the carried view.
  const ConversationState& shown = m_core.confirmed();
  // Messages already shown under the new id are never overwritten by the carried view.
  if (shown.selectedConversationId() == newId && shown.messages().empty()) {
    ConversationState::Changes changes{.hasMoreMessages = view.hasMoreMessages};
    changes.feedEntries = feed;
    // The carried record is used only if the state has none for the selected conversation.
    if (!shown.selectedConversation() && view.selectedConversation) {
      changes.selectedConversation = view.selectedConversation;
    }
    m_core.setConfirmed(std::move(changes));
  }
  // Written last from local copies, which also works when the best alias is the new id and both
  // are the same slot. What that slot remembered before is replaced.
  ConversationSlot& target = m_core.slot(newId);
  target.rememberedView = std::move(view);
  target.rememberedFeed = std::move(feed);
}

// ---- The sketch message pane

void ChatSketchConversations::openSketchMessages() {
  const std::string selected = m_core.confirmed().selectedConversationId();
  if (!visibleSketchContext() && !RivuSketchConversationIdentity::isGallery(selected)) return;
  if (!isSketchConversation(selected) || sketchMessagesVisible()) return;
  // The pane is tied to this id, so selecting another conversation hides it without a call to
  // close it.
  m_sketchMessagesConversationId = selected;
  m_core.notifyListeners();
}

void ChatSketchConversations::closeSketchMessages() {
  // Closing a closed pane does not notify anyone.
  if (!m_sketchMessagesConversationId) return;
  m_sketchMessagesConversationId.reset();
  if (!m_core.isDisposed()) m_core.notifyListeners();
}

// Forgets the pane once neither an editor nor the gallery is there to hold it. Unlike
// closeSketchMessages it does not notify, so a caller that needs a redraw must trigger it.
void ChatSketchConversations::closeMessagesWithEditor() {
  if (!visibleSketchContext() &&
      !RivuSketchConversationIdentity::isGallery(m_core.confirmed().selectedConversationId())) {
    m_sketchMessagesConversationId.reset();
  }
}

bool ChatSketchConversations::sketchMessagesVisible() const {
  const std::string selected = m_core.confirmed().selectedConversationId();
  if (!visibleSketchContext() && !RivuSketchConversationIdentity::isGallery(selected)) {
    return false;
  }
  // The stored id must still be the selected one; a pane opened for one sketch does not show for
  // the next.
  return m_sketchMessagesConversationId == selected && isSketchConversation(selected);
}

// ---- Sending to the sketch on screen

QCoro::Task<void> ChatSketchConversations::prepareSelectedConversationForSend() {
  const auto guard = m_core.guard(this);
  // Remembers the intended sketch, since the user may switch during the waits below.
  const auto visible = visibleSketchContext();
  const std::string selected = m_core.confirmed().selectedConversationId();
  if (RivuSketchConversationIdentity::isGallery(selected)) co_return;
  if (!visible) {
    // A sketch conversation without its editor cannot be checked against the screen, so it is
    // refused, while ordinary conversations need no preparation.
    if (isSketchConversation(selected)) {
      throw Error("invalid_state", "The sketch editor closed before its conversation was ready.");
    }
    co_return;
  }
  // Comes before the look at the resolution, because that may change while the save is waiting.
  co_await m_core.context()->sketches().ensureVisibleSketchSaved();
  std::string key;
  {
    auto self = guard.lock();
    if (!self) throw sketchStillResolvingError();
    key = sketchKeyOf(visible->projectId, visible->sketchId);
    if (m_pendingSketchResolution && m_pendingSketchResolution->key == key) {
      // Copied because the completion callback resets the member this future comes from.
      const Future<void> pending = m_pendingSketchResolution->resolution;
      self.reset();
      co_await pending;
    } else {
      const auto resolved = m_resolvedSketchConversationIds.find(key);
      const std::string current = m_core.confirmed().selectedConversationId();
      // All three must agree: the record, the selection and the sketch's own id. A recorded id of
      // another form, such as "sketch-s1", is resolved again before the send.
      const bool settled =
          resolved != m_resolvedSketchConversationIds.end() && resolved->second == current &&
          current == "sketch::" + m_core.confirmed().selectedProjectId() + "::" + visible->sketchId;
      if (!settled) {
        QCoro::Task<void> resolving =
            selectSketchConversationIdentity(visible->projectId, visible->sketchId);
        self.reset();
        co_await std::move(resolving);
      }
    }
  }
  auto self = guard.lock();
  if (!self) throw sketchStillResolvingError();
  const auto now = visibleSketchContext();
  const auto resolved = m_resolvedSketchConversationIds.find(key);
  // Needed after either wait, since a failed or overtaken resolution returns without throwing. A
  // failure shows here as a missing record, a switch as a different sketch, project or selection.
  if (!now || now->projectId != visible->projectId || now->sketchId != visible->sketchId ||
      m_core.confirmed().selectedProjectId() != visible->projectId ||
      resolved == m_resolvedSketchConversationIds.end() ||
      m_core.confirmed().selectedConversationId() != resolved->second) {
    throw sketchStillResolvingError();
  }
}

std::optional<std::string> ChatSketchConversations::resolvedSketchConversationFor(
    const RivuSketchContext& sketch) const {
  // Gives nothing for a sketch that was never resolved, was forgotten, or is being resolved at the
  // moment.
  const auto it =
      m_resolvedSketchConversationIds.find(sketchKeyOf(sketch.projectId, sketch.sketchId));
  return it == m_resolvedSketchConversationIds.end() ? std::nullopt : std::optional(it->second);
}

}  // namespace trevix

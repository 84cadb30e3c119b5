// The sketch conversations of ChatProviderImpl: the sketch open in the design editor resolved to
// its conversation (the latest resolution wins), cached views carried over from the sketch's
// older ids, the sketch message pane, and the check before a send that the message goes to the
// conversation of the sketch on screen.

#include "base/log.h"
#include "base/text.h"
#include "base/value.h"
#include "chat/conversation/chat_provider_impl.h"
#include "gateway/core/rivu_sketch_conversation_identity.h"
#include "shell/adapters/chat_context_adapter.h"

#include <algorithm>
#include <iterator>
#include <tuple>

namespace trevix {

// True means that nothing is left to resolve for this id, not that it belongs to a sketch. Ids
// unrelated to the sketch on screen pass, and an id of that sketch passes only if it is the one
// recorded for it.
bool ChatProviderImpl::isResolvedSketchConversation(const std::string& conversationId) const {
  if (RivuSketchConversationIdentity::isGallery(conversationId)) return true;
  const auto visible = m_context->sketches().visibleSketchContext();
  // The project's own conversation counts as settled only while no sketch is on screen, since with
  // one open the selection still has to move to that sketch.
  if (conversationId == projectConversationIdFor(confirmed().selectedProjectId())) {
    return !visible;
  }
  if (!visible) {
    if (!isSketchConversation(conversationId)) return true;
    // With no sketch on screen there is no key to look up, so the recorded conversation ids
    // themselves are searched.
    return std::any_of(
        m_resolvedSketchConversationIds.begin(), m_resolvedSketchConversationIds.end(),
        [&conversationId](const auto& resolved) { return resolved.second == conversationId; });
  }
  // An id that does not match the visible sketch is not held back by that sketch's resolution.
  if (!RivuSketchConversationIdentity::matches(conversationId, visible->sketchId)) return true;
  const auto resolved =
      m_resolvedSketchConversationIds.find(visible->projectId + "::" + visible->sketchId);
  return resolved != m_resolvedSketchConversationIds.end() && resolved->second == conversationId;
}


namespace {

// Project "p1" and sketch "s1" give "p1::s1", the key of the resolved ids and of the pending
// resolution. isResolvedSketchConversation builds the same text by hand, so both must change
// together. The conversation id "sketch::p1::s1" is a different string.
std::string sketchKeyOf(const std::string& projectId, const std::string& sketchId) {
  return projectId + "::" + sketchId;
}

bool listHolds(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

// Goes from the cheapest test to the dearest: the form of the id, then the scope of the loaded
// conversation, then a match against the sketches in the state. An id that meets none of them is
// not a sketch conversation.
bool ChatProviderImpl::isSketchConversation(std::string conversationId) const {
  if (RivuSketchConversationIdentity::isGallery(conversationId) ||
      conversationId.starts_with("sketch::") || conversationId.starts_with("sketch-")) {
    return true;
  }
  const ConversationState& current = confirmed();
  // The state holds the record of the selected conversation, so scope can speak only for that id.
  if (current.selectedConversationId() == conversationId && current.selectedConversation() &&
      current.selectedConversation()->scope == RivuConversationScope::sketch) {
    return true;
  }
  // Recognises ids without either prefix, as long as their sketch is in the current list.
  const std::vector<RivuSketch> sketches = current.sketches();
  return std::any_of(sketches.begin(), sketches.end(), [&conversationId](const RivuSketch& sketch) {
    return RivuSketchConversationIdentity::matches(conversationId, sketch.id);
  });
}

// With project "p1" selected, "s1" gives "sketch::p1::s1", the same form as the provisional id.
// The result follows the selected project, so it should not be kept across a project change.
std::string ChatProviderImpl::sketchConversationId(const std::string& sketchId) const {
  return "sketch::" + confirmed().selectedProjectId() + "::" + sketchId;
}

std::optional<RivuSketchContext> ChatProviderImpl::visibleSketchContext() const {
  return m_context->sketches().visibleSketchContext();
}

std::optional<std::string> ChatProviderImpl::selectedSketchId() const {
  const auto visible = visibleSketchContext();
  return visible ? std::optional(visible->sketchId) : std::nullopt;
}

void ChatProviderImpl::setVisibleSketchEditor(RivuSketch sketch) {
  m_context->sketches().setVisibleSketchEditor(std::move(sketch));
}

void ChatProviderImpl::clearVisibleSketchEditor() {
  m_context->sketches().clearVisibleSketchEditor();
  m_sketchMessagesConversationId.reset();
  // A resolution still waiting holds an older number and ends at its next check, even if the same
  // sketch is back on screen by then.
  ++m_sketchResolutionGeneration;
}

QCoro::Task<void> ChatProviderImpl::selectSketchGalleryConversation() {
  const std::string projectId = confirmed().selectedProjectId();
  // Clearing comes before the selection, so that a sketch resolution under way is already out of
  // date and cannot go on to select its result over the gallery.
  clearVisibleSketchEditor();
  co_await selectConversation(RivuSketchConversationIdentity::galleryId(projectId), false);
}

QCoro::Task<void> ChatProviderImpl::selectSketchConversation(RivuSketch sketch) {
  // A sketch of another project or one with a blank id cannot be resolved here, so the call closes
  // the editor instead and leaves the selected conversation alone.
  if (sketch.projectId != confirmed().selectedProjectId() || text::isBlank(sketch.id)) {
    clearVisibleSketchEditor();
    co_return;
  }
  const auto visible = visibleSketchContext();
  // The message pane closes only when the sketch changes; selecting the sketch already on screen
  // leaves it open.
  if (!visible || visible->projectId != sketch.projectId || visible->sketchId != sketch.id) {
    m_sketchMessagesConversationId.reset();
  }
  // Both ids are copied out because the sketch is moved into the editor next.
  const std::string projectId = sketch.projectId;
  const std::string sketchId = sketch.id;
  // The editor must show the sketch before resolution starts: each currency check compares against
  // the visible sketch and would otherwise end the resolution.
  setVisibleSketchEditor(std::move(sketch));
  co_await selectSketchConversationIdentity(projectId, sketchId);
}

// Runs the resolution as a shared future and publishes it with its key, so that a send to the same
// sketch can wait for this one rather than start a second.
QCoro::Task<void> ChatProviderImpl::selectSketchConversationIdentity(std::string projectId,
                                                                     std::string sketchId) {
  const std::string key = sketchKeyOf(projectId, sketchId);
  const Future<void> resolution = toFuture<void>(
      resolveAndSelectSketchConversationIdentity(weakGuard(this), projectId, key, sketchId));
  // Stored before the callback is attached, so the callback finds its own entry even if it runs at
  // once.
  m_pendingSketchResolution = PendingSketchResolution{key, resolution};
  const auto guard = weakGuard(this);
  resolution.whenDone([guard, resolution] {
    auto self = guard.lock();
    // Clears the entry only if it is still this resolution's. If B has replaced A, A finishing
    // must leave B in place for sends to wait on.
    if (self && self->m_pendingSketchResolution &&
        self->m_pendingSketchResolution->resolution == resolution) {
      self->m_pendingSketchResolution.reset();
    }
  });
  co_await resolution;
}

// Decides after each wait whether the resolution may still change anything: provider alive, newest
// generation, same binding, same project and same visible sketch.
bool ChatProviderImpl::isCurrentSketchConversationResolution(Generation::Value binding,
                                                              const std::string& projectId,
                                                              std::uint64_t resolution,
                                                              const std::string& sketchId) const {
  if (m_disposed || resolution != m_sketchResolutionGeneration ||
      !m_binding.isCurrent(binding) || confirmed().selectedProjectId() != projectId) {
    return false;
  }
  // Checked besides the generation because setVisibleSketchEditor can change the sketch without
  // raising that number.
  const auto visible = visibleSketchContext();
  return visible && visible->projectId == projectId && visible->sketchId == sketchId;
}

// Works through the weak guard rather than a plain pointer, since the provider may be gone after
// each suspension. The steps are: record the start, show a provisional id, ask for the real one,
// carry over the cached view, select.
QCoro::Task<void> ChatProviderImpl::resolveAndSelectSketchConversationIdentity(
    WeakGuard<ChatProviderImpl> guard, std::string projectId, std::string key,
    std::string sketchId) {
  Generation::Value binding = 0;
  std::uint64_t resolution = 0;
  bool viewMayStay = false;
  ChatSketchResolver resolver;
  {
    auto self = guard.lock();
    if (!self) co_return;
    binding = self->m_binding.current();
    // Taking a new number puts every earlier resolution out of date.
    resolution = ++self->m_sketchResolutionGeneration;
    const std::string& selected = self->confirmed().selectedConversationId();
    const auto resolved = self->m_resolvedSketchConversationIds.find(key);
    // The view may stay if the recorded answer is already selected and its feed is live. This has
    // to be worked out before the record is erased below.
    viewMayStay = resolved != self->m_resolvedSketchConversationIds.end() &&
                  resolved->second == selected && self->m_feedSubscription.isActive();
    // Until this resolution succeeds the sketch counts as unresolved. A failure therefore leaves
    // no old answer behind for a send to rely on.
    self->m_resolvedSketchConversationIds.erase(key);
    // The view shown under an older id is saved now, because the provisional selection is about to
    // replace it and the migration needs it later.
    if (listHolds(RivuSketchConversationIdentity::aliases(sketchId), selected)) {
      self->rememberCurrentView();
    }
    resolver = self->m_services.resolveSketchConversation;
  }
  if (!viewMayStay) {
    auto self = guard.lock();
    if (!self) co_return;
    QCoro::Task<void> provisional =
        self->selectConversation("sketch::" + projectId + "::" + sketchId, true);
    // The lock is let go before the wait, so it is not held while the coroutine is suspended.
    self.reset();
    co_await std::move(provisional);
  }
  {
    // The selection may have taken a while, so currency is checked before the resolver is asked.
    auto self = guard.lock();
    if (!self ||
        !self->isCurrentSketchConversationResolution(binding, projectId, resolution, sketchId)) {
      co_return;
    }
  }
  ChatSketchResolution resolved;
  std::exception_ptr failure;
  try {
    if (resolver) {
      resolved = co_await resolver(projectId, sketchId);
    } else {
      // Without a resolver the sketch's own id is the answer, for example "sketch::p1::s1", and
      // the known aliases still allow cached views to be carried over.
      resolved = ChatSketchResolution{RivuSketchConversationIdentity::aliases(sketchId),
                                      "sketch::" + projectId + "::" + sketchId};
    }
  } catch (...) {
    // Held back until currency is checked, so that the failure of an overtaken resolution is not
    // reported.
    failure = std::current_exception();
  }
  auto self = guard.lock();
  if (!self ||
      !self->isCurrentSketchConversationResolution(binding, projectId, resolution, sketchId)) {
    co_return;
  }
  if (failure) {
    // A copy: the report changes the state the id lives in.
    const std::string selected = self->confirmed().selectedConversationId();
    self->reportLoadFailure(selected, DebugLog::errorText(failure),
                            "sketch conversation resolution");
    co_return;
  }
  // Migration runs before the selection, so the carried view is already stored under the new id
  // when that id is selected.
  self->migrateCachedSketchConversationView(resolved.aliases, resolved.conversationId, projectId);
  self->m_resolvedSketchConversationIds.insert_or_assign(key, resolved.conversationId);
  // Even a view that could stay is selected again if the selection or the subscription changed
  // during the wait, or if the answer is a different id.
  const bool reselect = !viewMayStay ||
                        self->confirmed().selectedConversationId() != resolved.conversationId ||
                        !self->m_feedSubscription.isActive();
  if (reselect) {
    QCoro::Task<void> selecting = self->selectConversation(resolved.conversationId, true);
    self.reset();
    co_await std::move(selecting);
  } else {
    // The selection is unchanged, but the sketch has just become resolved again, which listeners
    // would not otherwise learn.
    self->notifyListeners();
  }
}

void ChatProviderImpl::migrateCachedSketchConversationView(const std::vector<std::string>& aliases,
                                                           const std::string& newId,
                                                           const std::string& projectId) {
  const std::string selected = confirmed().selectedConversationId();
  // Brings the cache up to date for the selected alias before the aliases are compared.
  if (listHolds(aliases, selected)) rememberCurrentView();
  // The best alias: most messages, then a bound agent thread, then the selected one, then order.
  std::optional<std::size_t> best;
  auto messageCount = [this](const std::string& id) {
    const auto it = m_rememberedFeeds.find(id);
    if (it == m_rememberedFeeds.end()) return std::size_t{0};
    return static_cast<std::size_t>(std::count_if(
        it->second.begin(), it->second.end(),
        [](const RivuConversationFeedEntry& entry) { return entry.kind == "message"; }));
  };
  auto hasThread = [this](const std::string& id) {
    const auto it = m_rememberedViews.find(id);
    return it != m_rememberedViews.end() && it->second.selectedConversation &&
           !text::isBlank(it->second.selectedConversation->codexThreadId.value_or(""));
  };
  for (std::size_t i = 0; i < aliases.size(); ++i) {
    // An alias with a feed but no remembered view cannot be carried over.
    if (!m_rememberedViews.contains(aliases[i])) continue;
    if (!best) {
      best = i;
      continue;
    }
    const std::string& a = aliases[i];
    const std::string& b = aliases[*best];
    const auto rank = [&](const std::string& id) {
      // Tuples compare from left to right: 3 messages without a thread beat 2 with one, while at 3
      // each the thread decides. The strict comparison below leaves a full tie with the earlier
      // alias.
      return std::make_tuple(messageCount(id), hasThread(id), id == selected);
    };
    if (rank(a) > rank(b)) best = i;
  }
  if (!best) return;
  const std::string& from = aliases[*best];
  RememberedView view = m_rememberedViews.at(from);
  // A snapshot received under another id says nothing about the new one, so the carried view must
  // not pass as up to date.
  if (from != newId) view.receivedLatestSnapshot = false;
  if (view.selectedConversation) {
    // The record is rebuilt through its map so that project, scope and id all name the new
    // conversation.
    Value map = view.selectedConversation->toMap();
    map["projectId"] = projectId;
    map["scope"] = "sketch";
    const auto visible = visibleSketchContext();
    map["scopeId"] = visible ? visible->sketchId : std::string();
    view.selectedConversation = RivuConversation::fromMap(map, newId);
  }
  std::vector<RivuConversationFeedEntry> feed;
  if (const auto it = m_rememberedFeeds.find(from); it != m_rememberedFeeds.end()) {
    // Plan proposals stay with the conversation the backend gave them to.
    std::copy_if(it->second.begin(), it->second.end(), std::back_inserter(feed),
                 [](const RivuConversationFeedEntry& entry) { return entry.kind != "proposal"; });
  }
  // The provisional selection may already show the new id, still empty: show the carried view.
  if (confirmed().selectedConversationId() == newId && confirmed().messages().empty()) {
    ConversationState::Changes changes{.hasMoreMessages = view.hasMoreMessages};
    changes.feedEntries = feed;
    // A conversation record already in the state is kept; the carried one only fills a gap.
    if (!confirmed().selectedConversation() && view.selectedConversation) {
      changes.selectedConversation = view.selectedConversation;
    }
    setConfirmed(std::move(changes));
  }
  // Replaces whatever was cached under the new id, including an alias entry that lost the ranking.
  // The entry of the source alias stays unless it is the same id.
  m_rememberedViews.insert_or_assign(newId, std::move(view));
  m_rememberedFeeds.insert_or_assign(newId, std::move(feed));
}

// ---- The sketch message pane

void ChatProviderImpl::openSketchMessages() {
  const std::string selected = confirmed().selectedConversationId();
  if (!visibleSketchContext() && !RivuSketchConversationIdentity::isGallery(selected)) return;
  if (!isSketchConversation(selected) || sketchMessagesVisible()) return;
  // Storing the id rather than a flag makes the pane disappear by itself once another conversation
  // is selected.
  m_sketchMessagesConversationId = selected;
  notifyListeners();
}

void ChatProviderImpl::closeSketchMessages() {
  if (!m_sketchMessagesConversationId) return;
  m_sketchMessagesConversationId.reset();
  // The field is cleared even after disposal, but listeners are no longer called.
  if (!m_disposed) notifyListeners();
}

bool ChatProviderImpl::sketchMessagesVisible() const {
  const std::string selected = confirmed().selectedConversationId();
  if (!visibleSketchContext() && !RivuSketchConversationIdentity::isGallery(selected)) {
    return false;
  }
  return m_sketchMessagesConversationId == selected && isSketchConversation(selected);
}

// ---- Sending to the sketch on screen

QCoro::Task<void> ChatProviderImpl::prepareSelectedConversationForSend() {
  const auto guard = weakGuard(this);
  // This snapshot is the target of the send; the final check compares the screen with it after all
  // the waiting.
  const auto visible = visibleSketchContext();
  const std::string selected = confirmed().selectedConversationId();
  const std::string projectId = confirmed().selectedProjectId();
  if (RivuSketchConversationIdentity::isGallery(selected)) co_return;
  if (!visible) {
    // Without an open editor a sketch conversation cannot be confirmed, so the send is refused;
    // other conversations go ahead.
    if (isSketchConversation(selected)) {
      throw Error("invalid_state", "The sketch editor closed before its conversation was ready.");
    }
    co_return;
  }
  // Saving suspends, so the state of the resolution is looked at only afterwards.
  co_await m_context->sketches().ensureVisibleSketchSaved();
  std::string key;
  {
    auto self = guard.lock();
    if (!self) throw sketchStillResolvingError();
    key = sketchKeyOf(visible->projectId, visible->sketchId);
    if (m_pendingSketchResolution && m_pendingSketchResolution->key == key) {
      // A copy of the future, because its completion callback clears the member while this
      // coroutine waits.
      const Future<void> pending = m_pendingSketchResolution->resolution;
      self.reset();
      co_await pending;
    } else {
      const auto resolved = m_resolvedSketchConversationIds.find(key);
      const std::string current = confirmed().selectedConversationId();
      // Settled needs the recorded id to be selected and to have the sketch's own form. If
      // "p1::s1" is recorded as "sketch-s1", the send resolves again even though that id is
      // selected.
      const bool settled = resolved != m_resolvedSketchConversationIds.end() &&
                           resolved->second == current &&
                           current == "sketch::" + confirmed().selectedProjectId() +
                                          "::" + visible->sketchId;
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
  // The wait alone proves nothing, as a resolution that failed or was overtaken also returns
  // normally. Only a recorded answer that is selected for the same sketch lets the send continue.
  if (!now || now->projectId != visible->projectId || now->sketchId != visible->sketchId ||
      confirmed().selectedProjectId() != visible->projectId ||
      resolved == m_resolvedSketchConversationIds.end() ||
      confirmed().selectedConversationId() != resolved->second) {
    throw sketchStillResolvingError();
  }
  (void)projectId;
}

std::optional<std::string> ChatProviderImpl::resolvedSketchConversationFor(
    const RivuSketchContext& sketch) const {
  // Empty while a resolution is running as well, since its start erases the record.
  const auto it = m_resolvedSketchConversationIds.find(sketchKeyOf(sketch.projectId, sketch.sketchId));
  return it == m_resolvedSketchConversationIds.end() ? std::nullopt : std::optional(it->second);
}

}  // namespace trevix

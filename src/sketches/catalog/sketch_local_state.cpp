/*
 * Chains the preference operations of each sketch so that no two of them overlap. write() and
 * remove() hand their work to serialize(), which has runAfterPrevious() wait for the sketch's last
 * queued future and records the new one in m_pending; different sketches do not wait for each
 * other. remove() also marks the identity in m_deleted, which a queued write tests when its turn
 * comes. recover() reads the stored keys to find the sketches to put through remove().
 */
#include "sketches/catalog/sketch_local_state.h"

#include "backend/api/preferences_store.h"
#include "base/async/post.h"
#include "base/error.h"
#include "gateway/workspace/rivu_sketch_reference.h"

#include <algorithm>
#include <array>

namespace trevix {

namespace {

constexpr std::array<std::string_view, 3> kLocalStatePrefixes = {
    SketchLocalState::kHistoryPrefix, SketchLocalState::kViewportPrefix,
    SketchLocalState::kZoomPrefix};

std::string keyOf(std::string_view prefix, std::string_view projectId, std::string_view sketchId) {
  std::string key(prefix);
  key += projectId;
  key += '.';
  key += sketchId;
  return key;
}

// The action is taken by value because a coroutine lambda reads its captures from the lambda
// object: this frame keeps that object alive until the action has finished.
QCoro::Task<void> runAfterPrevious(Future<void> previous, SketchLocalState::Action action) {
  if (previous.isDone()) {
    // Without this wait the action would start inside serialize(), before its future is in
    // m_pending.
    co_await afterCurrentEvent();
  } else {
    try {
      co_await previous;
    } catch (...) {
      // An earlier operation's failure is its own caller's.
    }
  }
  co_await action();
}

QCoro::Task<void> loaded(const std::shared_ptr<PreferencesStore>& preferences) {
  if (!preferences) throw Error("invalid_state", "The preferences are not available.");
  co_await preferences->load();
}

}  // namespace

std::shared_ptr<SketchLocalState> SketchLocalState::create(
    std::shared_ptr<PreferencesStore> preferences) {
  return std::shared_ptr<SketchLocalState>(new SketchLocalState(std::move(preferences)));
}

std::string SketchLocalState::identity(std::string_view projectId, std::string_view sketchId) {
  std::string identity(projectId);
  identity += '.';
  identity += sketchId;
  return identity;
}

std::string SketchLocalState::historyKey(std::string_view projectId, std::string_view sketchId) {
  return keyOf(kHistoryPrefix, projectId, sketchId);
}

std::string SketchLocalState::viewportKey(std::string_view projectId, std::string_view sketchId) {
  return keyOf(kViewportPrefix, projectId, sketchId);
}

std::string SketchLocalState::zoomKey(std::string_view projectId, std::string_view sketchId) {
  return keyOf(kZoomPrefix, projectId, sketchId);
}

Future<void> SketchLocalState::serialize(const std::string& identity, Action action) {
  const auto pending = m_pending.find(identity);
  Future<void> previous = pending == m_pending.end() ? Future<void>::ready() : pending->second;
  Future<void> operation = toFuture<void>(runAfterPrevious(std::move(previous), std::move(action)));
  // The newest operation replaces the entry, so the next caller waits for it and, through it, for
  // the earlier ones.
  m_pending[identity] = operation;
  const std::weak_ptr<SketchLocalState> weak = weak_from_this();
  operation.whenDone([weak, identity, operation] {
    const auto self = weak.lock();
    if (!self) return;
    const auto current = self->m_pending.find(identity);
    // With A and B queued, the entry already holds B when A finishes and must stay, or a third
    // operation would not wait for B; B's own end removes it.
    if (current != self->m_pending.end() && current->second == operation) {
      self->m_pending.erase(current);
    }
  });
  return operation;
}

Future<void> SketchLocalState::write(std::string key, std::string projectId, std::string sketchId,
                                     std::optional<std::string> value) {
  const std::string id = identity(projectId, sketchId);
  const std::weak_ptr<SketchLocalState> weak = weak_from_this();
  return serialize(id, [weak, id, key = std::move(key), value = std::move(value),
                        preferences = m_preferences]() -> QCoro::Task<void> {
    {
      // Tested when the write's turn comes, so a deletion made while it waited still stops it. One
      // made after this test queues its removal behind this write, which clears the key again. The
      // strong pointer is let go before the first wait.
      const auto self = weak.lock();
      if (!self || self->isDeleted(id)) co_return;
    }
    co_await loaded(preferences);
    if (value) {
      co_await preferences->setString(key, *value);
    } else {
      co_await preferences->remove(key);
    }
  });
}

Future<void> SketchLocalState::remove(std::string projectId, std::string sketchId) {
  const std::string id = identity(projectId, sketchId);
  // Marked before queuing, so writes already waiting skip themselves; nothing in this class takes
  // the mark away again.
  m_deleted.insert(id);
  return serialize(id, [projectId = std::move(projectId), sketchId = std::move(sketchId),
                        preferences = m_preferences]() -> QCoro::Task<void> {
    co_await loaded(preferences);
    // Exactly the sketch's own keys: a suffix match would also take the keys of a sketch whose
    // id ends like this one's ("b" and "a.b").
    for (const std::string_view prefix : kLocalStatePrefixes) {
      const std::string key = keyOf(prefix, projectId, sketchId);
      if (preferences->containsKey(key)) co_await preferences->remove(key);
    }
  });
}

std::vector<std::string> SketchLocalState::sketchIdsWithKeys(const std::string& projectId) const {
  std::vector<std::string> ids;
  for (const std::string_view prefix : kLocalStatePrefixes) {
    const std::string head = keyOf(prefix, projectId, "");
    for (const std::string& key : m_preferences->keys(head)) {
      // For project "p1" the history head ends in "v1.p1.", so a key ending in "v1.p1.s1" yields
      // "s1".
      const std::string sketchId = key.substr(head.size());
      // Only what the editor writes: ids of the sketch identity rule, no other key's tail.
      if (!RivuSketchReference::isValidIdentity(sketchId)) continue;
      // A sketch with both history and viewport is found under two prefixes but listed once.
      if (std::find(ids.begin(), ids.end(), sketchId) == ids.end()) ids.push_back(sketchId);
    }
  }
  return ids;
}

QCoro::Task<void> SketchLocalState::recover(DeletedTest isDeleted, std::string projectId) {
  const std::weak_ptr<SketchLocalState> weak = weak_from_this();
  const std::shared_ptr<PreferencesStore> preferences = m_preferences;
  co_await loaded(preferences);
  std::vector<std::string> sketchIds;
  {
    const auto self = weak.lock();
    if (!self) co_return;
    sketchIds = self->sketchIdsWithKeys(projectId);
  }
  for (const std::string& sketchId : sketchIds) {
    const bool deleted = co_await isDeleted(sketchId);
    if (!deleted) continue;
    Future<void> removal;
    {
      const auto self = weak.lock();
      if (!self) co_return;
      removal = self->remove(projectId, sketchId);
    }
    // Awaited before the next sketch is asked about, so a failed removal ends the recovery as
    // well.
    co_await removal;
  }
}

}  // namespace trevix

/*
 * Keeps one collection of sketches per project, where predicted saves and deletes lie over the
 * confirmed lists from the backend. Binding a project starts an observation, and each delivered
 * list passes through takeObservedList into the collection, whose listener then writes the cache
 * and tells the catalog's own listeners. The set of deleted keys ties the paths together: deletes
 * and vanished sketches fill it, and saves consult it before and while they run. A bind generation
 * makes deliveries from earlier bindings fall away. Work that outlives a call holds the catalog
 * weakly and locks it again after each wait.
 */
#include "sketches/catalog/sketch_catalog_provider_impl.h"

#include "base/error.h"
#include "base/value.h"
#include "gateway/workspace/rivu_workspace_sketches.h"
#include "sketches/catalog/sketch_cache.h"
#include "sketches/catalog/sketch_identity.h"
#include "sketches/catalog/sketch_local_state.h"
#include "sketches/sketches_gateway.h"

#include <algorithm>
#include <exception>

namespace trevix {

namespace {

Error sketchDeletedError() {
  return Error("invalid_state", std::string(RivuWorkspaceSketches::kSketchDeletedMessage));
}

// Background work of the catalog whose failure changes nothing it shows.
void launchQuietly(QCoro::Task<void> task) {
  launch(std::move(task), [](std::exception_ptr) {});
}

// Wraps a future as the task that launchQuietly takes. The future comes by value, so the coroutine
// owns it for the whole wait.
QCoro::Task<void> awaitQuietly(Future<void> future) {
  co_await future;
}

}  // namespace

std::shared_ptr<SketchCatalogProviderImpl> SketchCatalogProviderImpl::create(Inputs inputs) {
  return std::shared_ptr<SketchCatalogProviderImpl>(new SketchCatalogProviderImpl(std::move(inputs)));
}

SketchCatalogProviderImpl::SketchCatalogProviderImpl(Inputs inputs)
    : m_cacheEnabled(inputs.cacheEnabled),
      m_gateway(std::move(inputs.gateway)),
      m_localState(std::move(inputs.localState)) {
  // Collections hold the listener only; it does nothing once the catalog went.
  m_collectionListener = std::make_shared<const std::function<void()>>([this] { notifySafely(); });
}

// The collection listener captures a bare this, so dispose has to take it off the collections
// before the members go.
SketchCatalogProviderImpl::~SketchCatalogProviderImpl() {
  dispose();
}

SketchCatalogProviderImpl::Collection& SketchCatalogProviderImpl::collectionFor(
    const std::string& projectId) {
  auto found = m_collections.find(projectId);
  if (found == m_collections.end()) {
    // Each collection is held by pointer, so a reference returned from here stays good when other
    // projects are added later.
    auto collection = std::make_unique<Collection>(SketchCollectionState{.projectId = projectId});
    if (!m_disposed) collection->addListener(m_collectionListener);
    found = m_collections.emplace(projectId, std::move(collection)).first;
  }
  return *found->second;
}

std::vector<RivuSketch> SketchCatalogProviderImpl::sketchesFor(std::string projectId) const {
  const auto found = m_collections.find(projectId);
  return found == m_collections.end() ? std::vector<RivuSketch>{}
                                      : found->second->value().sketches;
}

// Searches the bound project only, and in the shown value, so a predicted save that the backend
// has not listed yet can be the answer.
std::optional<RivuSketch> SketchCatalogProviderImpl::latestSketch(
    const std::string& sketchId) const {
  const auto found = m_collections.find(m_boundProjectId);
  if (found == m_collections.end()) return std::nullopt;
  const SketchCollectionState value = found->second->value();
  const RivuSketch* listed = value.find(sketchId);
  return listed ? std::optional<RivuSketch>(*listed) : std::nullopt;
}

// Also runs as the listener of every collection, so a change in another project writes the bound
// project's cache again.
void SketchCatalogProviderImpl::notifySafely() {
  persistCache();
  if (!m_disposed) notifyListeners();
}

void SketchCatalogProviderImpl::persistCache() {
  if (!m_cacheEnabled || m_disposed || m_boundProjectId.empty()) return;
  launchQuietly(m_gateway->mergeIntoCache(exportCache(), m_boundProjectId));
}

// Takes the confirmed value and not the shown one: a predicted save or delete can still fail and
// must not reach the cache.
Value SketchCatalogProviderImpl::exportCache() const {
  const auto found = m_collections.find(m_boundProjectId);
  return SketchCache::encode(found == m_collections.end()
                                 ? std::vector<RivuSketch>{}
                                 : found->second->confirmedValue().sketches);
}

// The bound id is set before reconcile because the listener writes the cache under that id. Cached
// sketches become confirmed ones, so the first observed list that lacks one of them marks it as
// deleted.
void SketchCatalogProviderImpl::warmFromCache(const Value& cache, std::string projectId) {
  if (m_disposed) return;
  m_boundProjectId = std::move(projectId);
  Collection& collection = collectionFor(m_boundProjectId);
  collection.reconcile(
      collection.confirmedValue().withSketches(SketchCache::decode(cache, m_boundProjectId)));
}

QCoro::Task<void> SketchCatalogProviderImpl::bindProject(std::string projectId) {
  if (m_disposed) co_return;
  // Raised before anything is notified, so a late delivery of the former subscription is already
  // out of date.
  const std::uint64_t generation = ++m_bindGeneration;
  StreamSubscription previous = std::move(m_sketchSubscription);
  clearVisibleSketchEditor();
  m_boundProjectId = projectId;
  notifySafely();
  previous.cancel();
  // A listener told by notifySafely may bind again or dispose. If this call took generation 5 and
  // such a listener raised it to 6, the call stops here and leaves the newer observation in place.
  // An empty id ends here too, with nothing observed.
  if (m_disposed || generation != m_bindGeneration || projectId.empty()) co_return;
  observeBoundProject(generation, projectId);
}

void SketchCatalogProviderImpl::observeBoundProject(std::uint64_t generation,
                                                    const std::string& projectId) {
  if (m_localState) {
    const std::shared_ptr<SketchesGateway> gateway = m_gateway;
    // The callback holds the gateway and not the catalog, so recovery can go on asking about
    // deletions after the catalog went.
    launchQuietly(m_localState->recover(
        [gateway, projectId](std::string sketchId) {
          return gateway->isSketchDeleted(projectId, std::move(sketchId));
        },
        projectId));
  }
  const auto guard = weakGuard(this);
  m_sketchSubscription = m_gateway->observeSketches(projectId).listen(
      [guard, generation](const std::vector<RivuSketch>& delivered) {
        if (const auto self = guard.lock()) self->takeObservedList(generation, delivered);
      },
      [guard, generation](std::exception_ptr) {
        // The list keeps its last values; the subscription goes on.
        const auto self = guard.lock();
        if (self && generation == self->m_bindGeneration) self->notifySafely();
      });
}

// Treats each delivery as the full list. With a and b confirmed and a and c delivered, b is marked
// deleted and its local state removed, then a and c become the confirmed sketches.
void SketchCatalogProviderImpl::takeObservedList(std::uint64_t generation,
                                                 const std::vector<RivuSketch>& delivered) {
  if (m_disposed || generation != m_bindGeneration) return;
  Collection& collection = collectionFor(m_boundProjectId);
  std::set<std::string> ids;
  for (const RivuSketch& sketch : delivered) ids.insert(sketch.id);
  // Only confirmed sketches can vanish: a first save still in flight is not listed yet.
  for (const RivuSketch& confirmed : collection.confirmedValue().sketches) {
    if (ids.contains(confirmed.id)) continue;
    m_deletedSketchKeys.insert(SketchIdentity::key(confirmed));
    if (m_localState) launchQuietly(awaitQuietly(m_localState->remove(confirmed.projectId, confirmed.id)));
  }
  std::vector<RivuSketch> listed;
  std::copy_if(delivered.begin(), delivered.end(), std::back_inserter(listed),
               [this](const RivuSketch& sketch) { return sketch.projectId == m_boundProjectId; });
  // The revision rises by one with each accepted list; deleteSketch relies on this to tell a later
  // list from the one it started with.
  const SketchCollectionState& before = collection.confirmedValue();
  collection.reconcile(before.withSketches(std::move(listed), before.sourceRevision + 1));
}

// A key leaves the set only when a delete fails, so a sketch that vanished from a list stays
// refused for saving.
bool SketchCatalogProviderImpl::isDeleted(const RivuSketch& sketch) const {
  return m_deletedSketchKeys.contains(SketchIdentity::key(sketch));
}

// Shows the sketch at once through a prediction while the gateway saves it. The deleted check
// comes first, so a deleted sketch gets that error even when the catalog is closed.
Future<void> SketchCatalogProviderImpl::saveSketch(RivuSketch sketch) {
  if (isDeleted(sketch)) return Future<void>::failed(std::make_exception_ptr(sketchDeletedError()));
  if (m_disposed) {
    return Future<void>::failed(std::make_exception_ptr(
        Error("invalid_state", "The sketches of this workspace are closed.")));
  }
  const std::string key = SketchIdentity::key(sketch);
  const std::weak_ptr<SketchCatalogProviderImpl> weak = weak_from_this();
  // Asked anew at each call, not once at the start, so a delete made while the save is in flight
  // counts. A catalog that is gone answers false.
  const auto deletedNow = [weak, key] {
    const auto self = weak.lock();
    return self && self->m_deletedSketchKeys.contains(key);
  };
  const std::shared_ptr<SketchesGateway> gateway = m_gateway;
  Collection& collection = collectionFor(sketch.projectId);
  Future<void> saved = toFuture<void>(collection.predict(
      [gateway, sketch] { return gateway->saveSketch(sketch); },
      [deletedNow, sketch](const SketchCollectionState& value) {
        // Without this, the prediction of an older save would put a deleted sketch back into the
        // shown list.
        if (deletedNow()) return value;
        return value.withSketches(SketchCollectionState::replaceSketch(value.sketches, sketch));
      },
      {.isConfirmed =
           [deletedNow, sketch](const SketchCollectionState& value) {
             // An older listed revision does not confirm the save; an equal or newer one does. A
             // sketch missing from the list confirms it only when it was deleted, as a first save
             // may simply not be listed yet.
             const RivuSketch* listed = value.find(sketch.id);
             if (!listed) return deletedNow();
             return SketchIdentity::revisionAtLeast(listed->updatedAtIso8601,
                                                    sketch.updatedAtIso8601);
           }}));
  // Stored before the completion step is attached: a save that ended at once leaves nothing.
  m_pendingSaves[key] = saved;
  saved.whenDone([weak, key, saved] {
    const auto self = weak.lock();
    if (!self) return;
    // A second save of the same sketch replaces the entry. When the first then ends, it finds the
    // other future and leaves it, so ensureVisibleSketchSaved still waits for the second.
    const auto pending = self->m_pendingSaves.find(key);
    if (pending != self->m_pendingSaves.end() && pending->second == saved) {
      self->m_pendingSaves.erase(pending);
    }
  });
  return saved;
}

QCoro::Task<void> SketchCatalogProviderImpl::deleteSketch(RivuSketch sketch) {
  if (m_disposed) co_return;
  const std::string key = SketchIdentity::key(sketch);
  // Marked before the prediction starts, so new saves are refused and those in flight stop showing
  // the sketch.
  m_deletedSketchKeys.insert(key);
  Collection& collection = collectionFor(sketch.projectId);
  // With confirmed revision 7 the target is 8: the sketch's absence counts only in a list accepted
  // after this point.
  const std::int64_t target = collection.confirmedValue().sourceRevision + 1;
  const std::shared_ptr<SketchesGateway> gateway = m_gateway;
  const std::shared_ptr<SketchLocalState> localState = m_localState;
  const std::string sketchId = sketch.id;
  QCoro::Task<void> prediction = collection.predict(
      [gateway, localState, sketch]() -> QCoro::Task<void> {
        co_await gateway->deleteSketch(sketch);
        // Reached only once the gateway's delete succeeded; a failed delete keeps the local state.
        if (localState) launchQuietly(awaitQuietly(localState->remove(sketch.projectId, sketch.id)));
      },
      [sketchId](const SketchCollectionState& value) {
        std::vector<RivuSketch> kept;
        std::copy_if(value.sketches.begin(), value.sketches.end(), std::back_inserter(kept),
                     [&sketchId](const RivuSketch& s) { return s.id != sketchId; });
        return value.withSketches(std::move(kept));
      },
      {.isConfirmed = [target, sketchId](const SketchCollectionState& value) {
        return value.sourceRevision >= target && value.find(sketchId) == nullptr;
      }});
  co_await deleteTracked(weakGuard(this), std::move(prediction), key);
}

// Works from a guard and its own copy of the key, since the catalog may go while the backend is
// working.
QCoro::Task<void> SketchCatalogProviderImpl::deleteTracked(WeakGuard<SketchCatalogProviderImpl> guard,
                                                           QCoro::Task<void> prediction,
                                                           std::string key) {
  try {
    co_await std::move(prediction);
  } catch (...) {
    // The sketch shows again; the caller gets the failure as it was.
    if (const auto self = guard.lock()) {
      // Erased before notifying, so a listener that saves the sketch in response is not refused.
      self->m_deletedSketchKeys.erase(key);
      self->notifySafely();
    }
    throw;
  }
}

void SketchCatalogProviderImpl::setVisibleSketchEditor(RivuSketch sketch) {
  if (sketch.projectId != m_boundProjectId || sketch.id.empty()) {
    clearVisibleSketchEditor();
    return;
  }
  std::optional<RivuSketchContext> context;
  try {
    context = SketchIdentity::contextFor(sketch);
  } catch (const Error&) {
    // An id that no message could refer to has no context to carry.
    clearVisibleSketchEditor();
    return;
  }
  // Compared before the sketch is moved from. Only another identity notifies; new edits of the
  // same sketch replace the stored copy silently.
  const bool changed = !m_visibleSketch || m_visibleSketch->id != sketch.id ||
                       m_visibleSketch->projectId != sketch.projectId;
  m_visibleSketch = std::move(sketch);
  m_visibleContext = std::move(context);
  if (changed && !m_disposed) notifyListeners();
}

void SketchCatalogProviderImpl::clearVisibleSketchEditor() {
  const bool wasSet = m_visibleSketch.has_value();
  m_visibleSketch.reset();
  m_visibleContext.reset();
  if (wasSet && !m_disposed) notifyListeners();
}

// Prefers the listed sketch, and falls back to the context stored by setVisibleSketchEditor when
// the sketch is not listed or its listed form gives no context.
std::optional<RivuSketchContext> SketchCatalogProviderImpl::visibleSketchContext() const {
  if (!m_visibleSketch || m_visibleSketch->projectId != m_boundProjectId) return std::nullopt;
  if (const std::optional<RivuSketch> listed = latestSketch(m_visibleSketch->id)) {
    try {
      return SketchIdentity::contextFor(*listed);
    } catch (const Error&) {
      return m_visibleContext;
    }
  }
  return m_visibleContext;
}

// Notes which sketch is visible, waits for its pending saves, then saves the editor's copy if the
// list is behind it. The inner blocks release the locked catalog before each wait, so a waiting
// caller does not keep it alive.
QCoro::Task<void> SketchCatalogProviderImpl::ensureVisibleSketchSaved() {
  const auto guard = weakGuard(this);
  std::string projectId;
  std::string sketchId;
  {
    const auto self = guard.lock();
    if (!self || !self->m_visibleSketch) {
      throw Error("invalid_state", std::string(kEditorClosedMessage));
    }
    if (self->isDeleted(*self->m_visibleSketch)) throw sketchDeletedError();
    projectId = self->m_visibleSketch->projectId;
    sketchId = self->m_visibleSketch->id;
  }
  const std::string key = SketchIdentity::key(projectId, sketchId);
  // Drains the saves in flight: a newer one may start while an older one is awaited.
  while (true) {
    Future<void> pending;
    {
      const auto self = guard.lock();
      if (!self) throw OwnerDisposed();
      const auto found = self->m_pendingSaves.find(key);
      if (found == self->m_pendingSaves.end()) break;
      pending = found->second;
    }
    co_await pending;
  }
  Future<void> save;
  {
    const auto self = guard.lock();
    if (!self) throw OwnerDisposed();
    // The wait above may have let a delete or a switch of editor through, so both are checked
    // again.
    if (self->m_deletedSketchKeys.contains(key)) throw sketchDeletedError();
    if (!self->m_visibleSketch || self->m_visibleSketch->id != sketchId ||
        self->m_visibleSketch->projectId != projectId) {
      throw Error("invalid_state", std::string(kEditorChangedMessage));
    }
    // Read after the wait, so edits made meanwhile are included. A listed revision at least as new
    // leaves nothing to save.
    const RivuSketch visible = *self->m_visibleSketch;
    const std::vector<RivuSketch> listed = self->sketchesFor(projectId);
    const auto saved = std::find_if(listed.begin(), listed.end(), [&](const RivuSketch& s) {
      return s.id == sketchId &&
             SketchIdentity::revisionAtLeast(s.updatedAtIso8601, visible.updatedAtIso8601);
    });
    if (saved != listed.end()) co_return;
    save = self->saveSketch(visible);
  }
  co_await save;
}

// The flag and the generation change first, so whatever the teardown sets off finds the catalog
// closed. Listeners come off before their collections are disposed, and a second call, such as the
// destructor's, does nothing.
void SketchCatalogProviderImpl::dispose() {
  if (m_disposed) return;
  m_disposed = true;
  ++m_bindGeneration;
  m_sketchSubscription.cancel();
  for (auto& [projectId, collection] : m_collections) {
    collection->removeListener(m_collectionListener);
    collection->dispose();
  }
  Listenable::dispose();
}

}  // namespace trevix

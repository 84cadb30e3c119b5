/*
 * Tracks the outcome of loading one image. A new source or a retry leads to beginLoading(), which
 * clears the previous outcome and starts a one-shot timer; the view's reports drop that timer, or
 * it fires and marks a time-out. The retry is a coroutine that checks its weak pointer after each
 * suspension, since the object may be destroyed meanwhile.
 */
#include "quilm/lightbox/lightbox_image_load.h"

#include "base/async/launch.h"
#include "base/async/post.h"
#include "base/clock.h"
#include "quilm/engine/quilm_services.h"
#include "quilm/image/async_memory_image.h"

#include <QtQml/QQmlEngine>

#include <chrono>

namespace trevix {

LightboxImageLoad::LightboxImageLoad(QObject* parent) : QObject(parent) {
  // showsFailure is computed from these three states, so a change of one of them must be announced
  // for it too; its value may be the same as before.
  connect(this, &LightboxImageLoad::sourceChanged, this, &LightboxImageLoad::showsFailureChanged);
  connect(this, &LightboxImageLoad::timedOutChanged, this, &LightboxImageLoad::showsFailureChanged);
  connect(this, &LightboxImageLoad::failedChanged, this, &LightboxImageLoad::showsFailureChanged);
}

LightboxImageLoad::~LightboxImageLoad() = default;

void LightboxImageLoad::componentComplete() {
  // A source set earlier was only stored, so loading starts here once, with the bindings in place.
  m_complete = true;
  beginLoading();
}

void LightboxImageLoad::setSource(const QUrl& source) {
  // An equal source keeps its timer and its time-out.
  if (source == m_source) return;
  m_source = source;
  Q_EMIT sourceChanged();
  if (m_complete) beginLoading();
}

bool LightboxImageLoad::isTimerRunning() const {
  return m_timer && m_timer->isActive();
}

void LightboxImageLoad::beginLoading() {
  // The old timer goes first, so that it cannot time out the new load. The flags are cleared
  // before the source check, so an emptied source keeps no earlier outcome.
  m_timer.reset();
  setTimedOut(false);
  setFailed(false);
  if (!hasSource()) return;
  QQmlEngine* engine = qmlEngine(this);
  if (!engine) return;
  m_timer = QuilmServices::of(*engine).clock().singleShot(
      std::chrono::seconds(kFirstFrameLimitSeconds), [this] { setTimedOut(true); });
}

void LightboxImageLoad::frameArrived() {
  m_timer.reset();
}

void LightboxImageLoad::loadFailed() {
  m_timer.reset();
  setFailed(true);
}

void LightboxImageLoad::setFailed(bool failed) {
  if (failed == m_failed) return;
  m_failed = failed;
  Q_EMIT failedChanged();
}

void LightboxImageLoad::setTimedOut(bool timedOut) {
  if (timedOut == m_timedOut) return;
  m_timedOut = timedOut;
  Q_EMIT timedOutChanged();
}

void LightboxImageLoad::setRetrying(bool retrying) {
  if (retrying == m_retrying) return;
  m_retrying = retrying;
  Q_EMIT retryingChanged();
}

void LightboxImageLoad::retry() {
  if (m_retrying || !hasSource()) return;
  setRetrying(true);
  launch(evictAndReload(QPointer<LightboxImageLoad>(this)), std::string("retry the image"));
}

QCoro::Task<void> LightboxImageLoad::evictAndReload(QPointer<LightboxImageLoad> self) {
  // Never inside the tap that asked: a second tap meanwhile finds the retry running.
  co_await afterCurrentEvent();
  if (!self) co_return;
  // Only the engine's memory images have a cache of ours to leave; the toolkit's own image cache
  // is bypassed by the new image view.
  std::shared_ptr<MemoryImageCache> cache;
  // A copy, held with shared ownership of the cache, because the eviction may outlast both this
  // object and the cache's registered entry.
  std::optional<AsyncMemoryImage> image;
  {
    const QUrl source = self->m_source;
    QQmlEngine* engine = qmlEngine(self.get());
    if (engine && source.scheme() == QLatin1String("image") &&
        source.host() == QLatin1String(kMemoryImageProviderId)) {
      cache = QuilmServices::of(*engine).memoryImages();
      // Drops the leading slash of the path: "/abc" looks up "abc".
      const AsyncMemoryImage* registered = cache->registered(source.path().mid(1).toStdString());
      if (registered) image = *registered;
    }
  }
  try {
    if (cache && image) co_await cache->evict(*image);
  } catch (...) {
    // Without this a failed eviction would leave retrying set, and retry() would ignore later
    // taps.
    if (self) self->setRetrying(false);
    throw;
  }
  if (!self) co_return;
  ++self->m_retryCount;
  Q_EMIT self->retryCountChanged();
  self->beginLoading();
  // Cleared last, so a retry() called from a handler of the signals above is ignored.
  self->setRetrying(false);
}

}  // namespace trevix

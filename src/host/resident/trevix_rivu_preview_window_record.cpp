/*
 * Builds, tears down and describes the state of one preview. The maps are computed from the fields
 * at the moment of the call, so they follow whatever the service last wrote there. Optional fields
 * appear only once set, and a duration only when both of its ends are known.
 */
#include "resident/trevix_rivu_preview_window_record.h"

#include "host/startup_view/trevix_rivu_preview_startup_view.h"
#include "resident/resident_preview_engine_host.h"
#include "resident/trevix_rivu_preview_window.h"

#include "base/clock.h"

#include <QtCore/QCoreApplication>

#include <utility>

namespace trevix {

namespace {

// Divides as a double to keep fractions: 1500 microseconds give 1.5.
double milliseconds(Instant at) {
  return static_cast<double>(at.microsecondsSinceEpoch()) / 1000.0;
}

double millisecondsBetween(Instant earlier, Instant later) {
  return static_cast<double>((later - earlier).count()) / 1000.0;
}

}  // namespace

TrevixRivuPreviewWindowRecord::TrevixRivuPreviewWindowRecord(
    TrevixRivuPreviewWindowIdentity identity, std::int64_t revision, std::string presentation,
    std::unique_ptr<TrevixRivuPreviewWindow> window, Instant createdAt)
    : identity(std::move(identity)),
      instanceKey(this->identity.instanceKey()),
      revision(revision),
      presentation(std::move(presentation)),
      window(std::move(window)),
      createdAt(createdAt) {}

// The startup view and the engine's view leave the window before it goes.
TrevixRivuPreviewWindowRecord::~TrevixRivuPreviewWindowRecord() {
  // After the service's disposeRecord() all three are already empty and these calls do nothing;
  // they matter for a record that is dropped without it.
  startupView.reset();
  engine.reset();
  window.reset();
}

Value TrevixRivuPreviewWindowRecord::describe() const {
  const auto processId = static_cast<std::int32_t>(QCoreApplication::applicationPid());
  const TrevixRivuPreviewWindow* shown = window.get();
  Value map = Value::object();
  map["instanceKey"] = instanceKey;
  map["identity"] = identity.identityMap();
  map["revision"] = revision;
  map["configured"] = engine != nullptr;
  map["ready"] = ready;
  map["visible"] = shown && shown->isVisible();
  // 0 stands for a version or generation that is not set yet.
  map["sourceVersion"] = sourceVersion.value_or(0);
  map["sourceGeneration"] = sourceGeneration.value_or(0);
  map["state"] = state;
  map["processId"] = processId;
  map["appPid"] = processId;
  map["createdAtMilliseconds"] = milliseconds(createdAt);
  // True for the preview's own window, whose constructor sets a fully transparent colour.
  map["transparent"] = shown && shown->color().alpha() < 255;
  map["borderless"] = shown && shown->flags().testFlag(Qt::FramelessWindowHint);
  map["movable"] = shown != nullptr;
  map["presentation"] = presentation;
  // A phone resizes at its grip and a desktop at its edges.
  map["resizable"] = shown != nullptr;
  map["normalLevel"] = shown && !shown->flags().testFlag(Qt::WindowStaysOnTopHint);
  if (engineId) map["engineId"] = *engineId;
  if (shown) {
    // winId() creates the platform window if there is none yet, so describing a preview that was
    // never shown does so too.
    map["windowNumber"] = static_cast<std::int64_t>(window->winId());
    map["windowWidth"] = static_cast<double>(shown->width());
    map["windowHeight"] = static_cast<double>(shown->height());
  }
  if (boundaryKey) map["boundaryKey"] = *boundaryKey;
  if (isolateId) map["isolateId"] = *isolateId;
  if (failure) map["failure"] = *failure;
  if (configuredAt) {
    map["configuredAtMilliseconds"] = milliseconds(*configuredAt);
    // Created at 1000 ms and configured at 1250 ms gives 250.
    map["createToConfigureMilliseconds"] = millisecondsBetween(createdAt, *configuredAt);
  }
  if (readyAt) {
    map["readyAtMilliseconds"] = milliseconds(*readyAt);
    if (configuredAt) {
      map["configureToReadyMilliseconds"] = millisecondsBetween(*configuredAt, *readyAt);
    }
  }
  if (shownAt) {
    map["shownAtMilliseconds"] = milliseconds(*shownAt);
    // The service's presentWindow() overwrites shownAt on each call, so this runs to the latest
    // presentation, not the first.
    if (readyAt) map["readyToShowMilliseconds"] = millisecondsBetween(*readyAt, *shownAt);
  }
  return map;
}

// Reads neither the window nor the engine, so it still answers after disposal has taken both out
// of the record.
Value TrevixRivuPreviewWindowRecord::disposalMap(bool alreadyDisposed, Instant now) const {
  Value map = Value::object();
  map["disposed"] = true;
  map["alreadyDisposed"] = alreadyDisposed;
  map["instanceKey"] = instanceKey;
  map["identity"] = identity.identityMap();
  map["revision"] = revision;
  map["sourceVersion"] = sourceVersion.value_or(0);
  map["sourceGeneration"] = sourceGeneration.value_or(0);
  map["disposedAtMilliseconds"] = milliseconds(now);
  if (engineId) map["engineId"] = *engineId;
  return map;
}

// Disposing an unknown identity counts as done already. Revision and source entries are left out,
// as there is no record to take them from.
Value TrevixRivuPreviewWindowRecord::absentDisposalMap(
    const TrevixRivuPreviewWindowIdentity& identity) {
  Value map = Value::object();
  map["disposed"] = true;
  map["alreadyDisposed"] = true;
  map["instanceKey"] = identity.instanceKey();
  map["identity"] = identity.identityMap();
  return map;
}

}  // namespace trevix

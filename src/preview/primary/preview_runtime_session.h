#pragma once

// The records of one web preview runtime that the preview runtime service supervises: what a
// start asks for, the session's state and the runtime it holds, and the rules that decide
// whether a running runtime still serves a request.

#include "base/time.h"
#include "base/value.h"
#include "preview/adapters/runtime_adapter_context.h"
#include "preview/adapters/runtime_handle.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

namespace trevix {

class RuntimeAdapter;
enum class RivuPreviewStartupPhase;

// Receives each opening phase; every call is awaited.
using PreviewStartupReporter = std::function<QCoro::Task<void>(RivuPreviewStartupPhase)>;

// "<organization>/<project>/<surface>".
std::string previewIdentityKey(std::string_view organizationId, std::string_view projectId,
                               std::string_view surfaceId);

struct PreviewRuntimeStartRequest {
  RuntimeAdapterContext context{};
  // Handed to the adapter's configure step once the runtime is ready; empty configures nothing.
  Value configuration = Value::object();
  Duration readinessTimeout = std::chrono::seconds(120);

  std::string key() const;
};

enum class PreviewRuntimeSessionState {
  preparing,
  starting,
  ready,
  reloading,
  restarting,
  configuring,
  capturing,
  stopping,
  stopped,
  failed
};

struct PreviewRuntimeSession {
  std::string key{};
  std::shared_ptr<RuntimeAdapter> adapter{};
  RuntimeAdapterContext context{};
  PreviewRuntimeSessionState state = PreviewRuntimeSessionState::preparing;
  std::optional<RuntimeHandle> handle{};

  bool isBusy() const;
  bool isReadyWithHandle() const {
    return state == PreviewRuntimeSessionState::ready && handle.has_value();
  }
};

// The same declared surface, configured alike; variable names compare as sets.
bool previewSurfacesMatch(const RivuPreviewSurface& a, const RivuPreviewSurface& b);
// Absent counts as empty; lists compare in order.
bool previewConfigurationsMatch(const Value* a, const Value* b);
// The same folders (normalised; a relative one fails the path-safety rule), checkout mode and
// environment.
bool previewContextsMatch(const RuntimeAdapterContext& current,
                          const RuntimeAdapterContext& requested);

}  // namespace trevix

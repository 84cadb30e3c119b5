#pragma once

// The preview surfaces of a project: the host's preview coordinator writes them from the
// project's committed preview manifest, the preview screens read them. Every failure is a
// RivuFoundationException under "observe-preview-surfaces" or "upsert-preview-surface".

#include "base/async/stream.h"
#include "base/value.h"
#include "models/rivu_preview_surface.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

// One surface as the manifest declares it; a blank surface id lets the backend choose one.
struct RivuPreviewSurfaceUpsert {
  std::string organizationId{};
  std::string projectId{};
  std::optional<std::string> surfaceId{};
  std::string name{};
  std::string adapterKey{};
  std::string rootPath{};
  std::optional<std::string> entrypoint{};
  std::optional<std::string> presentation{};
  std::optional<std::int64_t> preferredViewportWidth{};
  std::optional<std::int64_t> preferredViewportHeight{};
  Value configuration = Value::object();
  std::vector<std::string> environmentVariableKeys{};
  std::string idempotencyKey{};
};

class RivuPreviewSurfaceGateway {
 public:
  virtual ~RivuPreviewSurfaceGateway() = default;

  // The project's live surfaces, sorted by name (UTF-16 code units); archived ones are left out.
  virtual Stream<std::vector<RivuPreviewSurface>> observeSurfaces(std::string organizationId,
                                                                  std::string projectId) = 0;
  // The stored surface.
  virtual QCoro::Task<RivuPreviewSurface> upsertSurface(RivuPreviewSurfaceUpsert upsert) = 0;
};

}  // namespace trevix

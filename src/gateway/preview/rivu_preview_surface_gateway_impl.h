#pragma once

// The preview surface gateway over the surface documents and "upsertPreviewSurface".
//
// Lifetime: held by std::shared_ptr by the preview services; it keeps only the backend's
// services. Each observation opens its own listener, which ends when its listener cancels; an
// upsert in flight keeps the callables it uses. Runs on the engine's event loop.

#include "gateway/preview/rivu_preview_surface_gateway.h"

#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace trevix {

class Backend;
class CollectionReference;

class RivuPreviewSurfacePaths {
 public:
  // organizations/{organizationId}/projects/{projectId}/previewSurfaces under the root.
  static CollectionReference surfaces(std::string_view organizationId, std::string_view projectId);
};

class RivuPreviewSurfaceGatewayImpl final : public RivuPreviewSurfaceGateway {
 public:
  static constexpr std::string_view kInvalidResponse =
      "The preview surface backend returned an invalid response.";
  static constexpr std::string_view kInvalidSurface = "The preview surface response is invalid.";

  explicit RivuPreviewSurfaceGatewayImpl(std::shared_ptr<Backend> backend);
  ~RivuPreviewSurfaceGatewayImpl() override;

  static std::exception_ptr exceptionFor(const std::exception_ptr& error, std::string operation);

  Stream<std::vector<RivuPreviewSurface>> observeSurfaces(std::string organizationId,
                                                          std::string projectId) override;
  QCoro::Task<RivuPreviewSurface> upsertSurface(RivuPreviewSurfaceUpsert upsert) override;

 private:
  std::shared_ptr<Backend> m_backend;
};

}  // namespace trevix

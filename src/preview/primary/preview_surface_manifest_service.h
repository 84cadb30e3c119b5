#pragma once

// Reads the browser surface a project declares in its committed trevix_rivu_previews.json:
// strictly, one surface, every rule a sentence of its own. Nothing else registers a browser
// preview.
//
// Lifetime: stateless; one constant instance serves every caller. The file work runs on a pool
// thread and resumes on the caller's loop; concurrent reads of one folder are independent.

#include "models/rivu_preview_surface.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class PreviewSurfaceManifestService {
 public:
  static constexpr std::string_view kFileName = "trevix_rivu_previews.json";
  static constexpr std::uint64_t kMaximumFileBytes = 262144;
  static constexpr std::size_t kMaximumConfigurationBytes = 32768;
  // The code of every validation failure; its message is the rule's sentence.
  static constexpr std::string_view kFormatError = "format_error";

  struct Request {
    std::string organizationId;
    std::string projectDirectory;
    std::string projectId;
    std::string repositoryId;
  };

  // None when the folder holds no declaration, else exactly one surface. A missing folder fails
  // with the file system's error; every rule the file breaks with kFormatError.
  QCoro::Task<std::optional<std::vector<RivuPreviewSurface>>> read(Request request) const;
  // read(), except that a folder with a browser app's page but no declaration fails.
  QCoro::Task<std::optional<std::vector<RivuPreviewSurface>>> readForDelivery(
      Request request) const;

  // The same work on the calling thread.
  static std::optional<std::vector<RivuPreviewSurface>> readNow(const Request& request);
  static std::optional<std::vector<RivuPreviewSurface>> readForDeliveryNow(
      const Request& request);
};

}  // namespace trevix

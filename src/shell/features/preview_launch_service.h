#pragma once

// Opens project previews for one account. The preview feature implements it; the account bindings
// own it and close it with the account. Runs on the engine's event loop.

#include "models/rivu_project.h"
#include "models/rivu_repository.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace trevix {

class RivuGateway;

// Draws the icon of a project's preview window from the workspace (image bytes; empty when the
// project has none). The projects feature provides it.
using ProjectPreviewIconRender = std::function<QCoro::Task<std::vector<std::uint8_t>>(
    std::shared_ptr<RivuGateway> gateway, RivuProject project, RivuRepository repository)>;

class PreviewLaunchService {
 public:
  virtual ~PreviewLaunchService() = default;
  // Closes its client connections and its open preview controllers.
  virtual QCoro::Task<void> close() = 0;
};

}  // namespace trevix

#pragma once

// Opens project previews for one account. The preview feature implements it; the account bindings
// own it and close it with the account. Runs on the engine's event loop.

#include <qcoro/qcorotask.h>

namespace trevix {

class PreviewLaunchService {
 public:
  virtual ~PreviewLaunchService() = default;
  // Closes its client connections and its open preview controllers.
  virtual QCoro::Task<void> close() = 0;
};

}  // namespace trevix

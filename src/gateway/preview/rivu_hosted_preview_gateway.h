#pragma once

// The hosted preview gateway: no operations yet. The scopes hand it through to the ticket run
// scheduler, which holds it without calling it.

#include <memory>

namespace trevix {

class Backend;

class RivuHostedPreviewGateway {
 public:
  virtual ~RivuHostedPreviewGateway() = default;
};

// Binds to the backend's services when made and keeps nothing of them.
class RivuHostedPreviewGatewayImpl final : public RivuHostedPreviewGateway {
 public:
  explicit RivuHostedPreviewGatewayImpl(const std::shared_ptr<Backend>& backend);
};

}  // namespace trevix

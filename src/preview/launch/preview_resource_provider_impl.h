#pragma once

// The preview resource shown in place of the chat, none at first. The workspace shell only clears
// it; a resource is shown only when one is supplied by other means.
//
// Lifetime: owned by the account's feature bindings; dispose ends its change notification. Runs
// on the engine's event loop.

#include "shell/features/preview_resource_provider.h"

#include <memory>

namespace trevix {

class PreviewResourceProviderImpl final : public PreviewResourceProvider {
 public:
  const std::shared_ptr<const PreviewResource>& selected() const { return m_selected; }
  // Notifies only when the selection changes.
  void select(std::shared_ptr<const PreviewResource> resource);
  void dispose() override { Listenable::dispose(); }

 private:
  std::shared_ptr<const PreviewResource> m_selected;
};

}  // namespace trevix

/*
 * Replaces the selected resource by pointer identity, storing it before the listeners are told.
 */
#include "preview/launch/preview_resource_provider_impl.h"

namespace trevix {

void PreviewResourceProviderImpl::select(std::shared_ptr<const PreviewResource> resource) {
  if (resource == m_selected) return;
  m_selected = std::move(resource);
  notifyListeners();
}

}  // namespace trevix

/*
 * The constructor ignores its backend argument and stores nothing of it.
 */
#include "gateway/preview/rivu_hosted_preview_gateway.h"

namespace trevix {

RivuHostedPreviewGatewayImpl::RivuHostedPreviewGatewayImpl(const std::shared_ptr<Backend>&) {}

}  // namespace trevix

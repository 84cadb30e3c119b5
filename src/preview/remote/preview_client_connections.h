#pragma once

// The client gateways through which this machine's in-app browser shows another machine's live
// preview: one loopback gateway per browser profile, on the profile's stable origin, forwarding to
// the remote relay.
//
// Lifetime: held by std::shared_ptr by the launch service, which closes it with the project's
// remote preview; open() is a task its caller awaits and keeps the connections until it ends.

#include "gateway/preview/rivu_live_preview_gateway.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <string>

namespace trevix {

class PreviewClientConnections {
 public:
  using RemoteAccess = std::function<QCoro::Task<RivuLivePreviewAccess>()>;

  virtual ~PreviewClientConnections() = default;

  // The local address of the key's client gateway, ready to be loaded.
  virtual QCoro::Task<std::string> open(RemoteAccess remoteAccess,
                                        std::string browserProfileKey) = 0;
  // Completes once every gateway is closed; later opens fail with "Preview is closed.".
  virtual QCoro::Task<void> close() = 0;
};

}  // namespace trevix

#pragma once

// Publishes a loopback preview gateway on the internet, so that phones and other machines reach
// it: one relay per start, each with a public https address, until stopped or ended.
//
// Lifetime: held by std::shared_ptr by one live preview host session; its operations are tasks
// their callers await and keep the connector until they end.

#include "models/rivu_live_preview_request.h"

#include <qcoro/qcorotask.h>

#include <string>

namespace trevix {

struct PreviewRelayHandle {
  // "relay-<microseconds since the epoch when the start began>"; the backend's relay session id.
  std::string relayId;
  std::string publicUrl;

  friend bool operator==(const PreviewRelayHandle&, const PreviewRelayHandle&) = default;
};

class PreviewRelayConnector {
 public:
  virtual ~PreviewRelayConnector() = default;

  // `localUri` is the gateway's loopback origin.
  virtual QCoro::Task<PreviewRelayHandle> start(std::string localUri) = 0;
  virtual QCoro::Task<RivuPreviewRelayState> status(PreviewRelayHandle handle) = 0;
  // One live probe through the public address.
  virtual QCoro::Task<bool> isReachable(PreviewRelayHandle handle) = 0;
  // Completes once the relay's process and its sleep inhibitor have ended.
  virtual QCoro::Task<void> stop(PreviewRelayHandle handle) = 0;
};

}  // namespace trevix

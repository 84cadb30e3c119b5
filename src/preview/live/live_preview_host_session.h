#pragma once

// One surface that phones and other machines watch: its own loopback gateway, published by one
// quick-tunnel relay, in front of the surface's primary preview runtime. The coordinator keeps it
// by its key and releases the gateway and the relay when it closes it.

#include "base/time.h"
#include "preview/live/preview_relay_connector.h"

#include <memory>
#include <set>
#include <string>

namespace trevix {

class LocalPreviewGateway;

struct LivePreviewHostSession {
  std::string key;  // organization, project and surface ids joined by "/"
  std::string organizationId;
  std::string projectId;
  std::string surfaceId;
  std::shared_ptr<LocalPreviewGateway> gateway;
  std::shared_ptr<PreviewRelayConnector> connector;
  PreviewRelayHandle relay;
  std::string sourceRevision;
  Instant createdAt;
  std::set<std::string> requestIds;
  int unhealthySweeps = 0;
  // Once set, never cleared: some request asked to be kept.
  bool keepAlive = false;
};

}  // namespace trevix

#pragma once

// What a web runtime adapter is made with: the outside peers and the services of the engine it
// runs in. The program's composition fills it once per engine; tests replace the peers (the
// native window service behind the bridge, the clock, the system programs' paths).

#include "gateway/preview/rivu_live_preview_origin.h"
#include "preview/web/web_runtime_commands.h"
#include "preview/web/web_runtime_launch_settings.h"

#include <memory>

namespace trevix {

class Clock;
class DebugLog;
class PreviewBrowserOrigin;
class ProcessTable;
class RivuLivePreviewGateway;
class RivuPlatformCommandRunner;
class WebPreviewWindowBridge;

struct WebRuntimeServices {
  // Must outlive the adapter.
  Clock* clock = nullptr;
  std::shared_ptr<DebugLog> log;
  std::shared_ptr<ProcessTable> processTable;
  std::shared_ptr<RivuPlatformCommandRunner> runner;
  std::shared_ptr<WebPreviewWindowBridge> windows;
  // The stable loopback origins of the main checkout's previews.
  std::shared_ptr<PreviewBrowserOrigin> browserOrigins;
  // The backend's browser verification, for surfaces that ask for it.
  std::shared_ptr<RivuLivePreviewGateway> livePreviews;
  RivuLivePreviewSettings liveSettings{};
  WebRuntimeTools tools = WebRuntimeTools::host();
  // The application's own environment; the process's when empty.
  EnvironmentLookup environment{};
};

}  // namespace trevix

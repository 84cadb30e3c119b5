#pragma once

// Where live preview addresses may point: bootstrap addresses on the quick-tunnel relay's public
// domain, links on the backend's functions host. Both domains are settings; the defaults are the
// ones the backend hands out.

#include <string>
#include <string_view>

namespace trevix {

struct RivuLivePreviewSettings {
  std::string quickTunnelDomain = "quick-tunnel.trevix-rivu.net";
  std::string functionsHostDomain = "functions.trevix-rivu.net";
};

class RivuLivePreviewOrigin {
 public:
  // https, no user information, port 443, and a host ending with "." + the quick-tunnel domain.
  static bool accepts(std::string_view uri, std::string_view quickTunnelDomain);
  // Whether `host` lies below `domain` (ends with "." + domain), compared without case.
  static bool liesBelow(std::string_view host, std::string_view domain);
};

}  // namespace trevix

#pragma once

// The loopback preview gateway: a small HTTP server on 127.0.0.1 in front of a preview's
// upstream (a development server, another gateway, or a remote Mac's relay). It gives the page a
// stable address, decides who may use it, keeps the page alive across runtime restarts, and
// forwards everything else with revalidated assets, an injected client script and relayed
// WebSockets. Its own routes live under "/.trevix/live-preview/".
//
// The three ways it is used (IoLocalPreviewGateway::create makes each):
// - in front of a project's development server: localAccessOnly, a browser profile key when it
//   serves the main checkout, updateUpstream() with the server's address, revision and
//   readiness; any loopback browser whose Host names the gateway may use it;
// - as a live preview host session published through the quick tunnel: no options, the upstream
//   first http://127.0.0.1:1, then the first gateway's address with forwardHeartbeat; browsers
//   need a session cookie, which redeeming a capability (validateCapability) gives;
// - as the client of a remote live preview on a viewing Mac: localAccessOnly, a browser profile
//   key and remoteAccess; the upstream in use is the relay that the remote connection redeemed.
//
// Lifetime: held by std::shared_ptr by whoever made it; runs on the event loop of the thread that
// made it. Its request handlers and probes hold only a weak guard and end quietly once it is
// closed or gone. Callers of start(), ensureReady() and isUpstreamAvailable() keep it alive until
// those finish; close() ends the listener, the remote connection, the sessions and every relayed
// WebSocket.

#include "base/time.h"

#include <qcoro/qcorotask.h>

#include <optional>
#include <string>

namespace trevix {

// What updateUpstream() replaces besides the address; values left empty stay as they are.
struct LocalPreviewUpstreamUpdate {
  std::optional<std::string> sourceRevision{};
  // False while the runtime is being replaced: pages get the updating document.
  std::optional<bool> ready{};
  // Heartbeats go on to the upstream (a chained gateway).
  std::optional<bool> forwardHeartbeat{};
  // The browser's Host goes upstream, and pages of the toolkit's web build are prepared.
  std::optional<bool> preservePublicHost{};
};

class LocalPreviewGateway {
 public:
  virtual ~LocalPreviewGateway() = default;

  // Starts listening once and gives localUri(). Fails with "invalid_argument" for an upstream
  // that is not loopback http(s), with "invalid_state" "Remote Preview requires a saved local
  // browser address." when remote access lacks a profile key, or as the remote connection or the
  // browser origin's bind fail.
  virtual QCoro::Task<std::string> start() = 0;
  // "http://127.0.0.1:<port>" while listening.
  virtual std::optional<std::string> localUri() const = 0;
  // Makes `uri` the upstream in use (argument error "The Preview gateway upstream must be
  // loopback HTTP." otherwise) and replaces the values the update names.
  virtual void updateUpstream(const std::string& uri, LocalPreviewUpstreamUpdate update = {}) = 0;
  // Completes when the page can be served: the listener answers as itself (rebound otherwise),
  // and the upstream (or the remote Mac) is ready; else fails with a state error.
  virtual QCoro::Task<void> ensureReady() = 0;
  // A short GET of the upstream in use answered 200 to 399 within 3 s.
  virtual QCoro::Task<bool> isUpstreamAvailable() = 0;
  virtual QCoro::Task<void> close() = 0;

  // Authorised requests being served, and when one last started or finished: the live preview
  // host closes sessions idle for long.
  virtual int activeRequestCount() const = 0;
  virtual std::optional<Instant> lastRequestAt() const = 0;
};

}  // namespace trevix

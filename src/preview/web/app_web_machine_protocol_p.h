#pragma once

// The build tool's machine protocol as a run of the toolkit's web build speaks it: one JSON list
// holding one object per line on its standard streams. The tool reports the app's start, its
// stop and its log, answers the adapter's requests by identifier and asks which address the app
// is reachable at; the adapter writes its answers and its reload requests to the tool's
// standard input.
//
// Lifetime: stateless; the line handler runs in the session's output callback, and a restart
// request is awaited by the adapter's caller, which keeps the core and the session alive until
// the answer, the limit or a stop of the instance ends the wait.

#include "base/time.h"
#include "base/value.h"
#include "preview/adapters/runtime_adapter_exception.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <string>

namespace trevix {

struct WebRuntimeSession;

namespace internal {

class WebRuntimeCore;

class AppWebMachineProtocol {
 public:
  // Every line of a run of the toolkit's build, as it arrives.
  static void handleLine(WebRuntimeCore& core, WebRuntimeSession& session,
                         const std::string& line);
  // "flutter_web_compile_failed" when the output shows a compile failure, else
  // "flutter_web_process_exited", with the output's failure excerpt; the transcript goes to the
  // debug log.
  static RuntimeAdapterException startupException(WebRuntimeCore& core,
                                                  const WebRuntimeSession& session);
  // Sends app.restart and waits for its answer within `limit`.
  static QCoro::Task<Value> requestRestart(std::shared_ptr<WebRuntimeCore> core,
                                           std::shared_ptr<WebRuntimeSession> session,
                                           Duration limit);
  // The answer to app.exposeUrl: the public address, the tool's own proposal, the runtime's.
  static std::string exposedUrl(const WebRuntimeSession& session, const Value& params);
};

}  // namespace internal
}  // namespace trevix

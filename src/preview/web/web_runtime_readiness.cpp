/*
 * Decides when a web runtime may be shown, polling its readiness address until one whole attempt
 * succeeds. For the toolkit's runtime, the first start also waits for the app's start message, and
 * both stages draw on one deadline. An attempt covers the page, the addresses the port listens on
 * and, for release builds, the compiled scripts. Reloading asks the build tool for a restart where
 * there is one, then goes through the same polling. The gateway is marked ready last, after the
 * generated inputs have been handled.
 */
#include "preview/web/web_runtime_readiness_p.h"

#include "base/async/timeout.h"
#include "base/clock.h"
#include "base/text.h"
#include "net/http_client.h"
#include "platform/process/rivu_platform_command.h"
#include "preview/adapters/runtime_adapter_exception.h"
#include "preview/gateway/io_local_preview_gateway.h"
#include "preview/gateway/preview_proxy_rules.h"
#include "preview/web/app_web_build.h"
#include "preview/web/app_web_machine_protocol_p.h"
#include "preview/web/web_runtime_core_p.h"
#include "preview/web/web_runtime_waits_p.h"

#include <algorithm>
#include <exception>

namespace trevix::internal {

namespace {

constexpr const char* kNoTimeLeft = "The web Preview did not become ready before the deadline.";

// Gives a time above zero or throws TimedOut, so no request is started with an empty or negative
// limit.
Duration remainingUntil(Clock& clock, Instant deadline) {
  const Duration left = deadline - clock.now();
  if (left <= Duration::zero()) {
    throw TimedOut(Duration::zero(), "The web Preview readiness deadline passed.");
  }
  return left;
}

// Error is caught before std::exception so that its own message() is used.
std::string causeText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Error& failure) {
    return failure.message();
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
    return "unknown error";
  }
}

RuntimeAdapterException processExited(const WebRuntimeSession& session) {
  // The last output line is usually the closest thing to a reason, so it becomes the message; the
  // fixed sentence stands in when nothing was printed.
  return RuntimeAdapterException("web_process_exited",
                                 session.output.empty()
                                     ? std::string("The web preview process exited before it became ready.")
                                     : session.output.back());
}

}  // namespace

QCoro::Task<void> WebRuntimeReadiness::waitUntilReady(RuntimeHandle handle, Duration timeout) {
  const std::shared_ptr<WebRuntimeSession> session = m_core.requireSession(handle);
  // One deadline for both stages: with a timeout of 60 s and an app start that takes 45 s, the
  // server has 15 s left.
  const Instant deadline = m_core.clock.now() + timeout;
  // Policy: a failed wait leaves the runtime running and its generated inputs saved; the
  // runtime service decides whether to stop it.
  std::exception_ptr failure;
  try {
    if (m_core.isAppWeb()) co_await waitForAppStart(session, deadline);
    const Duration left = deadline - m_core.clock.now();
    // Less than a microsecond counts as no time left.
    if (left < std::chrono::microseconds(1)) {
      throw RuntimeAdapterException("web_readiness_timeout", kNoTimeLeft);
    }
    co_await waitForServer(session, left);
  } catch (...) {
    // Kept rather than thrown on, so the generated inputs are handled on both paths, with the flag
    // telling success from failure.
    failure = std::current_exception();
  }
  m_core.restoreGeneratedInputs(handle.instanceId, failure == nullptr);
  if (failure) std::rethrow_exception(failure);
  markReady(*session, handle);
}

QCoro::Task<void> WebRuntimeReadiness::waitForAppStart(std::shared_ptr<WebRuntimeSession> session,
                                                       Instant deadline) {
  const auto timedOut = [] {
    return RuntimeAdapterException("flutter_web_startup_timeout",
                                   "Flutter web did not finish compiling before the deadline.");
  };
  // No completer means there is no start message to wait for.
  if (!session->appStartedCompleter) co_return;
  const Future<void> started = session->appStartedCompleter->future();
  // Looked at before the deadline, so a start that has already failed reports its own error and
  // not a timeout.
  if (started.isDone()) {
    started.result();
    co_return;
  }
  const Duration left = deadline - m_core.clock.now();
  if (left <= Duration::zero()) throw timedOut();
  const CancellationSource stopped = followStop(m_core.stopSignal(session->handle.instanceId));
  std::exception_ptr failure;
  try {
    co_await race(awaitFuture(started), stopped.token(), m_core.clock, left);
  } catch (const TimedOut&) {
    // The general timeout is turned into the adapter's own code; a stop or a failed start passes
    // through unchanged.
    failure = std::make_exception_ptr(timedOut());
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> WebRuntimeReadiness::waitForServer(std::shared_ptr<WebRuntimeSession> session,
                                                     Duration allowed) {
  const std::string instanceId = session->handle.instanceId;
  const std::string readyUri =
      WebRuntimeLaunchSettings::runtimeReadyUri(session->context.surface, session->runtimeUri);
  // Checked once before the loop, so no request goes to an address outside this machine.
  WebRuntimeLaunchSettings::requireLoopbackUri(readyUri, "readiness URL");
  const Instant deadline = m_core.clock.now() + allowed;
  const CancellationSource stopped = followStop(m_core.stopSignal(instanceId));
  std::string lastCause;
  // Policy: a wrong listener or missing scripts fail at once; anything else (refused, timed
  // out, a bad status) is tried again after a pause until the deadline.
  while (m_core.clock.now() < deadline) {
    // Asked again each round: a process that is gone ends the wait at once instead of using up the
    // deadline.
    if (!m_core.holds(instanceId, session.get()) || session->exitCode ||
        session->process->hasExited()) {
      throw processExited(*session);
    }
    // The failure is carried out of the handler because C++ does not allow co_await inside a catch
    // block, and the pause below needs one.
    std::exception_ptr retryable;
    try {
      co_await attempt(session, readyUri, deadline, stopped.token());
      // One complete attempt is enough.
      co_return;
    } catch (const RuntimeAdapterException&) {
      // Adapter errors are final, which includes a listener check that could not be made, not only
      // one that found a wrong address.
      throw;
    } catch (const Cancelled&) {
      throw;
    } catch (...) {
      retryable = std::current_exception();
    }
    // A stop closes the client, and the broken request may surface as an ordinary network error.
    // Without this check it would be taken for one more failure to retry.
    if (stopped.isCancelled()) throw Cancelled();
    lastCause = causeText(retryable);
    // The pause ends early on a stop. A server that refuses at once is tried about four times a
    // second.
    co_await race(m_core.clock.sleep(kRetryPause), stopped.token());
  }
  // Names the last failure, for example "The web preview did not become ready: HTTP 503".
  throw RuntimeAdapterException("web_readiness_timeout",
                                "The web preview did not become ready: " + lastCause);
}

QCoro::Task<void> WebRuntimeReadiness::attempt(std::shared_ptr<WebRuntimeSession> session,
                                               std::string readyUri, Instant deadline,
                                               CancellationToken stopped) {
  Clock& clock = m_core.clock;
  // At most 2 s, less near the end: with 0.5 s left the step is 0.5 s. It limits opening, response
  // and chunk separately.
  const Duration step = std::min(kAttemptLimit, remainingUntil(clock, deadline));
  HttpClient client(clock, HttpLimits{.openTimeout = step,
                                      .responseTimeout = step,
                                      .chunkTimeout = step});
  // A stop ends the exchange in flight at once.
  const CancellationRegistration closeOnStop = stopped.onCancel([&client] { client.close(); });
  // Redirects are not followed, so a 302 counts as a bad status and is retried.
  HttpResponseStream response = co_await client.open(
      HttpRequest{.url = readyUri, .followRedirects = false, .decompress = false});
  // The body is read to its end and dropped: a page that breaks off midway is not ready.
  while (co_await response.read()) {
  }
  if (response.status() < 200 || response.status() > 299) {
    throw Error("http_status", "HTTP " + std::to_string(response.status()));
  }
  // Comes after the answer, when the port is known to have a listener to look at.
  co_await verifyLoopbackListener(PreviewProxyRules::portOf(readyUri), session->handle.instanceId);
  if (m_core.isAppWeb() && AppWebBuild::isRelease(session->context.surface)) {
    // The time left is worked out anew, since the page and the listener check have used some of
    // it.
    co_await AppWebBuild::verifyAssets(client, session->runtimeUri,
                                       std::min(kAttemptLimit, remainingUntil(clock, deadline)));
  }
}

QCoro::Task<void> WebRuntimeReadiness::verifyLoopbackListener(int port, std::string instanceId) {
  if (port < 1 || port > 65535) {
    throw RuntimeAdapterException("web_listener_unavailable",
                                  "The web Preview did not open a usable local port.");
  }
  const RivuPlatformCommandResult listed =
      co_await m_core.commands.listeners(port, m_core.stopSignal(instanceId));
  // A listing that could not run says nothing about the port, so it gets another code than a
  // listing that ran and found no listener.
  if (listed.startFailure || listed.timedOut) {
    throw RuntimeAdapterException("web_listener_verification_unavailable",
                                  "Trevix Rivu could not verify the local Preview listener.");
  }
  std::vector<std::string> names;
  for (const std::string& line : text::split(listed.standardOutput, '\n')) {
    if (!line.starts_with('n')) continue;
    std::string name = text::trim(line.substr(1));
    if (!name.empty()) names.push_back(std::move(name));
  }
  if (!listed.exitAccepted() || names.empty()) {
    throw RuntimeAdapterException("web_listener_unavailable",
                                  "The web Preview local listener disappeared.");
  }
  const std::string suffix = ":" + std::to_string(port);
  for (const std::string& name : names) {
    // Whole names are compared, so "*:8080" is refused. One such listener is enough to fail, even
    // beside loopback ones.
    if (name != "127.0.0.1" + suffix && name != "[::1]" + suffix && name != "localhost" + suffix) {
      throw RuntimeAdapterException("web_non_loopback_listener",
                                    "The web Preview server must listen only on this Mac.");
    }
  }
}

// Without the toolkit there is no restart request: the reload then only waits for the server to
// answer.
QCoro::Task<void> WebRuntimeReadiness::reload(RuntimeHandle handle) {
  const std::shared_ptr<WebRuntimeSession> session = m_core.requireSession(handle);
  if (m_core.isAppWeb()) {
    if (!session->appId) {
      throw RuntimeAdapterException("flutter_web_app_unavailable",
                                    "Flutter web did not report a runnable application.");
    }
    // A release build rebuilds whole: clients see the gateway's updating page meanwhile.
    if (session->releaseBuild && session->gateway) {
      session->gateway->updateUpstream(session->runtimeUri,
                                       LocalPreviewUpstreamUpdate{.ready = false});
    }
    // A release restart has 600 s to answer because it rebuilds the app; a debug one has 30 s.
    const Value answer = co_await AppWebMachineProtocol::requestRestart(
        m_core.shared_from_this(), session,
        session->releaseBuild ? kReleaseReloadAnswer : kDebugReloadAnswer);
    const auto result = answer.find("result");
    // Accepted means a result object whose code is 0. A code of 1, a result that is not an object,
    // or none at all is a rejection, and its JSON goes into the error.
    const bool accepted = result != answer.end() && result->is_object() &&
                          result->contains("code") && (*result)["code"] == 0;
    if (!accepted) {
      throw RuntimeAdapterException(
          "flutter_web_hot_reload_rejected",
          "Flutter web rejected hot reload: " + toJson(result != answer.end() ? *result : answer));
    }
  }
  // The rebuild is over by now, so 5 s is the allowance for the server alone.
  co_await waitForServer(session, kReloadReadiness);
  m_core.restoreGeneratedInputs(handle.instanceId, true);
  markReady(*session, handle);
}

void WebRuntimeReadiness::markReady(WebRuntimeSession& session, const RuntimeHandle& handle) {
  if (!session.gateway) return;
  // Revision and readiness go in one update, so the gateway is not told it is ready under the old
  // revision.
  session.gateway->updateUpstream(
      session.runtimeUri,
      LocalPreviewUpstreamUpdate{.sourceRevision = handle.sourceRevision, .ready = true});
}

}  // namespace trevix::internal

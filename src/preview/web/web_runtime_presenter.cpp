/*
 * Applies display options to a running web session and later takes that session down. Configuring
 * checks the options, settles viewport and presentation, records them on the session and opens the
 * native window; a window that is still open can hand those recorded options to the session after
 * a restart. Stopping takes the session out of the shared core first, then closes windows, gateway
 * and process in that order, since the log and the generated inputs are handled once the process
 * has ended.
 */
#include "preview/web/web_runtime_presenter_p.h"

#include "base/files.h"
#include "base/log.h"
#include "preview/adapters/runtime_adapter_exception.h"
#include "preview/gateway/io_local_preview_gateway.h"
#include "preview/gateway/preview_gateway_errors.h"
#include "preview/web/web_runtime_core_p.h"
#include "preview/web/web_runtime_diagnostics.h"
#include "preview/web/web_runtime_process.h"
#include "preview/windows/web_preview_window_bridge.h"

#include <QtCore/QString>
#include <QtCore/QUrl>

#include <cmath>
#include <exception>
#include <filesystem>

namespace trevix::internal {

namespace {

// An absent key and an explicit null both give nullptr. The pointer leads into `options`, so it is
// good only while that object is neither changed nor replaced.
const Value* option(const Value& options, const char* key) {
  if (!options.is_object()) return nullptr;
  const auto found = options.find(key);
  return found == options.end() || found->is_null() ? nullptr : &*found;
}

// Only a boolean false declines. A missing key, null or the text "false" leaves the window wanted.
bool windowIsDeclined(const Value& options) {
  const Value* present = option(options, "presentLocalWindow");
  return present != nullptr && present->is_boolean() && !present->get<bool>();
}

std::optional<std::string> textOption(const Value& options, const char* key) {
  const Value* value = option(options, key);
  if (value == nullptr) return std::nullopt;
  // Empty text passes; a number or a list is refused with the key named in the error.
  if (!value->is_string()) {
    throw PreviewArgumentError(key, std::string("The web Preview ") + key + " must be text.");
  }
  return value->get<std::string>();
}

// The option truncated to an integer, after the positive-number check.
std::optional<std::int64_t> dimension(const Value& options, const char* key) {
  const Value* value = option(options, key);
  if (value == nullptr) return std::nullopt;
  // Written as "not greater than zero" so that NaN, for which each comparison is false, is refused
  // too; infinity passes that test and needs the finite check.
  if (!value->is_number() || !(value->get<double>() > 0) || !std::isfinite(value->get<double>())) {
    throw RuntimeAdapterException("web_viewport_invalid",
                                  "Web preview viewport dimensions must be positive.");
  }
  // The fraction is cut, not rounded: 1280.9 gives 1280.
  return static_cast<std::int64_t>(std::trunc(value->get<double>()));
}

void requirePublicUri(const Value* value) {
  // A value that is missing or not text becomes an empty QUrl, which is invalid, so it ends in the
  // same error as a malformed address.
  const QUrl url = value != nullptr && value->is_string()
                       ? QUrl(QString::fromStdString(value->get<std::string>()), QUrl::StrictMode)
                       : QUrl();
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || (scheme != u"http" && scheme != u"https") || url.host().isEmpty()) {
    throw RuntimeAdapterException("web_public_url_invalid", "The remote Preview URL is invalid.");
  }
}

}  // namespace

// Options are checked before the window is declined or opened, so a bad viewport or icon is
// reported even when no window is wanted.
QCoro::Task<void> WebRuntimePresenter::configure(RuntimeHandle handle, Value options) {
  const std::shared_ptr<WebRuntimeSession> session = m_core.requireSession(handle);
  if (session->gateway) {
    session->gateway->updateUpstream(
        session->runtimeUri, LocalPreviewUpstreamUpdate{.sourceRevision = handle.sourceRevision});
  }
  if (!options.is_object()) options = Value::object();
  // The window that was open before a restart opens again.
  if (windowIsDeclined(options) && session->restoredWindowOptions) {
    // The carried options are the base and the new ones win: a carried width of 1024 with a new
    // 800 gives 800. The copy also brings in the new presentLocalWindow of false, so it has to be
    // set to true after the loop.
    Value carried = *session->restoredWindowOptions;
    for (const auto& [key, value] : options.items()) carried[key] = value;
    carried["presentLocalWindow"] = true;
    options = std::move(carried);
  }
  // Without this option the session keeps the public address it had.
  if (const Value* publicUri = option(options, "publicUri")) {
    requirePublicUri(publicUri);
    session->publicUri = publicUri->get<std::string>();
  }
  const std::optional<std::int64_t> width = dimension(options, "viewportWidth");
  const std::optional<std::int64_t> height = dimension(options, "viewportHeight");
  const Value* icon = option(options, "projectIconPng");
  if (icon != nullptr && !icon->is_binary()) {
    throw RuntimeAdapterException("web_project_icon_invalid",
                                  "The web Preview project icon must be PNG bytes.");
  }
  const RuntimeAdapterContext& context = session->context;
  // The first value present wins: option, instance, surface, then 1280. With no option and no
  // instance width, a surface that prefers 1024 gets 1024.
  const std::int64_t viewportWidth = width.value_or(
      context.instance.viewportWidth.value_or(context.surface.preferredViewportWidth.value_or(1280)));
  const std::int64_t viewportHeight = height.value_or(context.instance.viewportHeight.value_or(
      context.surface.preferredViewportHeight.value_or(720)));
  // Reached with a declined window only when nothing was carried over, because the merge above
  // turns the refusal around. The session's recorded window options stay as they were.
  if (windowIsDeclined(options)) co_return;

  // A presentation chosen by an earlier configure comes before the surface's own, so a later call
  // that names none keeps it.
  const std::string presentation = WebRuntimeLaunchSettings::resolveWindowPresentation(
      option(options, "presentation"),
      session->presentation.value_or(context.surface.presentation.value_or("desktop")));
  session->presentation = presentation;
  WebPreviewWindowBridge::OpenOptions open{.viewportWidth = viewportWidth,
                                           .viewportHeight = viewportHeight,
                                           .startupWindowKey = textOption(options, "startupWindowKey"),
                                           .projectName = textOption(options, "projectName"),
                                           .surfaceName = textOption(options, "surfaceName")};
  // What a restart will carry over. The startup window key is left out, so it serves this opening
  // alone.
  Value windowOptions{{"presentation", presentation},
                      {"presentLocalWindow", true},
                      {"viewportWidth", viewportWidth},
                      {"viewportHeight", viewportHeight}};
  if (open.projectName) windowOptions["projectName"] = *open.projectName;
  if (open.surfaceName) windowOptions["surfaceName"] = *open.surfaceName;
  if (icon != nullptr) {
    windowOptions["projectIconPng"] = *icon;
    open.projectIconPng = std::vector<std::uint8_t>(icon->get_binary());
  }
  session->windowOptions = std::move(windowOptions);
  const std::string url = WebRuntimeLaunchSettings::previewClientUri(
      context, session->gateway ? session->gateway->localUri() : std::nullopt, session->runtimeUri,
      handle.localUri);
  co_await m_core.services.windows->open(context, handle, url, presentation, std::move(open));
  // Cleared only after the window opened: if opening throws, the next configure still has the
  // carried options to try again.
  session->restoredWindowOptions.reset();
}

QCoro::Task<std::optional<Value>> WebRuntimePresenter::openWindowOptions(RuntimeHandle handle) {
  const std::shared_ptr<WebRuntimeSession> session = m_core.requireSession(handle);
  if (!session->windowOptions || !session->presentation) co_return std::nullopt;
  // Copied before the wait, since another configure may replace the session's options while this
  // task is suspended.
  const Value options = *session->windowOptions;
  bool open = false;
  try {
    open = co_await m_core.services.windows->isOpen(session->context, session->handle,
                                                     *session->presentation);
  } catch (...) {
    // A window whose state cannot be asked counts as closed, so a restart goes on without it.
    open = false;
  }
  if (!open) co_return std::nullopt;
  co_return options;
}

QCoro::Task<void> WebRuntimePresenter::stop(RuntimeHandle handle) {
  const std::string instanceId = handle.instanceId;
  // Waits of this instance still in flight (a hung copy, a preparation, a readiness wait) end.
  m_core.cancelInFlight(instanceId);
  const auto found = m_core.sessions.find(instanceId);
  if (found == m_core.sessions.end()) co_return;
  const std::shared_ptr<WebRuntimeSession> session = found->second;
  // Removed before the first wait, so a second stop of the same instance finds no session and
  // returns. The local shared pointer keeps the session alive for the steps below.
  m_core.sessions.erase(found);
  m_core.resolvedExecutables.erase(instanceId);

  // Policy: everything below runs whatever fails; a window failure is reported last. A machine
  // without the native window service has no window to close.
  std::exception_ptr windowFailure;
  try {
    co_await m_core.services.windows->closeAll(session->context, session->handle,
                                               session->presentation.value_or("desktop"));
  } catch (const RuntimeAdapterException& error) {
    if (error.code() != WebPreviewWindowBridge::kUnavailable) windowFailure = std::current_exception();
  } catch (...) {
    windowFailure = std::current_exception();
  }
  if (session->gateway) co_await session->gateway->close();
  // Also waits for the output to end, within a bound, so the log written next can hold the
  // process's last lines.
  co_await WebRuntimeProcess::end(m_core.clock, *m_core.services.processTable,
                                  session->process.get());
  try {
    writeFileAtomically(std::filesystem::path(session->context.runtimeDirectory) / kRuntimeLog,
                        "Source revision: " + session->context.instance.sourceRevision + "\n" +
                            WebRuntimeDiagnostics::transcript(session->outputLinesSoFar()) + "\n",
                        ".writing");
  } catch (...) {
    // The log is optional, and a transcript that cannot be written does not make the stop fail.
    if (m_core.services.log) {
      m_core.services.log->couldNot("save Preview compiler diagnostics", std::current_exception());
    }
  }
  // Comes after the process has been ended, so the files are not put back under a build that still
  // uses them.
  m_core.restoreGeneratedInputs(instanceId, true);
  if (windowFailure) std::rethrow_exception(windowFailure);
}

}  // namespace trevix::internal

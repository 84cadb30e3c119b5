/*
 * Connects one native browser view to its BrowserState over a method channel named after the view.
 * Events from the view are turned into the state's report calls, and loads, scripts and settings
 * travel the other way. The hub and the state are both held weakly, so neither is kept alive by
 * the controller or its handler. Loads and scripts pass failures to their caller, while settings
 * and disposal are sent without waiting.
 */
#include "preview/screens/preview_browser_controller.h"

#include "base/async/launch.h"
#include "base/channels/channel_error.h"
#include "base/channels/channel_hub.h"
#include "base/channels/method_channel.h"
#include "preview/screens/browser_state.h"

#include <optional>
#include <utility>

namespace trevix {

namespace {

// Anything but a string counts as absent, which is how an event without an address reaches the
// state.
std::optional<std::string> textOf(const Value& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

// A program without the view ignores the photo, zoom and dispose calls.
QCoro::Task<void> invokeIgnoringMissing(MethodChannel channel, std::string method, Value argument) {
  try {
    co_await channel.invokeMethod(std::move(method), std::move(argument));
  } catch (const MissingChannelHandler&) {
  }
}

// The hub is held only while the call is being started; the task sits outside the block so the
// wait does not prolong the hub's life. A hub that is gone looks like a missing handler, so
// callers need handle one case.
QCoro::Task<Value> invoke(std::weak_ptr<ChannelHub> weak, std::string channel, std::string method,
                          Value argument) {
  std::optional<QCoro::Task<Value>> calling;
  {
    const std::shared_ptr<ChannelHub> hub = weak.lock();
    if (!hub) throw MissingChannelHandler(channel);
    calling.emplace(MethodChannel(*hub, std::move(channel))
                        .invokeMethod(std::move(method), std::move(argument)));
  }
  co_return co_await std::move(*calling);
}

}  // namespace

// Only a missing handler becomes false; other channel errors reach the caller. An answer that is
// not a boolean also counts as unavailable.
QCoro::Task<bool> PreviewBrowserController::isAvailable(std::weak_ptr<ChannelHub> hub) {
  Value answer;
  try {
    answer = co_await invoke(std::move(hub), kPluginChannel, "available", Value());
  } catch (const MissingChannelHandler&) {
    co_return false;
  }
  co_return answer.is_boolean() && answer.get<bool>();
}

// View 7, for example, uses the plugin channel's name followed by "/7", so events of different
// views stay apart.
PreviewBrowserController::PreviewBrowserController(std::weak_ptr<ChannelHub> hub,
                                                   std::int64_t viewId)
    : m_hub(std::move(hub)),
      m_channel(std::string(kPluginChannel) + "/" + std::to_string(viewId)) {}

// Removes the handler if close has not done so, but does not tell the view to dispose; that is
// left to close.
PreviewBrowserController::~PreviewBrowserController() {
  if (!m_listening) return;
  if (const std::shared_ptr<ChannelHub> hub = m_hub.lock()) {
    MethodChannel(*hub, m_channel).setMethodCallHandler(nullptr);
  }
}

void PreviewBrowserController::listen(std::weak_ptr<BrowserState> state) {
  const std::shared_ptr<ChannelHub> hub = m_hub.lock();
  if (!hub || m_closed) return;
  m_listening = true;
  MethodChannel(*hub, m_channel)
      .setMethodCallHandler([state](std::string method, Value arguments) -> QCoro::Task<Value> {
        // Events after the browser went are dropped.
        const std::shared_ptr<BrowserState> browser = state.lock();
        if (!browser || browser->isDisposed()) co_return Value();
        if (method == "started") {
          browser->reportStarted(textOf(arguments));
        } else if (method == "finished") {
          browser->reportFinished(textOf(arguments));
        } else if (method == "failed") {
          // Missing text becomes an empty message here, whereas the other events pass it on as
          // absent.
          browser->reportFailed(textOf(arguments).value_or(std::string()));
        } else if (method == "close") {
          browser->reportDismiss(std::nullopt);
        } else if (method == "pageReady") {
          browser->reportReadiness("ready");
        }
        co_return Value();
      });
}

// Runs once, and listen does nothing afterwards. The handler goes before the dispose message, so
// events the view sends while closing no longer reach the state.
void PreviewBrowserController::close() {
  if (m_closed) return;
  m_closed = true;
  if (const std::shared_ptr<ChannelHub> hub = m_hub.lock(); hub && m_listening) {
    MethodChannel(*hub, m_channel).setMethodCallHandler(nullptr);
  }
  m_listening = false;
  sendQuietly("dispose", Value());
}

QCoro::Task<void> PreviewBrowserController::loadRequest(std::string url) {
  co_await invoke(m_hub, m_channel, "load", Value(std::move(url)));
}

// The script's result is dropped, but its failure still reaches the awaiting caller; evaluate
// returns the result.
QCoro::Task<void> PreviewBrowserController::runJavaScript(std::string script) {
  co_await invoke(m_hub, m_channel, "evaluate", Value(std::move(script)));
}

QCoro::Task<Value> PreviewBrowserController::evaluate(std::string script) {
  return invoke(m_hub, m_channel, "evaluate", Value(std::move(script)));
}

void PreviewBrowserController::setPhotoAccessEnabled(bool enabled) {
  sendQuietly("photoAccessEnabled", Value(enabled));
}

void PreviewBrowserController::setPageZoom(double zoom) {
  sendQuietly("pageZoom", Value(zoom));
}

// Does nothing once the hub is gone. The call is detached, so callers learn neither its result nor
// its failure.
void PreviewBrowserController::sendQuietly(std::string method, Value argument) const {
  const std::shared_ptr<ChannelHub> hub = m_hub.lock();
  if (!hub) return;
  launch(invokeIgnoringMissing(MethodChannel(*hub, m_channel), std::move(method),
                               std::move(argument)),
         "tell the Preview browser view");
}

}  // namespace trevix

/*
 * Turns calls about the startup window into channel messages, each held to the same time limit.
 * open() reports failure to its caller as an exception, while update(), fail() and close() share
 * bestEffort(), which turns a failure into a log line. The window's key travels in every message,
 * so the calls can refer to the window that open() named.
 */
#include "preview/windows/preview_startup_window_bridge.h"

#include "base/async/timeout.h"
#include "base/channels/channel_error.h"
#include "base/enum_names.h"
#include "base/log.h"
#include "preview/adapters/runtime_adapter_exception.h"

#include <exception>
#include <utility>

namespace trevix {

PreviewStartupWindowBridge::PreviewStartupWindowBridge(const ChannelHub& hub, Clock& clock,
                                                       DebugLog* log)
    : m_channel(hub, kChannel), m_clock(clock), m_log(log) {}

QCoro::Task<void> PreviewStartupWindowBridge::open(Window window) const {
  Value arguments = Value::object();
  arguments["key"] = std::move(window.key);
  arguments["projectName"] = std::move(window.projectName);
  arguments["surfaceName"] = std::move(window.surfaceName);
  arguments["presentation"] = std::move(window.presentation);
  arguments["width"] = window.width;
  arguments["height"] = window.height;
  // The first phase is fixed; later ones are sent through update().
  arguments["phase"] = std::string(enumName(RivuPreviewStartupPhase::preparingWorkspace));
  // Without an icon the entry is left out rather than sent as null.
  if (window.projectIconPng) arguments["projectIconPng"] = Value::binary(*window.projectIconPng);
  std::exception_ptr failure;
  try {
    QCoro::Task<Value> call = m_channel.invokeMethod("open", std::move(arguments));
    co_await withTimeout(m_clock, kCallLimit, std::move(call));
    // Success leaves here, so the rethrow at the end is reached only with a translated failure
    // set.
    co_return;
  } catch (const MissingChannelHandler&) {
    failure = std::make_exception_ptr(RuntimeAdapterException(kUnavailable, kUnavailableMessage));
  } catch (const ChannelError& error) {
    // Keeps the native code and fills in only a missing sentence: code "denied" with an empty
    // message becomes "denied" with kOpenFailedMessage.
    failure = std::make_exception_ptr(RuntimeAdapterException(
        error.code(), error.message().empty() ? std::string(kOpenFailedMessage) : error.message()));
  }
  std::rethrow_exception(failure);
}

// The arguments are moved into the call, but the method name is kept because the log line needs it
// afterwards. The final catch-all is what lets callers await this without handling errors.
QCoro::Task<void> PreviewStartupWindowBridge::bestEffort(std::string method,
                                                         Value arguments) const {
  std::string line;
  try {
    QCoro::Task<Value> call = m_channel.invokeMethod(method, std::move(arguments));
    co_await withTimeout(m_clock, kCallLimit, std::move(call));
    co_return;
  } catch (const MissingChannelHandler&) {
    // A missing handler gets a fixed line of its own, without the method name.
    line = kWaitingForHost;
  } catch (const ChannelError& error) {
    line = "Trevix Rivu startup surface " + method +
           " failed: " + (error.message().empty() ? error.code() : error.message());
  } catch (const std::exception& error) {
    line = "Trevix Rivu startup surface " + method + " failed: " + error.what();
  } catch (...) {
    line = "Trevix Rivu startup surface " + method + " failed: unknown error";
  }
  // The log is optional; without one the failure is dropped silently.
  if (m_log) m_log->write(line);
}

QCoro::Task<void> PreviewStartupWindowBridge::update(std::string key,
                                                     RivuPreviewStartupPhase phase) const {
  // Hands back the task of bestEffort() itself, which owns its arguments by value, so no local of
  // this method has to outlive the return.
  return bestEffort("update",
                    Value{{"key", std::move(key)}, {"phase", std::string(enumName(phase))}});
}

// The failure text comes before the key here, unlike update(). Both are strings, so swapped
// arguments would still compile.
QCoro::Task<void> PreviewStartupWindowBridge::fail(std::string failure, std::string key) const {
  return bestEffort("fail", Value{{"key", std::move(key)}, {"failure", std::move(failure)}});
}

QCoro::Task<void> PreviewStartupWindowBridge::close(std::string key) const {
  return bestEffort("close", Value{{"key", std::move(key)}});
}

}  // namespace trevix

/*
 * Carries preview window requests over the channel and turns channel errors into
 * RuntimeAdapterException. The public calls start from identityArguments, which rejects a bad
 * presentation before anything is sent, add their own fields and hand the map to invoke, where the
 * errors are translated. isOpen depends on that translation, because it reads two of the error
 * codes as an answer. The object holds only the channel, so calls share no other state.
 */
#include "preview/windows/web_preview_window_bridge.h"

#include "base/channels/channel_error.h"
#include "base/text.h"
#include "preview/adapters/runtime_adapter_exception.h"

#include <exception>
#include <utility>

namespace trevix {

namespace {

// Compares with the exact word "phone", so it needs the normalised presentation: "mobile" or
// "Phone" would get zero insets instead of 62 at the top and 34 at the bottom.
Value safeAreaInsets(const std::string& presentation) {
  const bool phone = presentation == "phone";
  return Value{{"left", 0}, {"top", phone ? 62 : 0}, {"right", 0}, {"bottom", phone ? 34 : 0}};
}

}  // namespace

WebPreviewWindowBridge::WebPreviewWindowBridge(const ChannelHub& hub) : m_channel(hub, kChannel) {}

std::string WebPreviewWindowBridge::normalizedPresentation(const std::string& presentation) {
  const std::string normalised = text::toLower(text::trim(presentation));
  if (normalised == "phone" || normalised == "mobile") return "phone";
  if (normalised == "desktop") return "desktop";
  throw RuntimeAdapterException(kPresentationInvalid, kPresentationInvalidMessage);
}

// The instance id and source revision come from the handle and the other ids from the context, so
// both must describe the same run. Throws for an unknown presentation.
Value WebPreviewWindowBridge::identityArguments(const RuntimeAdapterContext& context,
                                                const RuntimeHandle& handle,
                                                const std::string& presentation) {
  Value arguments = Value::object();
  arguments["presentation"] = normalizedPresentation(presentation);
  arguments["identity"] = Value{{"instanceId", handle.instanceId},
                                {"organizationId", context.instance.organizationId},
                                {"projectId", context.instance.projectId},
                                {"surfaceId", context.surface.id},
                                {"sourceRevision", handle.sourceRevision}};
  return arguments;
}

QCoro::Task<Value> WebPreviewWindowBridge::invoke(Value arguments, std::string method) const {
  // The handlers only store the translated error, and it is thrown once they have ended. The last
  // line is reached only with `failure` set: the try block returns on success, and an exception of
  // another type leaves the function directly.
  std::exception_ptr failure;
  try {
    co_return co_await m_channel.invokeMethod(method, std::move(arguments));
  } catch (const MissingChannelHandler&) {
    failure = std::make_exception_ptr(RuntimeAdapterException(kUnavailable, kUnavailableMessage));
  } catch (const ChannelError& error) {
    // The code is passed on unchanged because isOpen compares it; only an empty message is
    // replaced.
    failure = std::make_exception_ptr(RuntimeAdapterException(
        error.code(), error.message().empty() ? std::string(kFailedMessage) : error.message()));
  }
  std::rethrow_exception(failure);
}

// The parameters are taken by value so that they live in the coroutine frame across the
// suspension; references could dangle while the call waits.
QCoro::Task<void> WebPreviewWindowBridge::open(RuntimeAdapterContext context, RuntimeHandle handle,
                                               std::string url, std::string presentation,
                                               OpenOptions options) const {
  Value arguments = identityArguments(context, handle, presentation);
  // Read back from the map because `presentation` is still the caller's raw text: " Mobile " has
  // become "phone" here, which safeAreaInsets needs.
  const std::string normalised = arguments["presentation"].get<std::string>();
  arguments["url"] = std::move(url);
  arguments["waitForFlutterView"] = context.surface.adapterKey == "flutterWeb";
  arguments["viewportWidth"] = options.viewportWidth;
  arguments["viewportHeight"] = options.viewportHeight;
  arguments["safeAreaInsets"] = safeAreaInsets(normalised);
  // An unset option leaves its key out of the map altogether; no null is sent for it.
  if (options.startupWindowKey) arguments["startupWindowKey"] = *options.startupWindowKey;
  if (options.projectName) arguments["projectName"] = *options.projectName;
  if (options.surfaceName) arguments["surfaceName"] = *options.surfaceName;
  if (options.projectIconPng) arguments["projectIconPng"] = Value::binary(*options.projectIconPng);
  co_await invoke(std::move(arguments), "open");
}

QCoro::Task<void> WebPreviewWindowBridge::showFailure(RuntimeAdapterContext context,
                                                      RuntimeHandle handle, std::string message,
                                                      std::string presentation) const {
  Value arguments = identityArguments(context, handle, presentation);
  arguments["message"] = std::move(message);
  co_await invoke(std::move(arguments), "fail");
}

QCoro::Task<void> WebPreviewWindowBridge::closeAll(RuntimeAdapterContext context,
                                                   RuntimeHandle handle,
                                                   std::string presentation) const {
  co_await invoke(identityArguments(context, handle, presentation), "closeAll");
}

// Asks with "describe" and looks only at the kind of answer, not at its contents.
QCoro::Task<bool> WebPreviewWindowBridge::isOpen(RuntimeAdapterContext context,
                                                 RuntimeHandle handle,
                                                 std::string presentation) const {
  Value arguments = identityArguments(context, handle, presentation);
  try {
    const Value answer = co_await invoke(std::move(arguments), "describe");
    co_return answer.is_object();
  } catch (const RuntimeAdapterException& error) {
    // These codes mean there is no window, which is an ordinary answer here. kUnavailable is not
    // among them, so a missing service is reported as an error and not as a closed window.
    if (error.code() != "web_preview_instance_missing" &&
        error.code() != "web_preview_window_closed") {
      throw;
    }
  }
  co_return false;
}

}  // namespace trevix

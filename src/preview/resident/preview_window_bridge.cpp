/*
 * Carries window operations to the native side over one method channel and hands the events coming
 * back to a listener. An outgoing operation builds an argument map around the identity, passes
 * through invoke, which sets the time limit and maps failures, and has its answer decoded into a
 * description unless it disposes. Incoming calls arrive at the handler that over installs, are
 * filtered and decoded, and reach the listener set at that moment. The two directions share the
 * channel but no other state that changes.
 */
#include "preview/resident/preview_window_bridge.h"

#include "base/async/timeout.h"
#include "base/channels/channel_error.h"
#include "base/value.h"

#include <exception>
#include <utility>

namespace trevix {

namespace {

Value identityArguments(const PreviewInstanceIdentity& identity) {
  Value arguments = Value::object();
  arguments["identity"] = identity.toMap();
  return arguments;
}

// The native sentence, else its details as text, else a fixed one.
std::string nativeMessage(const ChannelError& error) {
  if (!error.message().empty()) return error.message();
  if (!error.details().is_null()) {
    // A string is taken as it is, because dump would put JSON quotes around it; other details
    // become their JSON text.
    return error.details().is_string() ? error.details().get<std::string>()
                                       : error.details().dump();
  }
  return "Native failure.";
}

// Null counts as invalid here, unlike in describe, since these operations must name the window
// they acted on.
PreviewInstanceDescription acknowledgedDescription(const std::string& method, const Value& answer) {
  if (!answer.is_object()) {
    throw PreviewRecordFormatError("Native preview " + method + " acknowledgement is invalid.");
  }
  return PreviewInstanceDescription::fromMap(answer);
}

}  // namespace

// The handler is installed here and not in the constructor, because its weak pointer needs a
// shared owner that exists only once the object is built.
std::shared_ptr<PreviewWindowBridge> PreviewWindowBridge::over(const ChannelHub& hub,
                                                               Clock& clock) {
  std::shared_ptr<PreviewWindowBridge> bridge(new PreviewWindowBridge(hub, clock));
  // A strong capture would let the handler keep its own bridge alive, so the destructor that
  // removes it would not run.
  bridge->m_channel.setMethodCallHandler(
      [weak = std::weak_ptr<PreviewWindowBridge>(bridge)](std::string method,
                                                          Value arguments) -> QCoro::Task<Value> {
        if (const auto self = weak.lock()) self->handleNativeCall(method, arguments);
        co_return Value();
      });
  return bridge;
}

PreviewWindowBridge::PreviewWindowBridge(const ChannelHub& hub, Clock& clock)
    : m_channel(hub, kChannel), m_clock(clock) {}

PreviewWindowBridge::~PreviewWindowBridge() {
  m_channel.setMethodCallHandler(nullptr);
}

void PreviewWindowBridge::handleNativeCall(const std::string& method,
                                           const Value& arguments) const {
  // The listener is checked before decoding, so events that come while none is set are dropped,
  // not queued.
  if (method != "previewEvent" || !arguments.is_object() || !m_listener) return;
  std::optional<PreviewBridgeEvent> event;
  try {
    event = PreviewBridgeEvent::fromMap(arguments);
  } catch (const Error&) {
    // An event that does not decode names no preview: it is dropped.
    return;
  }
  // Called outside the try block, so that an Error thrown by the listener is not mistaken for an
  // event that failed to decode.
  m_listener(std::move(*event));
}

// Runs the call and turns its failure into a PreviewBridgeException naming the method. The catch
// for Error stands last and takes what the two before it leave, the time-out included; an
// exception of another type passes through unchanged.
QCoro::Task<Value> PreviewWindowBridge::invoke(std::string method, Value arguments) const {
  std::exception_ptr failure;
  try {
    // The method is passed without a move, because the catch blocks below still need its name.
    QCoro::Task<Value> call = m_channel.invokeMethod(method, std::move(arguments));
    co_return co_await withTimeout(m_clock, kCallLimit, std::move(call));
  } catch (const MissingChannelHandler&) {
    failure = std::make_exception_ptr(
        PreviewBridgeException(method, PreviewBridgeException::kUnavailable, kUnavailable));
  } catch (const ChannelError& error) {
    failure =
        std::make_exception_ptr(PreviewBridgeException(method, error.code(), nativeMessage(error)));
  } catch (const Error& error) {
    failure = std::make_exception_ptr(
        PreviewBridgeException(method, PreviewBridgeException::kFailure, error.message()));
  }
  // Reached only with failure set: success has already returned, and each catch block stores an
  // exception.
  std::rethrow_exception(failure);
}

QCoro::Task<PreviewInstanceDescription> PreviewWindowBridge::describedCall(std::string method,
                                                                           Value arguments) const {
  const Value answer = co_await invoke(method, std::move(arguments));
  co_return acknowledgedDescription(method, answer);
}

// Not a coroutine itself: it builds the arguments and returns the task of describedCall, which
// owns them, so nothing refers to these parameters afterwards. The other described operations work
// the same way.
QCoro::Task<PreviewInstanceDescription> PreviewWindowBridge::create(
    PreviewInstanceIdentity identity, std::int64_t revision) const {
  Value arguments = identityArguments(identity);
  arguments["revision"] = revision;
  // The same size is sent for every identity; nothing here chooses by kind of preview.
  arguments["width"] = kCreateWidth;
  arguments["height"] = kCreateHeight;
  return describedCall("create", std::move(arguments));
}

QCoro::Task<PreviewInstanceDescription> PreviewWindowBridge::configure(
    PreviewInstanceConfiguration configuration, PreviewInstanceIdentity identity,
    std::int64_t revision) const {
  Value arguments = identityArguments(identity);
  arguments["revision"] = revision;
  arguments["configuration"] = configuration.toMap();
  return describedCall("configure", std::move(arguments));
}

QCoro::Task<PreviewInstanceDescription> PreviewWindowBridge::show(
    PreviewInstanceIdentity identity) const {
  return describedCall("show", identityArguments(identity));
}

QCoro::Task<PreviewInstanceDescription> PreviewWindowBridge::showStartup(
    PreviewInstanceIdentity identity) const {
  return describedCall("showStartup", identityArguments(identity));
}

QCoro::Task<PreviewInstanceDescription> PreviewWindowBridge::focus(
    PreviewInstanceIdentity identity) const {
  return describedCall("focus", identityArguments(identity));
}

QCoro::Task<PreviewInstanceDescription> PreviewWindowBridge::close(
    PreviewInstanceIdentity identity) const {
  return describedCall("close", identityArguments(identity));
}

QCoro::Task<PreviewInstanceDescription> PreviewWindowBridge::setFailure(
    PreviewInstanceIdentity identity, std::string failure) const {
  Value arguments = identityArguments(identity);
  arguments["failure"] = std::move(failure);
  return describedCall("setFailure", std::move(arguments));
}

QCoro::Task<PreviewInstanceDescription> PreviewWindowBridge::clearFailure(
    PreviewInstanceIdentity identity) const {
  return describedCall("clearFailure", identityArguments(identity));
}

QCoro::Task<std::optional<PreviewInstanceDescription>> PreviewWindowBridge::describe(
    PreviewInstanceIdentity identity) const {
  const Value answer = co_await invoke("describe", identityArguments(identity));
  // Null means that the native side has no description to give, which is a normal result; any
  // other answer that is not a map is an error.
  if (answer.is_null()) co_return std::nullopt;
  if (!answer.is_object()) throw PreviewRecordFormatError("Native preview description is invalid.");
  co_return PreviewInstanceDescription::fromMap(answer);
}

QCoro::Task<std::vector<PreviewInstanceDescription>> PreviewWindowBridge::describeAll() const {
  const Value answer = co_await invoke("describeAll", Value::object());
  if (!answer.is_array()) throw PreviewRecordFormatError("Native preview registry is invalid.");
  std::vector<PreviewInstanceDescription> descriptions;
  // An answer of map, number, map gives two descriptions, but a map that fromMap refuses ends the
  // whole call with its error.
  for (const Value& element : answer) {
    if (element.is_object()) descriptions.push_back(PreviewInstanceDescription::fromMap(element));
  }
  co_return descriptions;
}

QCoro::Task<void> PreviewWindowBridge::dispose(PreviewInstanceIdentity identity) const {
  // The answer is dropped, but awaiting it still brings a failure or time-out to the caller.
  co_await invoke("dispose", identityArguments(identity));
}

QCoro::Task<void> PreviewWindowBridge::disposeAll() const {
  co_await invoke("disposeAll", Value::object());
}

}  // namespace trevix

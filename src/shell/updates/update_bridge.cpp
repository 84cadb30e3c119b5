/*
 * Wraps the native update channels so that callers see only UpdateSnapshot values and
 * UpdateBridgeException failures. The named commands go through invoke(), which limits the wait,
 * decodes the reply and translates what was thrown. Events take a second path: the first listener
 * of the broadcast stream opens the native subscription and the last one to leave closes it. The
 * stream state sits in a shared Events object that the callbacks hold weakly, so they never touch
 * the bridge itself.
 */
#include "shell/updates/update_bridge.h"

#include "base/async/timeout.h"
#include "base/channels/channel_error.h"
#include "base/channels/channel_hub.h"

#include <optional>

namespace trevix {

namespace {

constexpr const char* kUpdateBridgeMissingText =
    "This running Mac binary does not include the update bridge.";

UpdateSnapshot decodeBridgeReply(const Value& reply) {
  if (!reply.is_object())
    throw Error("invalid_format", "The native update acknowledgement is invalid.");
  return UpdateSnapshot::fromMap(reply);
}

// The parameters are taken by value, so the coroutine frame owns the channel and arguments while
// the call is pending.
QCoro::Task<Value> callUpdateMethod(MethodChannel channel, std::string method, Value arguments) {
  co_return co_await channel.invokeMethod(std::move(method), std::move(arguments));
}

}  // namespace

// The base is built first, from the still intact strings; only then are they moved into the
// members. A missing handler during "check" reads "check failed (bridge-unavailable): " and the
// message.
UpdateBridgeException::UpdateBridgeException(std::string operation, std::string code,
                                             std::string message)
    : Error(code, operation + " failed (" + code + "): " + message),
      m_operation(std::move(operation)),
      m_nativeMessage(std::move(message)) {}

struct UpdateBridge::Events {
  StreamController<UpdateSnapshot> controller{StreamKind::Broadcast};
  std::optional<EventSubscription> subscription;
};

UpdateBridge::UpdateBridge(const ChannelHub& hub, Clock& clock)
    : m_methods(hub, kMethodChannel),
      m_events(hub, kEventChannel),
      m_clock(clock),
      m_stream(std::make_shared<Events>()) {
  // Events owns the controller that stores these callbacks, so a strong pointer in them would form
  // a cycle and keep it alive for good.
  const std::weak_ptr<Events> weak = m_stream;
  const EventChannel events = m_events;
  m_stream->controller.setOnListen([weak, events] {
    const auto stream = weak.lock();
    if (!stream) return;
    stream->subscription = events.listen(
        [weak](const Value& event) {
          const auto owner = weak.lock();
          if (!owner || !event.is_object()) return;
          try {
            owner->controller.add(UpdateSnapshot::fromMap(event));
          } catch (...) {
            // A map that fromMap() cannot read reaches the listeners as an error event, instead of
            // throwing into the channel's callback.
            owner->controller.addError(
                std::make_exception_ptr(bridgeException(std::current_exception(), "observe")));
          }
        },
        [weak](std::exception_ptr error) {
          if (const auto owner = weak.lock()) {
            owner->controller.addError(
                std::make_exception_ptr(bridgeException(std::move(error), "observe")));
          }
        });
  });
  m_stream->controller.setOnCancel([weak] {
    if (const auto stream = weak.lock()) stream->subscription.reset();
  });
}

UpdateBridge::~UpdateBridge() = default;

QCoro::Task<UpdateSnapshot> UpdateBridge::status() {
  return invoke("status");
}

QCoro::Task<UpdateSnapshot> UpdateBridge::configure() {
  Value arguments = Value::object();
  arguments["channel"] = "stable";
  arguments["coordinationEnabled"] = true;
  return invoke("configure", std::move(arguments));
}

QCoro::Task<UpdateSnapshot> UpdateBridge::check() {
  return invoke("check");
}
QCoro::Task<UpdateSnapshot> UpdateBridge::download() {
  return invoke("download");
}
QCoro::Task<UpdateSnapshot> UpdateBridge::install() {
  return invoke("install");
}
QCoro::Task<UpdateSnapshot> UpdateBridge::installOnQuit() {
  return invoke("installOnQuit");
}
QCoro::Task<UpdateSnapshot> UpdateBridge::defer() {
  return invoke("defer");
}
QCoro::Task<UpdateSnapshot> UpdateBridge::discard() {
  return invoke("discard");
}

QCoro::Task<UpdateSnapshot> UpdateBridge::invoke(std::string method, Value arguments) {
  // Copies: the bridge may go while the call waits.
  const MethodChannel channel = m_methods;
  Clock& clock = m_clock;
  try {
    // `method` is copied, not moved, because the handler below still needs it to name the failed
    // operation.
    QCoro::Task<Value> call = callUpdateMethod(channel, method, std::move(arguments));
    const Value reply = co_await withTimeout(clock, kCallLimit, std::move(call));
    co_return decodeBridgeReply(reply);
  } catch (...) {
    // One handler covers the timeout, the channel's errors and an invalid reply, so callers have a
    // single type to catch.
    throw bridgeException(std::current_exception(), method);
  }
}

Stream<UpdateSnapshot> UpdateBridge::observe() {
  return m_stream->controller.stream();
}

UpdateBridgeException UpdateBridge::bridgeException(std::exception_ptr error,
                                                    std::string operation) {
  try {
    std::rethrow_exception(error);
  } catch (const UpdateBridgeException& bridge) {
    // An error that is already translated keeps the operation it was first given; wrapping it
    // again would nest the message.
    return bridge;
  } catch (const MissingChannelHandler&) {
    return UpdateBridgeException(std::move(operation), kBridgeUnavailable,
                                 kUpdateBridgeMissingText);
  } catch (const ChannelError& native) {
    std::string message = native.message();
    // The text is the native message if there is one, else the details (a string as it is, other
    // values dumped), else a fixed sentence, so it is never empty.
    if (message.empty() && !native.details().is_null()) {
      message = native.details().is_string() ? native.details().get<std::string>()
                                             : native.details().dump();
    }
    if (message.empty()) message = "Native error.";
    return UpdateBridgeException(std::move(operation), native.code(), std::move(message));
  } catch (const std::exception& other) {
    return UpdateBridgeException(std::move(operation), kBridgeFailure, other.what());
  } catch (...) {
    return UpdateBridgeException(std::move(operation), kBridgeFailure, "Unknown error.");
  }
}

}  // namespace trevix

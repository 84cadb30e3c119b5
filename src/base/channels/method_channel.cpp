/*
 * Carries a method call from one end of a channel to the handler of the other end and brings back
 * a value or an error. invokeMethod() goes through dispatchCall(), which posts a task to the hub;
 * that task looks up the handler and launches answerCall(), and the shared Completer fills the
 * Future that awaitAnswer() waits on. Handlers are stored per answering end and channel name, in
 * tables that setMethodCallHandler() edits.
 */
#include "base/channels/method_channel.h"

#include "base/async/future.h"
#include "base/async/launch.h"
#include "base/channels/channel_error.h"
#include "base/channels/channel_hub.h"
#include "base/channels/channel_hub_p.h"

#include <utility>

namespace trevix {

namespace {

// What crosses back to the caller is a fresh error: the handler's own exception stays on its side.
std::exception_ptr answerError(const std::string& channel, const std::string& method) {
  try {
    // A bare throw rethrows the exception being handled, so this function may only be called from
    // inside a catch block; elsewhere it would end in std::terminate.
    throw;
  } catch (const ChannelError& e) {
    return std::make_exception_ptr(ChannelError(e.code(), e.message(), e.details()));
  } catch (const MethodNotImplemented&) {
    // Named after the call being answered, whereas the missing-handler case below keeps the
    // channel its exception carries, which can be another one if the handler made a call of its
    // own.
    return std::make_exception_ptr(MethodNotImplemented(channel, method));
  } catch (const MissingChannelHandler& e) {
    return std::make_exception_ptr(MissingChannelHandler(e.channel()));
  } catch (const Error& e) {
    return std::make_exception_ptr(
        ChannelError(e.code().empty() ? "channel_handler_failed" : e.code(), e.message()));
  } catch (const std::exception& e) {
    return std::make_exception_ptr(ChannelError(
        "channel_handler_failed", std::string("The channel handler failed: ") + e.what()));
  } catch (...) {
    return std::make_exception_ptr(
        ChannelError("channel_handler_failed", "The channel handler failed."));
  }
}

QCoro::Task<void> answerCall(MethodHandler handler, std::string channel, std::string method,
                             Value arguments, Completer<Value> completer) {
  std::exception_ptr failure;
  try {
    Value result = co_await handler(method, std::move(arguments));
    completer.complete(std::move(result));
    co_return;
  } catch (...) {
    failure = answerError(channel, method);
  }
  // Reached only after a failure, once the catch block has been left and the handler's exception
  // is no longer the current one.
  completer.completeError(failure);
}

// Posts the call and hands back its answer. Not a coroutine on purpose: lambdas that capture
// coroutine parameters are miscompiled by GCC 12.
Future<Value> dispatchCall(const std::weak_ptr<internal::ChannelHubState>& weakHub,
                           const std::string& channel, ChannelEnd answeredBy, std::string method,
                           Value arguments) {
  const auto hub = weakHub.lock();
  if (!hub) return Future<Value>::failed(std::make_exception_ptr(MissingChannelHandler(channel)));
  Completer<Value> completer;
  Future<Value> answer = completer.future();
  hub->post([weakHub, channel, answeredBy, method = std::move(method),
             arguments = std::move(arguments), completer]() mutable {
    MethodHandler handler;
    if (const auto self = weakHub.lock()) {
      const auto& handlers = self->handlers(answeredBy);
      // The lookup happens on delivery, so a handler set after the call was posted still receives
      // it. The copy keeps the callable alive if the table entry is replaced or removed meanwhile.
      if (const auto it = handlers.find(channel); it != handlers.end()) handler = it->second;
    }
    // Covers both a hub that went away while the call was queued and a channel without a handler.
    if (!handler) {
      completer.completeError(std::make_exception_ptr(MissingChannelHandler(channel)));
      return;
    }
    launch(
        answerCall(std::move(handler), channel, std::move(method), std::move(arguments), completer),
        [completer](std::exception_ptr error) {
          if (!completer.isCompleted()) completer.completeError(error);
        });
  });
  return answer;
}

QCoro::Task<Value> awaitAnswer(Future<Value> answer) {
  co_return co_await answer;
}

}  // namespace

MethodChannel::MethodChannel(const ChannelHub& hub, std::string name, ChannelEnd answeredBy)
    : m_hub(hub.state()), m_name(std::move(name)), m_answeredBy(answeredBy) {}

QCoro::Task<Value> MethodChannel::invokeMethod(std::string method, Value arguments) const {
  // Returning the inner task keeps this a plain function: the coroutine holds just the Future and
  // does not refer to this object.
  return awaitAnswer(
      dispatchCall(m_hub, m_name, m_answeredBy, std::move(method), std::move(arguments)));
}

void MethodChannel::setMethodCallHandler(MethodHandler handler) const {
  const auto hub = m_hub.lock();
  if (!hub) return;
  // m_answeredBy names the end that answers this handle's own calls, so the handler for incoming
  // calls goes under the opposite end: a handle answered by native stores it under library.
  auto& handlers =
      hub->handlers(m_answeredBy == ChannelEnd::native ? ChannelEnd::library : ChannelEnd::native);
  if (handler) {
    handlers.insert_or_assign(m_name, std::move(handler));
  } else if (const auto it = handlers.find(m_name); it != handlers.end()) {
    handlers.erase(it);
  }
}

}  // namespace trevix

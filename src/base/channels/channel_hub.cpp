/*
 * Keeps the handlers registered per channel name and runs the event listenings between the two
 * sides. The first listener opens a listening under a new activation number and posts its start;
 * the native handler then gets a sink carrying that number. What the sink sends is posted back and
 * reaches the listeners only while the listening is open under the same number. The last listener
 * leaving, or the sink ending the stream, closes it. Method handlers are only stored and looked up
 * here.
 */
#include "base/channels/channel_hub.h"

#include "base/channels/channel_error.h"
#include "base/channels/channel_hub_p.h"
#include "base/channels/platform_views.h"

#include <QtCore/QMetaObject>

#include <utility>
#include <vector>

namespace trevix {

namespace internal {

// Queued even when called on the loop's own thread, so the work never runs inside its caller. Qt
// discards queued calls whose context object is destroyed, and the context belongs to this state.
void ChannelHubState::post(std::function<void()> work) {
  QMetaObject::invokeMethod(context.get(), std::move(work), Qt::QueuedConnection);
}

// Null unless the channel is open under this very activation. If listening 1 was cancelled and the
// channel reopened as 2, late events from sink 1 find null and are dropped.
EventChannelState* ChannelHubState::current(const std::string& channel, std::uint64_t activation) {
  const auto it = events.find(channel);
  if (it == events.end() || !it->second.open || it->second.activation != activation) {
    return nullptr;
  }
  return &it->second;
}

void ChannelHubState::forEachListener(const std::string& channel,
                                      const std::function<void(const EventListener&)>& call) {
  // Takes the ids first. With 1, 2 and 3 listed, if 1 removes 2 and adds 4, then 3 is called next
  // and 4 waits for the next event.
  std::vector<std::uint64_t> ids;
  if (const auto it = events.find(channel); it != events.end()) {
    for (const auto& [id, listener] : it->second.listeners) ids.push_back(id);
  }
  // Looked up afresh each time: a callback may cancel later listeners or add new ones.
  for (const std::uint64_t id : ids) {
    const auto it = events.find(channel);
    if (it == events.end()) return;
    const auto found = it->second.listeners.find(id);
    if (found == it->second.listeners.end()) continue;
    // A copy, so a callback that removes its own listener does not destroy the function being run.
    const EventListener listener = found->second;
    call(listener);
  }
}

std::uint64_t ChannelHubState::addListener(const std::string& channel, const Value& arguments,
                                           EventListener listener) {
  EventChannelState& state = events[channel];
  const std::uint64_t id = nextListenerId++;
  state.listeners.emplace(id, std::move(listener));
  // Later listeners join the open listening: their arguments are ignored and no second start is
  // posted.
  if (!state.open) {
    state.open = true;
    state.listenDelivered = false;
    state.arguments = arguments;
    const std::uint64_t activation = ++state.activation;
    post([weak = weak_from_this(), channel, activation] {
      if (const auto self = weak.lock()) self->startListening(channel, activation);
    });
  }
  return id;
}

void ChannelHubState::removeListener(const std::string& channel, std::uint64_t id) {
  const auto it = events.find(channel);
  // An id already removed, or dropped by the end of the stream, does nothing.
  if (it == events.end() || it->second.listeners.erase(id) == 0) return;
  EventChannelState& state = it->second;
  if (!state.listeners.empty() || !state.open) return;
  state.open = false;
  // If the start is still posted, it will find this activation closed and return, so the handler
  // sees neither onListen nor onCancel.
  if (state.listenDelivered) {
    post([weak = weak_from_this(), channel] {
      if (const auto self = weak.lock()) self->cancelListening(channel);
    });
  }
}

void ChannelHubState::startListening(const std::string& channel, std::uint64_t activation) {
  EventChannelState* state = current(channel, activation);
  if (state == nullptr) return;
  if (!state->handler || !state->handler->onListen) {
    // Nothing serves the channel: tell the listeners, and try again on the next first listener.
    state->open = false;
    const auto error = std::make_exception_ptr(MissingChannelHandler(channel));
    // deliverError() would drop this, because open is already false.
    forEachListener(channel, [&error](const EventListener& listener) {
      if (listener.onError) listener.onError(error);
    });
    return;
  }
  // Set before the call, so a last listener that leaves during onListen still gets onCancel
  // posted.
  state->listenDelivered = true;
  // Copied, since onListen may replace the handler while it runs.
  const auto onListen = state->handler->onListen;
  Value arguments = state->arguments;
  std::exception_ptr failure;
  try {
    onListen(std::move(arguments), makeSink(channel, activation));
  } catch (const ChannelError& e) {
    failure = std::make_exception_ptr(ChannelError(e.code(), e.message(), e.details()));
  } catch (const std::exception& e) {
    failure = std::make_exception_ptr(ChannelError(
        "channel_handler_failed", std::string("The event stream could not start: ") + e.what()));
  }
  // The listening stays open, so onCancel still follows when the last listener leaves.
  if (failure) deliverError(channel, activation, failure);
}

void ChannelHubState::cancelListening(const std::string& channel) {
  const auto it = events.find(channel);
  if (it == events.end() || !it->second.handler || !it->second.handler->onCancel) return;
  const auto onCancel = it->second.handler->onCancel;
  Value arguments = it->second.arguments;
  try {
    onCancel(std::move(arguments));
  } catch (...) {
    // The listeners are gone; nobody is left to tell.
  }
}

void ChannelHubState::deliverEvent(const std::string& channel, std::uint64_t activation,
                                   const Value& event) {
  if (current(channel, activation) == nullptr) return;
  forEachListener(channel, [&](const EventListener& listener) {
    if (current(channel, activation) != nullptr && listener.onEvent) listener.onEvent(event);
  });
}

void ChannelHubState::deliverError(const std::string& channel, std::uint64_t activation,
                                   const std::exception_ptr& error) {
  if (current(channel, activation) == nullptr) return;
  forEachListener(channel, [&](const EventListener& listener) {
    if (current(channel, activation) != nullptr && listener.onError) listener.onError(error);
  });
}

void ChannelHubState::deliverEnd(const std::string& channel, std::uint64_t activation) {
  EventChannelState* state = current(channel, activation);
  if (state == nullptr) return;
  state->open = false;
  // Emptied before the calls, so an onDone that listens again starts a new activation with a fresh
  // set, and cancelling an ended subscription posts no onCancel.
  std::map<std::uint64_t, EventListener> listeners = std::exchange(state->listeners, {});
  for (const auto& [id, listener] : listeners) {
    if (listener.onDone) listener.onDone();
  }
}

}  // namespace internal

EventSink::EventSink(std::weak_ptr<internal::ChannelHubState> hub, std::string channel,
                     std::uint64_t activation)
    : m_hub(std::move(hub)), m_channel(std::move(channel)), m_activation(activation) {}

void EventSink::success(Value event) const {
  const auto hub = m_hub.lock();
  if (!hub) return;
  hub->post(
      [weak = m_hub, channel = m_channel, activation = m_activation, event = std::move(event)] {
        if (const auto self = weak.lock()) self->deliverEvent(channel, activation, event);
      });
}

void EventSink::error(const ChannelError& error) const {
  const auto hub = m_hub.lock();
  if (!hub) return;
  // Rebuilt because the caller's error may be gone when the posted work runs.
  hub->post([weak = m_hub, channel = m_channel, activation = m_activation,
             failure = std::make_exception_ptr(
                 ChannelError(error.code(), error.message(), error.details()))] {
    if (const auto self = weak.lock()) self->deliverError(channel, activation, failure);
  });
}

void EventSink::endOfStream() const {
  const auto hub = m_hub.lock();
  if (!hub) return;
  hub->post([weak = m_hub, channel = m_channel, activation = m_activation] {
    if (const auto self = weak.lock()) self->deliverEnd(channel, activation);
  });
}

// The state is held by shared_ptr from the start because posts and sinks rely on weak_from_this().
ChannelHub::ChannelHub()
    : m_state(std::make_shared<internal::ChannelHubState>()),
      m_platformViews(std::make_unique<PlatformViews>()) {}

// Defined here, where PlatformViews is complete, as its unique_ptr needs for deletion.
ChannelHub::~ChannelHub() = default;

namespace {

void setChannelHandler(std::map<std::string, MethodHandler, std::less<>>& handlers,
                       std::string channel, MethodHandler handler) {
  if (handler) {
    handlers.insert_or_assign(std::move(channel), std::move(handler));
  } else if (const auto it = handlers.find(channel); it != handlers.end()) {
    handlers.erase(it);
  }
}

}  // namespace

void ChannelHub::setMethodHandler(std::string channel, MethodHandler handler) {
  setChannelHandler(m_state->methodHandlers, std::move(channel), std::move(handler));
}

bool ChannelHub::hasMethodHandler(std::string_view channel) const {
  return m_state->methodHandlers.find(channel) != m_state->methodHandlers.end();
}

void ChannelHub::setLibraryMethodHandler(std::string channel, MethodHandler handler) {
  setChannelHandler(m_state->libraryMethodHandlers, std::move(channel), std::move(handler));
}

bool ChannelHub::hasLibraryMethodHandler(std::string_view channel) const {
  return m_state->libraryMethodHandlers.find(channel) != m_state->libraryMethodHandlers.end();
}

// Creates the channel's entry if needed and changes only its handler, so listeners and the
// activation count survive. A start still posted uses the handler it finds when it runs.
void ChannelHub::setEventStreamHandler(std::string channel,
                                       std::optional<EventStreamHandler> handler) {
  m_state->events[std::move(channel)].handler = std::move(handler);
}

}  // namespace trevix

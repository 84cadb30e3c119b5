#pragma once

// The named channels between the library and the native program of one engine. The native side
// registers a method handler or an event stream handler per channel name; the library side
// reaches them through MethodChannel and EventChannel over the same hub. A channel that carries
// calls both ways has a second handler under the same name, the library's, which the native side
// reaches through a MethodChannel that names ChannelEnd::library.
//
// Runs on the event loop of the thread that created the hub; every registration, call and
// listen happens there. Nothing is delivered synchronously: calls, answers' handlers, events and
// cancellations are posted to the loop. Values cross by copy, so each side owns what it holds.
// Destroying the hub drops what is still posted; a call whose delivery was dropped fails.
//
// Lifetime: one per engine, owned by the engine's object graph; channels and subscriptions hold it
// weakly and may outlive it.

#include "base/value.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace trevix {

class ChannelError;
class PlatformViews;

namespace internal {
struct ChannelHubState;
}

// Which side's handler answers a call on a channel.
enum class ChannelEnd { native, library };

// May throw ChannelError (a failure with code, sentence and details) or MethodNotImplemented.
using MethodHandler = std::function<QCoro::Task<Value>(std::string method, Value arguments)>;

// The native side's handle on one listening of an event channel. Copyable; what it sends is
// posted to the loop and delivered in order. After the stream was cancelled or ended, calls do
// nothing.
class EventSink {
 public:
  void success(Value event) const;
  void error(const ChannelError& error) const;
  void endOfStream() const;

 private:
  friend struct internal::ChannelHubState;
  EventSink(std::weak_ptr<internal::ChannelHubState> hub, std::string channel,
            std::uint64_t activation);

  std::weak_ptr<internal::ChannelHubState> m_hub;
  std::string m_channel;
  std::uint64_t m_activation;
};

// onListen runs when the first listener of the channel arrives (it may throw ChannelError, which
// reaches the listeners); onCancel when the last one leaves while the stream is still open.
struct EventStreamHandler {
  std::function<void(Value arguments, EventSink sink)> onListen;
  std::function<void(Value arguments)> onCancel;
};

class ChannelHub {
 public:
  ChannelHub();
  ~ChannelHub();
  ChannelHub(const ChannelHub&) = delete;
  ChannelHub& operator=(const ChannelHub&) = delete;

  // The native side's handler; a null handler removes the registration. Calls already
  // delivered keep running.
  void setMethodHandler(std::string channel, MethodHandler handler);
  bool hasMethodHandler(std::string_view channel) const;
  // The library's handler of the calls the native side makes on the channel, as above.
  void setLibraryMethodHandler(std::string channel, MethodHandler handler);
  bool hasLibraryMethodHandler(std::string_view channel) const;

  // Replacing or removing a handler ends nothing by itself: open streams stay open until their
  // listeners cancel or the old sink ends them.
  void setEventStreamHandler(std::string channel, std::optional<EventStreamHandler> handler);

  // The native views the library embeds, by view type.
  PlatformViews& platformViews() const { return *m_platformViews; }

  const std::shared_ptr<internal::ChannelHubState>& state() const { return m_state; }

 private:
  std::shared_ptr<internal::ChannelHubState> m_state;
  std::unique_ptr<PlatformViews> m_platformViews;
};

}  // namespace trevix

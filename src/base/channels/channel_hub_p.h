#pragma once

// The shared state behind a ChannelHub, its channels and its sinks. Loop thread only.
//
// Lifetime: owned by the ChannelHub; channels, sinks and subscriptions hold it weakly.

#include "base/channels/channel_hub.h"
#include "base/channels/event_channel.h"

#include <QtCore/QObject>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace trevix::internal {

struct EventListener {
  EventChannel::EventCallback onEvent;
  EventChannel::ErrorCallback onError;
  EventChannel::DoneCallback onDone;
};

struct EventChannelState {
  std::optional<EventStreamHandler> handler;
  std::map<std::uint64_t, EventListener> listeners;
  bool open = false;             // a listening was started and has not been cancelled or ended
  bool listenDelivered = false;  // onListen of the current listening has run
  std::uint64_t activation = 0;  // tells a sink of an earlier listening from the current one
  Value arguments;
};

struct ChannelHubState : std::enable_shared_from_this<ChannelHubState> {
  ChannelHubState() : context(std::make_unique<QObject>()) {}

  // Runs `work` from the loop later; dropped when the hub goes away first.
  void post(std::function<void()> work);

  std::uint64_t addListener(const std::string& channel, const Value& arguments,
                            EventListener listener);
  void removeListener(const std::string& channel, std::uint64_t id);

  void startListening(const std::string& channel, std::uint64_t activation);
  void cancelListening(const std::string& channel);
  void deliverEvent(const std::string& channel, std::uint64_t activation, const Value& event);
  void deliverError(const std::string& channel, std::uint64_t activation,
                    const std::exception_ptr& error);
  void deliverEnd(const std::string& channel, std::uint64_t activation);

  EventSink makeSink(const std::string& channel, std::uint64_t activation) {
    return EventSink(weak_from_this(), channel, activation);
  }

  std::unique_ptr<QObject> context;
  std::map<std::string, MethodHandler, std::less<>> methodHandlers;
  std::map<std::string, MethodHandler, std::less<>> libraryMethodHandlers;
  std::map<std::string, MethodHandler, std::less<>>& handlers(ChannelEnd end) {
    return end == ChannelEnd::library ? libraryMethodHandlers : methodHandlers;
  }
  std::map<std::string, EventChannelState, std::less<>> events;
  std::uint64_t nextListenerId = 1;

 private:
  EventChannelState* current(const std::string& channel, std::uint64_t activation);
  // Calls `call` for each listener still subscribed when its turn comes.
  void forEachListener(const std::string& channel,
                       const std::function<void(const EventListener&)>& call);
};

}  // namespace trevix::internal

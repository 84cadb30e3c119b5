#pragma once

// Lifetime: a channel and its subscriptions hold the hub weakly and may outlive it; a subscription
// ends when it is cancelled or destroyed, and callbacks never run after that.

#include "base/value.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace trevix {

class ChannelHub;

namespace internal {
struct ChannelHubState;
}

// One listener's place on an event channel; leaving is cancel() or destruction.
class EventSubscription {
 public:
  EventSubscription() = default;
  EventSubscription(EventSubscription&& other) noexcept;
  EventSubscription& operator=(EventSubscription&& other) noexcept;
  EventSubscription(const EventSubscription&) = delete;
  EventSubscription& operator=(const EventSubscription&) = delete;
  ~EventSubscription();

  void cancel();

 private:
  friend class EventChannel;
  EventSubscription(std::weak_ptr<internal::ChannelHubState> hub, std::string channel,
                    std::uint64_t id);

  std::weak_ptr<internal::ChannelHubState> m_hub;
  std::string m_channel;
  std::uint64_t m_id = 0;
};

// The library's side of a named event channel: a stream of events from the native side, shared
// by every listener of the channel's name. Errors (ChannelError, or MissingChannelHandler when
// nothing serves the channel) do not end the stream; the native side ends it with onDone.
class EventChannel {
 public:
  using EventCallback = std::function<void(const Value& event)>;
  using ErrorCallback = std::function<void(std::exception_ptr error)>;
  using DoneCallback = std::function<void()>;

  // `arguments` go to the native side's onListen and onCancel.
  EventChannel(const ChannelHub& hub, std::string name, Value arguments = nullptr);

  const std::string& name() const { return m_name; }

  // Callbacks run on the event loop, never from inside listen().
  [[nodiscard]] EventSubscription listen(EventCallback onEvent, ErrorCallback onError = {},
                                         DoneCallback onDone = {}) const;

 private:
  std::weak_ptr<internal::ChannelHubState> m_hub;
  std::string m_name;
  Value m_arguments;
};

}  // namespace trevix

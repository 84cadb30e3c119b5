/*
 * Registers a listener's callbacks with a hub and returns a move-only handle that takes them out
 * again. listen() gets an id from the hub state and stores it in the handle with the channel name;
 * cancel(), which destruction and move assignment also go through, hands both to removeListener.
 * An id of 0 marks a handle that has nothing to remove.
 */
#include "base/channels/event_channel.h"

#include "base/channels/channel_hub.h"
#include "base/channels/channel_hub_p.h"

#include <utility>

namespace trevix {

EventSubscription::EventSubscription(std::weak_ptr<internal::ChannelHubState> hub,
                                     std::string channel, std::uint64_t id)
    : m_hub(std::move(hub)), m_channel(std::move(channel)), m_id(id) {}

EventSubscription::EventSubscription(EventSubscription&& other) noexcept
    : m_hub(std::move(other.m_hub)),
      m_channel(std::move(other.m_channel)),
      m_id(std::exchange(other.m_id, 0)) {}

EventSubscription& EventSubscription::operator=(EventSubscription&& other) noexcept {
  if (this != &other) {
    // The listener held so far has to leave its hub before its id is overwritten, since nothing
    // else here remembers that id.
    cancel();
    m_hub = std::move(other.m_hub);
    m_channel = std::move(other.m_channel);
    m_id = std::exchange(other.m_id, 0);
  }
  return *this;
}

EventSubscription::~EventSubscription() {
  cancel();
}

void EventSubscription::cancel() {
  if (m_id == 0) return;
  // Zeroing the id before calling the hub makes a repeated or nested cancel() return at the check
  // above.
  const std::uint64_t id = std::exchange(m_id, 0);
  if (const auto hub = m_hub.lock()) hub->removeListener(m_channel, id);
  m_hub.reset();
}

EventChannel::EventChannel(const ChannelHub& hub, std::string name, Value arguments)
    : m_hub(hub.state()), m_name(std::move(name)), m_arguments(std::move(arguments)) {}

EventSubscription EventChannel::listen(EventCallback onEvent, ErrorCallback onError,
                                       DoneCallback onDone) const {
  const auto hub = m_hub.lock();
  if (!hub) {
    // No hub, no loop to deliver on: an inert subscription. There is nothing to listen to.
    return EventSubscription();
  }
  const std::uint64_t id = hub->addListener(
      m_name, m_arguments,
      internal::EventListener{std::move(onEvent), std::move(onError), std::move(onDone)});
  return EventSubscription(m_hub, m_name, id);
}

}  // namespace trevix

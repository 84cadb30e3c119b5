/*
 * Shares one periodic timer among all frame listeners. listen stores the callback under a new id
 * and starts the timer when none is active; destroying the returned ticket removes the callback,
 * and removing the last one cancels the timer. Pump and tickets meet in State, which the pump owns
 * and the tickets only watch.
 */
#include "quilm/frame/frame_pump.h"

#include "base/clock.h"

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace trevix {

struct FramePump::State {
  Clock* clock = nullptr;
  // Ordered by id, and ids only count up, so listeners run in the order they subscribed.
  std::map<std::uint64_t, std::function<void()>> listeners;
  std::uint64_t nextId = 1;
  std::unique_ptr<Timer> timer;

  void remove(std::uint64_t id) {
    listeners.erase(id);
    // The timer only runs while something animates, so idle windows cost nothing.
    if (listeners.empty() && timer) timer->cancel();
  }
};

namespace {

class PumpTicket final : public FrameTicket {
 public:
  PumpTicket(std::weak_ptr<FramePump::State> state, std::uint64_t id)
      : m_state(std::move(state)), m_id(id) {}
  ~PumpTicket() override {
    if (const auto state = m_state.lock()) state->remove(m_id);
  }

 private:
  std::weak_ptr<FramePump::State> m_state;
  std::uint64_t m_id;
};

}  // namespace

FramePump::FramePump(Clock& clock) : m_clock(clock), m_state(std::make_shared<State>()) {
  m_state->clock = &clock;
}

FramePump::~FramePump() {
  if (m_state->timer) m_state->timer->cancel();
}

std::unique_ptr<FrameTicket> FramePump::listen(std::function<void()> onFrame) {
  const std::uint64_t id = m_state->nextId++;
  m_state->listeners.emplace(id, std::move(onFrame));
  if (!m_state->timer || !m_state->timer->isActive()) {
    // Held weakly, so that the callback of a timer the state owns cannot keep that state alive.
    std::weak_ptr<State> weak = m_state;
    m_state->timer = m_clock.periodic(kFrameInterval, [weak] {
      const auto state = weak.lock();
      if (!state) return;
      // The ids are copied first because listeners may change the map; one added during a frame
      // waits for the next.
      std::vector<std::uint64_t> ids;
      ids.reserve(state->listeners.size());
      for (const auto& [listenerId, listener] : state->listeners) ids.push_back(listenerId);
      // A listener may remove others (or itself) during the frame; those are skipped.
      for (const std::uint64_t listenerId : ids) {
        const auto found = state->listeners.find(listenerId);
        if (found == state->listeners.end()) continue;
        // Called through a copy, since a listener that drops its own ticket erases the stored
        // function while it runs.
        const auto listener = found->second;
        listener();
      }
    });
  }
  return std::make_unique<PumpTicket>(m_state, id);
}

bool FramePump::isRunning() const {
  return m_state->timer && m_state->timer->isActive();
}

}  // namespace trevix

/*
 * Shows a ticket run's live state and text in two places, numbered from one counter. queue()
 * passes a pair to flush(), which publishes it locally at once and offers it to a publisher,
 * created on first use, that spaces out the sends to the backend. clear() ends this: it drops the
 * publisher, shows the completed value, waits for a send already started and then clears the
 * backend.
 */
#include "agents/runs/foundation_ticket_runtime.h"

#include "base/log.h"

namespace trevix {

FoundationTicketRuntime::FoundationTicketRuntime(Setup setup) : m_setup(std::move(setup)) {}

// Phases and milestone keys are separate vocabularies: "integrating" gives "publishing" here but
// "working" in stateOfMilestone(). An unknown word gives "working" in both.
std::string FoundationTicketRuntime::stateOfPhase(std::string_view phase) {
  if (phase == "validating") return "checking";
  if (phase == "previewing" || phase == "integrating" || phase == "publishing") return "publishing";
  return "working";
}

std::string FoundationTicketRuntime::stateOfMilestone(std::string_view key) {
  if (key == "publishing" || key == "preview") return "publishing";
  if (key == "checking") return "checking";
  return "working";
}

std::optional<std::string> FoundationTicketRuntime::nonEmpty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

void FoundationTicketRuntime::queue(std::string state, std::string fragment) {
  // Without this, output queued after the clear would make flush() create a new publisher and send
  // again.
  if (m_clearing) return;
  m_queued = std::pair(std::move(state), std::move(fragment));
  flush();
}

void FoundationTicketRuntime::flush() {
  if (!m_queued) return;
  auto [state, fragment] = std::move(*m_queued);
  m_queued.reset();
  if (m_setup.publishLocally) m_setup.publishLocally(m_setup.value(state, nonEmpty(fragment), ++m_sequence));
  if (!m_publisher) {
    // The runtime owns the publisher, so a strong reference in its callback would be a cycle that
    // keeps both alive.
    const std::weak_ptr<FoundationTicketRuntime> weak = weak_from_this();
    m_publisher = FoundationLiveOutputPublisher<std::pair<std::string, std::string>>::create(
        *m_setup.clock,
        [weak](std::pair<std::string, std::string> offered) -> QCoro::Task<void> {
          std::optional<Future<>> sending;
          {
            const auto self = weak.lock();
            if (!self || !self->m_setup.send) co_return;
            // The sequence is taken at send time: local values and sends share it.
            sending = toFuture(self->m_setup.send(self->m_setup.value(
                offered.second, nonEmpty(offered.first), ++self->m_sequence)));
            self->m_sendInFlight = sending;
          }
          // The strong reference ended with the block above, so this wait does not hold the
          // runtime.
          co_await *sending;
        },
        [log = m_setup.log](std::exception_ptr error) {
          if (log) log->failure("Trevix Rivu live ticket publication failed", error);
        },
        kSendInterval);
  }
  m_publisher->offer(std::pair(std::move(fragment), std::move(state)));
}

void FoundationTicketRuntime::disposePublisher() {
  if (m_publisher) m_publisher->dispose();
}

Future<> FoundationTicketRuntime::clear(std::string visibleFragment) {
  if (!m_clearing) m_clearing = toFuture(performClear(std::move(visibleFragment)));
  return *m_clearing;
}

QCoro::Task<void> FoundationTicketRuntime::performClear(std::string visibleFragment) {
  const auto self = shared_from_this();
  // The publisher goes first, so that no newer send starts while the one in flight is awaited
  // below.
  disposePublisher();
  m_publisher.reset();
  m_queued.reset();
  if (m_setup.publishLocally) {
    m_setup.publishLocally(m_setup.value("completed", nonEmpty(visibleFragment), ++m_sequence));
  }
  try {
    // The backend never gets a runtime value after its slot was finished.
    if (m_sendInFlight) {
      const Future<> inFlight = *m_sendInFlight;
      try {
        // A failed send has ended too, and its error must not skip the backend's clear below.
        co_await inFlight;
      } catch (...) {
      }
    }
    if (m_setup.clear) {
      QCoro::Task<void> clearing = m_setup.clear();
      co_await std::move(clearing);
    }
  } catch (...) {
    if (m_setup.log) {
      m_setup.log->failure("Trevix Rivu could not clear live ticket output for " + m_setup.runId,
                           std::current_exception());
    }
  }
}

}  // namespace trevix

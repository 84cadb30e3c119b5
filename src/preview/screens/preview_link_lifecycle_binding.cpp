/*
 * Decides when a visible link failure is retried and schedules that retry through the clock.
 * Creation, new inputs and the application becoming active all lead to retryVisibleFailure, whose
 * two flags allow one pending retry at a time and one per activation.
 */
#include "preview/screens/preview_link_lifecycle_binding.h"

#include "base/clock.h"

#include <utility>

namespace trevix {

std::shared_ptr<PreviewLinkLifecycleBinding> PreviewLinkLifecycleBinding::make(Services services,
                                                                               Inputs inputs) {
  std::shared_ptr<PreviewLinkLifecycleBinding> binding(
      new PreviewLinkLifecycleBinding(std::move(services), inputs));
  // Listening needs weak_from_this, which works only once a shared_ptr owns the object, so it
  // cannot happen in the constructor.
  binding->start();
  return binding;
}

PreviewLinkLifecycleBinding::PreviewLinkLifecycleBinding(Services services, Inputs inputs)
    : m_services(std::move(services)), m_inputs(inputs) {}

PreviewLinkLifecycleBinding::~PreviewLinkLifecycleBinding() {
  m_lifecycle.cancel();
}

void PreviewLinkLifecycleBinding::start() {
  if (m_services.applicationStates) {
    const std::weak_ptr<PreviewLinkLifecycleBinding> weak = weak_from_this();
    m_lifecycle = m_services.applicationStates->listen([weak](const Qt::ApplicationState& state) {
      const auto self = weak.lock();
      if (self && state == Qt::ApplicationActive) self->resumed();
    });
  }
  retryVisibleFailure();
}

void PreviewLinkLifecycleBinding::resumed() {
  // An inactive screen needs no reset here, since update already cleared the flag when it became
  // inactive.
  if (!m_inputs.active) return;
  m_retriedThisActivation = false;
  retryVisibleFailure();
}

void PreviewLinkLifecycleBinding::update(Inputs inputs) {
  m_inputs = inputs;
  if (!inputs.active) m_retriedThisActivation = false;
  retryVisibleFailure();
}

void PreviewLinkLifecycleBinding::retryVisibleFailure() {
  if (!m_inputs.active || !m_inputs.visibleFailure || m_retryPending || m_retriedThisActivation ||
      !m_services.clock) {
    return;
  }
  // Both flags are set before changed() is called, so an update made from inside that callback
  // returns at the check above and does not schedule a second retry.
  m_retriedThisActivation = true;
  m_retryPending = true;
  if (m_services.changed) m_services.changed();
  const std::weak_ptr<PreviewLinkLifecycleBinding> weak = weak_from_this();
  // The inputs are tested again when the timer fires, because the screen may have become inactive
  // or the failure may have gone since; the pending state then ends without a retry.
  m_frame = m_services.clock->singleShot(Duration::zero(), [weak] {
    const auto self = weak.lock();
    if (!self) return;
    // The retry may tell this binding new inputs at once: it is pending until it was made.
    if (self->m_inputs.active && self->m_inputs.visibleFailure && self->m_services.retry) {
      self->m_services.retry();
    }
    const auto still = weak.lock();
    if (!still) return;
    still->m_retryPending = false;
    if (still->m_services.changed) still->m_services.changed();
  });
}

}  // namespace trevix

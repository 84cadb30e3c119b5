#pragma once

// Retries a preview link whose failure is on screen, once per activation of its screen: again
// only after the screen became inactive and active again, or the application came back to the
// foreground. The retry runs after the current frame, and while it is pending the screen holds
// its failure display back.
//
// Lifetime: owned by the view that shows the link (held by std::shared_ptr, make); the frame
// step and the lifecycle listener hold it weakly, and it stops listening when it goes. Runs on
// the UI event loop.

#include "base/async/stream.h"

#include <QtCore/Qt>

#include <functional>
#include <memory>
#include <optional>

namespace trevix {

class Clock;
class Timer;

class PreviewLinkLifecycleBinding final
    : public std::enable_shared_from_this<PreviewLinkLifecycleBinding> {
 public:
  struct Inputs {
    // The screen shows the link's failure: it has no link and its last attempt failed.
    bool visibleFailure = false;
    // The screen is the one in use.
    bool active = false;
  };
  struct Services {
    Clock* clock = nullptr;
    std::function<void()> retry{};
    // Told whenever the pending retry changes.
    std::function<void()> changed{};
    std::optional<Stream<Qt::ApplicationState>> applicationStates{};
  };

  // Shown at once: it listens to the application and checks its inputs once.
  static std::shared_ptr<PreviewLinkLifecycleBinding> make(Services services, Inputs inputs);
  ~PreviewLinkLifecycleBinding();

  void update(Inputs inputs);
  bool retryPending() const { return m_retryPending; }

 private:
  explicit PreviewLinkLifecycleBinding(Services services, Inputs inputs);
  void start();
  void resumed();
  void retryVisibleFailure();

  Services m_services;
  Inputs m_inputs;
  bool m_retryPending = false;
  bool m_retriedThisActivation = false;
  StreamSubscription m_lifecycle;
  std::unique_ptr<Timer> m_frame;
};

}  // namespace trevix

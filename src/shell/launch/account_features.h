#pragma once

// What stands around one account's workspace, above its panels: the account's notifications are
// started here and, with project setup's repository attachments, refreshed whenever the
// application returns to the foreground; and it says whether the workspace data notice, the
// update banner and the selected project's repository gate stand. Recomputed, and told to
// listeners, whenever project setup, the agent session or the hosts notify.
//
// Lifetime: made by the launch surface for each account graph it shows and disposed before that
// graph is; it holds the graph while it lives, and its listeners and application state
// subscription end in dispose(). Runs on the engine's event loop.

#include "base/async/listenable.h"
#include "base/async/stream.h"
#include "shell/launch/work_defaults_guard.h"

#include <QtCore/qnamespace.h>

#include <memory>
#include <optional>

namespace trevix {

class AppAccountBindings;

class AccountFeatures final : public Listenable {
 public:
  AccountFeatures(std::shared_ptr<AppAccountBindings> bindings,
                  std::optional<Stream<Qt::ApplicationState>> applicationStates);
  ~AccountFeatures() override;
  AccountFeatures(const AccountFeatures&) = delete;
  AccountFeatures& operator=(const AccountFeatures&) = delete;

  const std::shared_ptr<AppAccountBindings>& bindings() const { return m_bindings; }
  // One of project setup's streams (organizations, repositories, projects) last ended in error.
  bool showsDataNotice() const;
  // Only in a process that may run local work, which alone has an update controller.
  bool showsUpdateBanner() const;
  // A backend project is selected: its repository gate stands around the panels.
  bool gatesRepository() const;
  // What the panels await before sending work (the account's agent session's work policy).
  WorkDefaultsGuard workDefaultsGuard() const;
  void dispose();

 private:
  void applicationStateChanged(Qt::ApplicationState state);

  std::shared_ptr<AppAccountBindings> m_bindings;
  StreamSubscription m_applicationStates;
  // The window is active when an account is shown; a later activation is a return.
  Qt::ApplicationState m_lastState = Qt::ApplicationActive;
  Listenable::ListenerId m_setupListener = 0;
  Listenable::ListenerId m_agentsListener = 0;
  Listenable::ListenerId m_hostsListener = 0;
  bool m_disposed = false;
};

}  // namespace trevix

#pragma once

// The engine's workspace settings hook: which account's inspection service answers it now, and
// whether the hook is registered with the engine's extensions (once per engine). The account's
// inspection binding attaches its service while the account's view is shown and clears it when
// the view goes, only when it is still its own, so an older account never withdraws a newer one.
//
// Lifetime: one per engine, held by std::shared_ptr by the window's root; the registered
// extension holds it weakly and answers "no shell" once it is gone. Runs on the engine's event
// loop.

#include "shell/inspection/app_inspection_service.h"

#include <memory>

namespace trevix {

class InspectionExtensions;

class InspectionHook : public std::enable_shared_from_this<InspectionHook> {
 public:
  static constexpr const char* kName = "ext.rivu.workspaceSettings";
  static constexpr const char* kNoShell = "No host workspace shell is alive.";

  explicit InspectionHook(std::shared_ptr<InspectionExtensions> extensions);

  // Makes the service the current one; registers the hook when this engine has not yet. A name
  // already taken counts as registered; any other failure propagates.
  void attach(std::shared_ptr<AppInspectionService> service);
  // Clears the current service when it is this one.
  void clear(const std::shared_ptr<AppInspectionService>& service);

  const std::shared_ptr<AppInspectionService>& current() const { return m_current; }
  bool isRegistered() const { return m_registered; }
  // What the registered hook answers: the current service's reply, or {"error": kNoShell}.
  QCoro::Task<Value> dispatch(InspectionParameters parameters) const;

 private:
  std::shared_ptr<InspectionExtensions> m_extensions;
  std::shared_ptr<AppInspectionService> m_current;
  bool m_registered = false;
};

}  // namespace trevix

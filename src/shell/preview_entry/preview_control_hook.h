#pragma once

// The preview engine's "ext.rivu.projectPreviewControl" hook: registered with the engine's
// inspection extensions once, the first time an app preview starts, and answering for the app
// preview shown now. A preview view recreated in the same engine takes the hook over instead of
// registering the name again (which the extensions refuse).
//
// Lifetime: one per preview engine, held by std::shared_ptr by its app adapter; the registered
// extension holds it weakly and answers an empty response once it is gone. Runs on the engine's
// loop.

#include "base/value.h"
#include "shell/inspection/app_inspection_service.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

namespace trevix {

class InspectionExtensions;

class PreviewControlHook : public std::enable_shared_from_this<PreviewControlHook> {
 public:
  static constexpr const char* kName = "ext.rivu.projectPreviewControl";
  // The current view's handler; none answers an empty response.
  using Handler = std::function<QCoro::Task<Value>(InspectionParameters parameters)>;

  // Registers the hook with `extensions` unless this engine already has, and makes `handler`
  // (owned by the view `owner`) the current one.
  void attach(InspectionExtensions& extensions, const void* owner, Handler handler);
  // Clears the current handler when `owner` still holds it.
  void detach(const void* owner);
  bool isRegistered() const { return m_registered; }
  QCoro::Task<Value> dispatch(InspectionParameters parameters) const;

 private:
  bool m_registered = false;
  const void* m_owner = nullptr;
  Handler m_handler;
};

}  // namespace trevix
